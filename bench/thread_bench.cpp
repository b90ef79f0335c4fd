// Costs of the thread layer's common paths.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "win/thread.h"
#include "win/window.h"

namespace {

void BM_WaitOnSignalledEvent(benchmark::State& state) {
    HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(WaitForSingleObject(ev, 0));
    CloseHandle(ev);
}
BENCHMARK(BM_WaitOnSignalledEvent);

// One round trip: this thread sets `ping` and waits for `pong`, the other the opposite.
void BM_EventPingPong(benchmark::State& state) {
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (WaitForSingleObject(ping, INFINITE) == WAIT_OBJECT_0 && !stop)
            SetEvent(pong);
    });
    for (auto _ : state) {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    }
    stop = true;
    SetEvent(ping);
    other.join();
    CloseHandle(ping);
    CloseHandle(pong);
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

LRESULT CALLBACK echo(HWND h, UINT m, WPARAM w, LPARAM l) {
    return m == WM_APP ? static_cast<LRESULT>(w) : DefWindowProcW(h, m, w, l);
}

void BM_SendMessageToAnotherThread(benchmark::State& state) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = echo;
    wc.lpszClassName = u"BenchEcho";
    RegisterClassW(&wc);
    std::atomic<HWND> hwnd{nullptr};
    DWORD tid = 0;
    std::thread owner([&] {
        tid = GetCurrentThreadId();
        hwnd = CreateWindowExW(0, u"BenchEcho", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                               nullptr);
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0)
            DispatchMessageW(&m);
        DestroyWindow(hwnd);
    });
    while (!hwnd)
        std::this_thread::yield();
    for (auto _ : state)
        benchmark::DoNotOptimize(SendMessageW(hwnd, WM_APP, 1, 0));
    PostThreadMessageW(tid, WM_QUIT, 0, 0);
    owner.join();
}
BENCHMARK(BM_SendMessageToAnotherThread)->UseRealTime();

void BM_PostAndGetOnOneThread(benchmark::State& state) {
    MSG m;
    for (auto _ : state) {
        PostMessageW(nullptr, WM_APP, 0, 0);
        GetMessageW(&m, nullptr, 0, 0);
    }
}
BENCHMARK(BM_PostAndGetOnOneThread);

void BM_CriticalSectionUncontended(benchmark::State& state) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    for (auto _ : state) {
        EnterCriticalSection(&cs);
        LeaveCriticalSection(&cs);
    }
    DeleteCriticalSection(&cs);
}
BENCHMARK(BM_CriticalSectionUncontended);

}  // namespace
