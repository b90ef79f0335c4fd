/*
 * Forwards the core's calls to the installed host, with a fallback while there is none. The
 * pointer is atomic and each shellhost call loads it once into a local, so the null test and the
 * call use the same host. The host is not owned, so it must outlive its calls and every WaitCursor
 * holding it.
 */
#include "shell_host.h"

#include <atomic>
#include <ctime>

#include "win/thread.h"

namespace {
std::atomic<IShellHost*> g_host{nullptr};
}

void InstallShellHost(IShellHost* host) {
    g_host = host;
}

IShellHost* GetShellHost() {
    return g_host;
}

namespace shellhost {

int Volume() {
    IShellHost* h = g_host;
    return h ? h->GetVolume() : 50;
}

void SetVolume(int volume) {
    if (IShellHost* h = g_host) h->SetVolume(volume);
}

bool LibraryWindowRect(RECT& rect) {
    IShellHost* h = g_host;
    return h && h->GetLibraryWindowRect(rect);
}

void PaintPass() {
    if (IShellHost* h = g_host) h->PaintPass();
}

void WaitWithMessages(DWORD milliseconds) {
    if (IShellHost* h = g_host)
        h->WaitWithMessages(milliseconds);
    else
        Sleep(milliseconds);
}

void ShowDatabaseError(const std::u16string& description) {
    if (IShellHost* h = g_host) h->ShowDatabaseError(description);
}

bool LyricsDBLoaded() {
    IShellHost* h = g_host;
    return h && h->IsLyricsDBLoaded();
}

int IsLyrics(const std::u16string& path) {
    IShellHost* h = g_host;
    return h ? h->IsLyrics(path) : 0;
}

std::int64_t CurrentTime() {
    IShellHost* h = g_host;
    return h ? h->CurrentTime() : static_cast<std::int64_t>(std::time(nullptr));
}

// Keeps the host it began with, so begin and end stay paired even if another is installed
// meanwhile.
WaitCursor::WaitCursor() : host_(g_host) {
    if (host_) host_->BeginWaitCursor();
}

WaitCursor::~WaitCursor() {
    if (host_) host_->EndWaitCursor();
}

}  // namespace shellhost
