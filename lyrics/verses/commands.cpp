// The commands' work over the song table.
#include <vector>

#include "lyricstore.h"
#include "verses.h"

namespace {

constexpr int kOutSize = 131071;

// The caller's record: the library never calls its operations.
struct Request : LDBRequest {
    void Destroy(int) override {}
    void SetText(const void*) override {}
    void AllocText(std::int32_t) override {}
};

}  // namespace

int RunLyricSearch(HWND) {
    // The search and marking dialog is not part of this build yet.
    return 0;
}

int RunAutoLyric(HWND) {
    std::vector<char16_t> out(kOutSize);
    for (const auto& [key, song] : g_songs.Songs()) {
        std::fill(out.begin(), out.end(), u'\0');
        Request request;
        request.outText = out.data();
        request.outSize = kOutSize;
        request.isWide = 1;
        request.artistText = song->artist.c_str();
        request.titleText = song->title.c_str();
        request.filePath = song->path.c_str();
        request.reserved = song->seconds;
        g_pluginManager.AutoGetLyrics(&request);
    }
    return kIdOk;
}

int RunDeleteLyric(HWND) {
    for (const auto& [key, song] : g_songs.Songs())
        if (g_pluginManager.IsLyrics(song->path) == 100) g_pluginManager.DeleteLyrics(song->path);
    return kIdOk;
}
