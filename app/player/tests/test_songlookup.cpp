// A music-information library for the playlist's tests. Every call is written to the file
// TALMO_TEST_SONGLOOKUP_LOG names; while a dialog would run, it sends its owner the messages
// TALMO_TEST_SONGLOOKUP_STEPS lists (comma-separated): "off"/"on" (enable windows 0/1), "next",
// "prev" (as the sheet, whose window notes the answer), "playing" (notes the answer),
// "changed" (flips the record's file-exists flag first) and "updated=<title>" (sets the title
// first). Built without the sheet's and the album opener's exports when
// TEST_SONGLOOKUP_PARTIAL is defined.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "song_item.h"
#include "win/utf.h"
#include "win/window.h"

struct IUnknown;

#define TEST_API extern "C" __attribute__((visibility("default")))

namespace {

std::vector<CSongItem*> g_items;
CSongItem* g_current = nullptr;
HWND g_owner = nullptr;

void note(const std::string& line) {
    if (const char* file = std::getenv("TALMO_TEST_SONGLOOKUP_LOG"))
        std::ofstream(file, std::ios::app) << line << "\n";
}

std::string text(const char16_t* t) {
    return t ? talmo::toUtf8(std::u16string(t)) : std::string("(null)");
}

LRESULT CALLBACK sheetProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER + 30003) {
        g_current = reinterpret_cast<CSongItem*>(lParam);
        note("show " + (g_current ? talmo::toUtf8(g_current->m_strTitle) : std::string("-")) +
             (reinterpret_cast<HWND>(wParam) == g_owner ? " from owner" : " from another"));
        return 0;
    }
    return DefWindowProcW(hWnd, message, wParam, lParam);
}

void runSteps(HWND owner) {
    const char* list = std::getenv("TALMO_TEST_SONGLOOKUP_STEPS");
    if (!list) return;
    g_owner = owner;
    WNDCLASSW wc{};
    wc.lpfnWndProc = &sheetProc;
    wc.lpszClassName = u"TestSongLookupSheet";
    RegisterClassW(&wc);
    HWND sheet = CreateWindowW(u"TestSongLookupSheet", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               nullptr, nullptr);
    const std::string steps = list;
    std::size_t at = 0;
    while (at < steps.size()) {
        std::size_t comma = steps.find(',', at);
        if (comma == std::string::npos) comma = steps.size();
        const std::string step = steps.substr(at, comma - at);
        at = comma + 1;
        const LPARAM item = reinterpret_cast<LPARAM>(g_current);
        if (step == "off" || step == "on") {
            SendMessageW(owner, WM_USER + 20055, step == "on" ? 1 : 0, 0);
        } else if (step == "next" || step == "prev") {
            SendMessageW(owner, WM_USER + (step == "next" ? 30001 : 30002),
                         reinterpret_cast<WPARAM>(sheet), 0);
        } else if (step == "playing") {
            note("playing " + std::to_string(SendMessageW(owner, WM_USER + 30004, 0, item)));
        } else if (step == "changed" && g_current) {
            g_current->m_bFileExists = g_current->m_bFileExists ? 0 : 1;
            SendMessageW(owner, WM_USER + 30006, 0, item);
        } else if (step.rfind("updated=", 0) == 0 && g_current) {
            g_current->m_strTitle = talmo::toUtf16(step.substr(8));
            SendMessageW(owner, WM_USER + 30000, 0, item);
        }
    }
    DestroyWindow(sheet);
    // The module may be unloaded and loaded again at another address: a class left registered
    // would keep the old address of its procedure.
    UnregisterClassW(u"TestSongLookupSheet", nullptr);
}

void opened(const char* what, HWND owner, IUnknown* control, const char16_t* caption,
            const char16_t* second) {
    note(std::string(what) + " " + text(caption) + "|" + text(second) +
         (control ? "|control" : "|no control") + (owner ? "" : "|no owner"));
    runSteps(owner);
}

}  // namespace

#ifndef TEST_SONGLOOKUP_PARTIAL
TEST_API int tHub_MusicSheet_Open(HWND owner, IUnknown* control, const char16_t* caption,
                                  const char16_t* second, int row, CSongItem* song, int navigable) {
    g_current = song;
    note("sheet row " + std::to_string(row) + " " +
         (song ? talmo::toUtf8(song->m_strTitle) : std::string("-")) + " navigable " +
         std::to_string(navigable));
    opened("sheet", owner, control, caption, second);
    return 0;
}

TEST_API int tHub_FindAlbumID_Open(HWND owner, IUnknown* control, const char16_t* caption,
                                   const char16_t* second) {
    opened("album", owner, control, caption, second);
    return 0;
}
#endif

TEST_API void tHub_FindMusicID_Clear() {
    note("clear");
    g_items.clear();
}

TEST_API int tHub_FindMusicID_AddItem(HWND, CSongItem* song) {
    if (!song) return -1;
    g_items.push_back(song);
    g_current = song;
    note("add " + talmo::toUtf8(song->m_strPath));
    return static_cast<int>(g_items.size());
}

TEST_API int tHub_FindMusicID_Open(HWND owner, IUnknown* control, const char16_t* caption,
                                   const char16_t* second) {
    opened("tracks", owner, control, caption, second);
    return 0;
}
