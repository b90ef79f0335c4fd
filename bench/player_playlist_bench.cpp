// Adding 2,000 files to the player's playlist (an offscreen control; the engine's type, time
// and tag query behind it): 800 MP3 (CBR and VBR, ID3v2.3/2.4, some ID3v1), 800 WMA and 400
// WAV, against mutagen reading the same files' lengths and tags in one process. The two sides
// run in alternating pairs (each going first in turn), after one untimed pass of each.
//
//   bench_player_playlist [pairs]   (the MP3 and WMA files are those of bench_player_tags,
//                                    made once under bench-data/tags)
#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "audio_engine.h"
#include "bench_paths.h"
#include "bench_support.h"
#include "playlist_ctrl.h"
#include "app_state.h"
#include "win/audio.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/utf.h"

namespace fs = std::filesystem;

namespace {

const std::string kTags = std::string(TALMO_BENCH_DIR) + "/tags";
const std::string kWav = std::string(TALMO_BENCH_DIR) + "/playlist-wav";

using benchsupport::seconds;
using benchsupport::windowsPath;

// The engine as far as its file query needs a host.
class Host : public IEngineHost {
  public:
    OPTION_INFO& Options() override { return options; }
    IEnginePlaylist* Playlist() override { return nullptr; }
    int MessageBox(UINT, UINT) override { return 0; }
    int MessageText(const std::u16string&, UINT) override { return 0; }
    std::u16string String(UINT) override { return {}; }
    void SetWaitCursor(bool) override {}
    void PostToPlayer(UINT, WPARAM, LPARAM) override {}
    void ShowPosition(std::int64_t) override {}
    void RefreshPlayer() override {}
    void RedrawSongRows(CSongItem*) override {}
    int DriveSourceType(char16_t letter) override { return letter == u'c' ? 1 : -1; }
    CMusicDB* MusicDB() override { return nullptr; }
    int LyricsFlag(const std::u16string&) override { return 0; }
    int GenrePresetIndex(const std::u16string&) override { return 0; }
    // The lookup goes to the application state, so `app` must be set before the engine asks for a
    // tag; main does so right after making the host.
    std::u16string TagValue(const char16_t* list, const std::u16string& key) override {
        return app->GetTagValue(list, key);
    }
    HRESULT CDArrived(char16_t) override { return S_OK; }
    HRESULT CDRemoved(char16_t) override { return S_OK; }
    void RemoveDriveSongs(char16_t) override {}
    std::unique_ptr<talmo::audio::Output> OpenOutput(int& error) override {
        error = 3;
        return nullptr;
    }
    OPTION_INFO options;
    CAppState* app = nullptr;
};

// The playlist's questions answered by the engine, as in the program.
class Files : public IPlaylistHost {
  public:
    // The engine is held by reference, so it must outlive the control that owns this object.
    explicit Files(CAudioEngine& engine) : m_engine(engine) {}
    BOOL GetFileTypeTimeTag(const std::u16string& path, SONG_FILE_INFO& info) override {
        return m_engine.GetFileTypeTimeTag(path, &info) ? TRUE : FALSE;
    }
    char16_t GetCDDriveLetter(int) override { return 0; }
    BOOL GetCDTrackInfo(int, int, SONG_FILE_INFO&) override { return FALSE; }
    int DriveSourceType(char16_t letter) override { return letter == u'c' ? 1 : -1; }
    // Says yes without looking at the disk, so this answer adds no file access to the timed adds.
    BOOL PathExists(const std::u16string&) override { return TRUE; }
    void PlayIndex(int) override {}
    void StopPlayback() override {}

