// A lyrics plug-in for the frame's tests. It reports the entries TALMO_TEST_VERSES_IDS lists
// ("1,2,3" when unset), writes every call to the file TALMO_TEST_VERSES_LOG names, and its
// DeleteLyric copies the file TALMO_TEST_VERSES_SWAP names (Windows form) over each song added.
// Built without GetDescription when TEST_VERSES_NO_DESCRIPTION is defined.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/plugins_api.h"
#include "win/file.h"
#include "win/utf.h"

namespace {

// Song paths gathered by AddSongInfo, held until ReleaseSongInfos empties them; DeleteLyric walks
// them.
std::vector<std::u16string> g_songs;
std::vector<std::u16string> g_texts;  // the menu texts and descriptions handed out

// Opens and closes the log for each line, so an entry is in the file before the call returns and
// earlier lines stay. Nothing is written when the variable is unset.
void note(const std::string& line) {
    if (const char* file = std::getenv("TALMO_TEST_VERSES_LOG"))
        std::ofstream(file, std::ios::app) << line << "\n";
}

// Parsed afresh on each call, so a change to the variable shows at once. Empty pieces are skipped:
// "4,,7" gives 4 and 7, and a variable set to "" gives no entries, unlike an unset one.
std::vector<int> ids() {
    const char* list = std::getenv("TALMO_TEST_VERSES_IDS");
    std::string text = list ? list : "1,2,3";
    std::vector<int> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        if (comma > at) out.push_back(std::atoi(text.substr(at, comma - at).c_str()));
        at = comma + 1;
    }
    return out;
}

// The pointer stays good only until the list is next cleared. Clearing when full, before the push,
// means the vector never reallocates, which would move short strings stored inside their elements.
const char16_t* keep(const std::u16string& text) {
    g_texts.reserve(64);
    if (g_texts.size() == g_texts.capacity()) g_texts.clear();
    g_texts.push_back(text);
    return g_texts.back().c_str();
}

int idAt(int i) {
    const std::vector<int> all = ids();
    return i >= 0 && i < static_cast<int>(all.size()) ? all[static_cast<std::size_t>(i)] : 0;
}

}  // namespace

// C linkage keeps the names unmangled, so they can be looked up by plain name.
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT BOOL Init(HINSTANCE, HWND) {
    note("Init");
    return TRUE;
}
EXPORT void Quit() {
    note("Quit");
}
EXPORT int GetPluginCount() {
    return static_cast<int>(ids().size());
}
EXPORT int GetID(int i) {
    return idAt(i);
}
// An index out of range still gives text, "Lyrics 0", because idAt falls back to 0.
EXPORT const char16_t* GetMenuStr(int i) {
    return keep(u"Lyrics " + talmo::toUtf16(std::to_string(idAt(i))));
}
#ifndef TEST_VERSES_NO_DESCRIPTION
EXPORT const char16_t* GetDescription(int i) {
    return keep(u"About " + talmo::toUtf16(std::to_string(idAt(i))));
}
#endif
EXPORT void ReleaseSongInfos() {
    note("ReleaseSongInfos");
    g_songs.clear();
}
EXPORT int AddSongInfo(const char16_t* path, const char16_t* title, const char16_t* artist,
                       int seconds) {
    note("AddSongInfo " + talmo::toUtf8(path) + "|" + talmo::toUtf8(title) + "|" +
         talmo::toUtf8(artist) + "|" + std::to_string(seconds));
    g_songs.push_back(path);
    return 0;
}
EXPORT int LoadLyricDialog(HWND, int command) {
    note("LoadLyricDialog " + std::to_string(command));
    return 1;
}
EXPORT int GetAutoLyric(HWND) {
    note("GetAutoLyric");
    return 1;
}
EXPORT int DeleteLyric(HWND) {
    note("DeleteLyric");
    const char* swap = std::getenv("TALMO_TEST_VERSES_SWAP");
    if (!swap) return 0;
    const std::u16string source = talmo::toUtf16(swap);
    // FALSE lets CopyFileW overwrite a song file that already exists.
    for (const std::u16string& song : g_songs)
        CopyFileW(source.c_str(), song.c_str(), FALSE);
    return 1;
}
