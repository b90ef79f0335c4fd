// What a component's start-up costs: reading settings one by one, each with its own key open,
// as the device-side settings readers do; plus writes and code-page conversions.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "win/registry.h"
#include "win/text.h"
#include "win/utf.h"

namespace {

void setUp() {
    static bool done = false;
    if (done) return;
    done = true;
    char tmpl[] = "/tmp/talmo-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("TALMO_REGISTRY", (dir + "/registry.db").c_str(), 1);
    talmo::registry::reopenStore();
    for (int i = 0; i < 300; ++i) {
        std::u16string name = u"Value" + talmo::toUtf16(std::to_string(i));
        std::u16string text = u"C:\\Program Files\\Talmo\\" + name;
        RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Bench\\Talmo Hub\\Misc", name.c_str(),
                        REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
    }
}

// 300 values, each read with an open, a query and a close.
void BM_StartupReads(benchmark::State& state) {
    setUp();
    for (auto _ : state) {
        for (int i = 0; i < 300; ++i) {
            std::u16string name = u"Value" + talmo::toUtf16(std::to_string(i));
            HKEY h = nullptr;
            RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Bench\\Talmo Hub\\Misc", 0, KEY_ALL_ACCESS,
                          &h);
            char16_t buf[260];
            DWORD size = sizeof buf, type = 0;
            RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
            RegCloseKey(h);
            benchmark::DoNotOptimize(buf);
        }
    }
    state.SetItemsProcessed(state.iterations() * 300);
}
BENCHMARK(BM_StartupReads)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
    setUp();
    DWORD n = 0;
    for (auto _ : state) {
        ++n;
        RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Bench\\Writes", u"Counter", REG_DWORD, &n,
                        4);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Write);

void BM_EnumerateValues(benchmark::State& state) {
    setUp();
    HKEY h = nullptr;
    RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Bench\\Talmo Hub\\Misc", 0, KEY_READ, &h);
    for (auto _ : state) {
        char16_t name[256];
        for (DWORD i = 0;; ++i) {
            DWORD cch = 256;
            if (RegEnumValueW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
        }
    }
    RegCloseKey(h);
    state.SetItemsProcessed(state.iterations() * 300);
}
BENCHMARK(BM_EnumerateValues);

void BM_ToWideCp949(benchmark::State& state) {
    std::string text = talmo::text::toNarrow(u"한국어 음악 파일 이름 - Artist Name.mp3", 949);
    for (auto _ : state)
        benchmark::DoNotOptimize(talmo::text::toWide(text, 949));
}
BENCHMARK(BM_ToWideCp949);

void BM_Format(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(talmo::text::format(u"%s, Line %ld, hr=x%lx",
                                                     u"IWMDMDevice::GetName", 42L, 0x80004005L));
}
BENCHMARK(BM_Format);

}  // namespace

BENCHMARK_MAIN();