  private:
    CAudioEngine& m_engine;
};

// Runs the Python script on the list file and returns the seconds it prints. The time is the
// script's own figure, not one taken around the process here.
double reference(const std::string& list) {
    const std::string cmd =
        "/usr/bin/python3 " TALMO_SOURCE_DIR "/bench/player_playlist_reference.py '" + list + "'";
    FILE* p = popen(cmd.c_str(), "r");
    // -1 stands for no result: a pipe that did not open and output that does not start with a
    // number both leave it, and the check below then aborts, so a failed reference cannot enter
    // the medians.
    double s = -1;
    if (p) {
        if (std::fscanf(p, "%lf", &s) != 1) s = -1;
        pclose(p);
    }
    if (s < 0) std::abort();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("TALMO_AUDIO_OUTPUT", "null", 1);
    // Qt gets arguments of its own, so the pair count does not reach it. QApplication keeps
    // references to them, so they must live as long as `qt`.
    int qtArgc = 1;
    char name[] = "bench_player_playlist";
    char* qtArgv[] = {name, nullptr};
    QApplication qt(qtArgc, qtArgv);

    // The last file of each kind stands for the whole set. The script makes 2,000 of a kind, of
    // which the first 800 are used here.
    if (!fs::exists(kTags + "/mp3/song1999.mp3") || !fs::exists(kTags + "/wma/song1999.wma")) {
        const std::string cmd =
            "/usr/bin/python3 " TALMO_SOURCE_DIR "/bench/make_tag_set.py '" + kTags + "' 2000";
        if (std::system(cmd.c_str()) != 0) return 1;
    }
    // 400 WAV files of four lengths.
    if (!fs::exists(kWav + "/song0399.wav")) {
        // song0399 is copied last, so a set broken off before it is made again from the start.
        fs::create_directories(kWav);
        // Lengths of 5, 8, 11 and 14 seconds, with one and two channels in turn: base2 has 5 + 3 *
        // 2 = 11 seconds and 1 + 2 % 2 = 1 channel.
        for (int i = 0; i < 4; ++i) {
            const std::string base = kWav + "/base" + std::to_string(i) + ".wav";
            const std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=" +
                                    std::to_string(5 + 3 * i) + " -ac " +
                                    std::to_string(1 + i % 2) + " '" + base + "'";
            if (std::system(cmd.c_str()) != 0) return 1;
        }
        for (int i = 0; i < 400; ++i) {
            char file[32];
            std::snprintf(file, sizeof file, "/song%04d.wav", i);
            // Song i is a copy of base i % 4: song0006 is base2. Overwriting lets the loop pass
            // over files left by an unfinished run.
            fs::copy_file(kWav + "/base" + std::to_string(i % 4) + ".wav", kWav + file,
                          fs::copy_options::overwrite_existing);
        }
    }
    std::vector<std::string> files;
    char file[32];
    // The types are interleaved: i = 0 gives song0000 of all three, i = 1 an MP3 and a WMA, i =
    // 798 the last WAV, song0399. That makes 800 + 800 + 400 = 2,000 files.
    for (int i = 0; i < 800; ++i) {
        std::snprintf(file, sizeof file, "/mp3/song%04d.mp3", i);
        files.push_back(kTags + file);
        std::snprintf(file, sizeof file, "/wma/song%04d.wma", i);
        files.push_back(kTags + file);
        if (i % 2 == 0) {
            std::snprintf(file, sizeof file, "/song%04d.wav", i / 2);
            files.push_back(kWav + file);
        }
    }
    const std::string list = std::string(TALMO_BENCH_DIR) + "/playlist-add.list";
    {
        // The inner block closes the stream, so the list is written out before Python opens it.
        std::ofstream out(list);
        for (const std::string& f : files)
            out << f << "\n";
    }
    std::vector<std::u16string> paths;
    for (const std::string& f : files)
        paths.push_back(windowsPath(f));

    // A registry of the benchmark's own with the service module registered: the MP3 tags are
    // read through its tag object, as in the program.
    setenv("TALMO_REGISTRY", (std::string(TALMO_BENCH_DIR) + "/playlist-registry.db").c_str(), 1);
    talmo::registry::reopenStore();
    CoInitialize(nullptr);
    setenv("TALMO_HOME", TALMO_BUILD_TREE, 1);
    HMODULE identify = LoadLibraryW(u"CDIdentify");
    if (!identify) return 1;
    // The entry point registers the module in the registry in use, so it must run after the store
    // has been switched to the benchmark's own.
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(identify, "DllRegisterServer"));
    if (!reg || reg() != S_OK) return 1;

