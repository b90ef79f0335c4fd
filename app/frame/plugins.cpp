// The lyrics plug-in's menu entries and commands. The plug-in is loaded through the module
// layer for each use and freed before each operation returns.
#include "main_frame.h"
#include "music_db.h"
#include "plugin_manager.h"
#include "plugins_api.h"
#include "registry_access.h"
#include "shell_host.h"
#include "song_item.h"
#include "thub_app.h"
#include "utils.h"
#include "win/module.h"

namespace {

// A loaded module, freed when it goes out of scope.
class LoadedModule {
  public:
    // A failed load leaves the handle null, so callers test the object before they use Bind.
    explicit LoadedModule(const std::u16string& path) : m_hModule(LoadLibraryW(path.c_str())) {}
    ~LoadedModule() {
        if (m_hModule) FreeLibrary(m_hModule);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    explicit operator bool() const { return m_hModule != nullptr; }
    // Gives null when the export is missing. The cast is unchecked, so Fn must match the real
    // signature, and the pointer is good only while this object lives.
    template <typename Fn>
    Fn Bind(const char* name) const {
        return reinterpret_cast<Fn>(GetProcAddress(m_hModule, name));
    }

  private:
    HMODULE m_hModule;
};

}  // namespace

// Rebuilds the plug-in map by loading the module, asking it for its entries and freeing it on
// return. The map is cleared first, so an early return, as for a UI language other than "kor",
// leaves it empty.
void CMainFrame::LoadPlugins() {
    using namespace lyricplugin;
    m_mapPlugins.clear();
    if (GetUILanguage() != u"kor") return;
    const std::u16string path = m_strLyricPluginPath.empty()
                                    ? GetProgramFolder() + u"\\Plugins\\tHubVerses.dll"
                                    : m_strLyricPluginPath;
    LoadedModule plugin(path);
    if (!plugin) return;
    auto init = plugin.Bind<InitFn>("Init");
    auto quit = plugin.Bind<QuitFn>("Quit");
    auto getID = plugin.Bind<GetIDFn>("GetID");
    auto getMenu = plugin.Bind<GetMenuStrFn>("GetMenuStr");
    auto getDescription = plugin.Bind<GetDescriptionFn>("GetDescription");
    auto getCount = plugin.Bind<GetPluginCountFn>("GetPluginCount");
    // A module that lacks even one of these exports adds no entries.
    if (!init || !quit || !getID || !getMenu || !getDescription || !getCount) return;
    const int n = getCount();
    for (int i = 0; i < n; ++i) {
        PLUGIN_INFO info;
        info.m_nID = getID(i);
        info.m_strPath = path;
        if (const char16_t* menu = getMenu(i)) info.m_strMenu = menu;
        if (const char16_t* description = getDescription(i)) info.m_strDescription = description;
        // The key is 36000 plus the plug-in's ID, so ID 2 is filed under 36002; a repeated ID
        // replaces the earlier entry.
        m_mapPlugins[36000u + static_cast<UINT>(info.m_nID)] = info;
    }
}

// Hands the songs to the plug-in, runs one command on them and, if m_bLyricsDBLoaded is set,
// compares the lyrics state before and after to update flags, database and rows. Null songs are
// skipped in both passes.
void CMainFrame::RunLyricPlugin(const PLUGIN_INFO& entry, int command, HWND ownerWindow,
                                const std::vector<CSongItem*>& songs) {
    using namespace lyricplugin;
    shellhost::WaitCursor wait;
    LoadedModule plugin(entry.m_strPath);
    if (!plugin) return;
    auto init = plugin.Bind<InitFn>("Init");
    auto quit = plugin.Bind<QuitFn>("Quit");
    auto release = plugin.Bind<ReleaseSongInfosFn>("ReleaseSongInfos");
    auto add = plugin.Bind<AddSongInfoFn>("AddSongInfo");
    auto dialog = plugin.Bind<LoadLyricDialogFn>("LoadLyricDialog");
    auto autoLyric = plugin.Bind<GetAutoLyricFn>("GetAutoLyric");
    auto deleteLyric = plugin.Bind<DeleteLyricFn>("DeleteLyric");
    if (!init || !quit || !release || !add || !dialog || !autoLyric || !deleteLyric) return;
    init(GetModuleHandleW(nullptr), m_hWnd);
    release();
    std::vector<bool> had(songs.size(), false);
    for (std::size_t i = 0; i < songs.size(); ++i) {
        CSongItem* song = songs[i];
        if (!song) continue;
        // Read before the command runs, since the later pass needs the old state to detect a
        // change; only exactly 100 counts as having lyrics.
        had[i] = g_pluginManager.IsLyrics(song->m_strPath) == 100;
        add(song->m_strPath.c_str(), song->m_strTitle.c_str(), song->m_strArtist.c_str(),
            static_cast<int>(song->m_nDurationSeconds));
    }
    switch (command) {
        case 1:
            dialog(ownerWindow, 1);
            break;
        case 2:
            autoLyric(ownerWindow);
            break;
        case 3:
            deleteLyric(ownerWindow);
            break;
        default:
            break;
    }
    if (m_bLyricsDBLoaded) {
        CMusicDB& db = m_app.m_deviceClient->GetMusicDB();
        for (std::size_t i = 0; i < songs.size(); ++i) {
            CSongItem* song = songs[i];
            if (!song) continue;
            const bool now = g_pluginManager.IsLyrics(song->m_strPath) == 100;
            // A nonzero flag ends as 1; a zero one rises only when the state changed. If lyrics
            // were there and are now gone, this flag becomes 1 and the source flag 0.
            if (song->m_nAvailabilityFlag != 0 || now != had[i]) song->m_nAvailabilityFlag = 1;
            song->m_nContentSourceFlag = now ? 1 : 0;
            db.SetContentSourceFlag(static_cast<std::uint32_t>(song->m_nSongID),
                                    song->m_nContentSourceFlag, song->m_nAvailabilityFlag);
            if (m_pMediaLibraryWnd) m_pMediaLibraryWnd->RedrawSongRows(song);
        }
    }
    // Must come before the function ends, when the LoadedModule destructor frees the code that
    // quit points to.
    quit();
}