    // Declared in this order so that the engine is destroyed before the host it was given, and the
    // host before the state it points to.
    CAppState app;
    Host host;
    host.app = &app;
    CAudioEngine engine(host);
    // Counts the rows with an artist, not a title. Each pass starts it again from 0, so the last
    // pass is the one reported.
    std::size_t titled = 0;
    auto run = [&] {
        // A new control for each pass, so that the files go into an empty list; making and sizing
        // it stays outside the clock.
        CPlaylistCtrl control(app, nullptr, std::make_unique<Files>(engine));
        control.resize(300, 400);
        const auto start = std::chrono::steady_clock::now();
        for (const std::u16string& p : paths)
            control.AddFile(p);
        const double s = seconds(start);
        // The checks come after the time is taken. A file left out would make the pass look
        // faster, so a short list ends the run.
        if (control.GetItemCount() != static_cast<int>(paths.size())) std::abort();
        titled = 0;
        for (int row = 0; row < control.GetItemCount(); ++row) {
            if (!control.FindSongItem(row)->m_strArtist.empty()) ++titled;
            // A length of 0 means that the query found none; such a pass did less work than the
            // reference and must not count.
            if (control.FindSongItem(row)->m_nDurationSeconds == 0) {
                std::fprintf(stderr, "no length: %s\n",
                             talmo::toUtf8(control.FindSongItem(row)->m_strPath).c_str());
                std::abort();
            }
        }
        return s;
    };
    run();
    reference(list);
    std::vector<double> ours, ref;
    for (int p = 0; p < pairs; ++p) {
        // Odd pairs run the reference first, even ones ours: with 5 pairs, ours leads in 0, 2 and
        // 4.
        if (p % 2) ref.push_back(reference(list));
        ours.push_back(run());
        if (p % 2 == 0) ref.push_back(reference(list));
    }
    // Where the time goes: the engine's query alone, without the list.
    {
        // Seconds summed by the last three characters of the path: mp3, wma or wav. This is a
        // single pass, not a median, over files that the pairs have already read.
        std::map<std::u16string, double> byType;
        for (const std::u16string& p : paths) {
            const auto start = std::chrono::steady_clock::now();
            SONG_FILE_INFO info;
            engine.GetFileTypeTimeTag(p, &info);
            byType[p.substr(p.size() - 3)] += seconds(start);
        }
        std::map<std::u16string, double> probe;
        for (const std::u16string& p : paths) {
            const auto start = std::chrono::steady_clock::now();
            talmo::audio::StreamHeader header;
            talmo::audio::OpenResult result;
            talmo::audio::Decoder::probePath(p, header, result);
            probe[p.substr(p.size() - 3)] += seconds(start);
        }
        for (const auto& [type, s] : probe)
            std::printf("the headers alone, %s: %.3f s\n", talmo::toUtf8(type).c_str(), s);
        for (const auto& [type, s] : byType)
            std::printf("the engine's query alone, %s: %.3f s\n", talmo::toUtf8(type).c_str(), s);
    }
    // A ratio below 1 means that ours is faster: 0.5 s against 1.0 s prints 0.50.
    const double o = benchsupport::median(ours), r = benchsupport::median(ref);
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf(
        "AddFile, %zu files (%zu with an artist read): ours %.3f s, mutagen %.3f s, "
        "ratio %.2f  (median of %d alternating pairs, load %.1f)\n",
        paths.size(), titled, o, r, o / r, pairs, load[0]);
    CoUninitialize();
    return 0;
}
