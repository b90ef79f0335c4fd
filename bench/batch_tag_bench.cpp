// The batch tag edit of 1,000 selected MP3s (artist and album changed) through the progress
// dialog offscreen, against a mutagen script writing the same two frames to copies of the same
// files, in alternating pairs. Prints the medians and their ratio.
//
//   bench_batch_tag [pairs]     (at least 5; the data is made under bench-data/batch-tag)
#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "batch_tag_progress_dlg.h"
#include "bench_paths.h"
#include "bench_support.h"
#include "qt_message_pump.h"
#include "song_manager.h"
#include "win/module.h"
#include "win/objbase.h"
#include "win/registry.h"
#include "win/utf.h"

namespace fs = std::filesystem;

namespace {

const std::string kDir = std::string(TALMO_BENCH_DIR) + "/batch-tag";
constexpr int kFiles = 1000;

using benchsupport::seconds;
using benchsupport::windowsPath;

// Returns the raw status of system(); callers rely only on 0 meaning success.
int run(const std::string& cmd) {
    return std::system(cmd.c_str());
}

// Fresh copies of the base file in `folder`.
std::vector<std::string> copies(const std::string& folder) {
    // Starting from an empty folder puts the old tags back before each run; otherwise later runs
    // would edit files that already carry the new ones.
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<std::string> files;
    for (int i = 0; i < kFiles; ++i) {
        const std::string to = folder + "/song-" + std::to_string(i) + ".mp3";
        fs::copy_file(kDir + "/base.mp3", to);
        files.push_back(to);
    }
    return files;
}

// Stands in for the song list the dialog edits: every file is selected, under keys from 1 to the
// number of files. It owns the songs and entries, so it must outlive the dialog.
class List : public IBatchTagList {
  public:
    explicit List(const std::vector<std::string>& files) {
        std::int32_t key = 1;
        for (const std::string& f : files) {
            auto song = std::make_unique<CSongItem>();
            song->m_strPath = windowsPath(f);
            song->m_nMediaType = 0;
            song->m_strTitle = u"Song";
            song->m_strArtist = u"Old";
            song->m_strAlbum = u"Old Album";
            song->m_strGenre = u"Rock";
            song->m_nYear = 2001;
            song->m_nTrackNumber = 1;
            auto entry = std::make_unique<CSongListEntry>();
            // Taken before the move below. Moving a unique_ptr does not move the song itself, so
            // the entry's pointer stays valid while songs_ holds it.
            entry->m_pSong = song.get();
            songs_.push_back(std::move(song));
            entries_[key] = std::move(entry);
            keys_.push_back(key++);
        }
    }
    std::vector<std::int32_t> GetSelectedItemData() override { return keys_; }
    // Meant for keys from GetSelectedItemData. With another key, operator[] would add an empty
    // entry and return null.
    CSongListEntry* GetListEntry(std::int32_t key) override { return entries_[key].get(); }
    // Only counts; ours() compares the count with the number of files.
    void StoreSongTags(const CSongItem&) override { ++stored; }
    void UpdateRowsForPath(const std::u16string&) override {}
    int stored = 0;

  private:
    std::vector<std::unique_ptr<CSongItem>> songs_;
    std::map<std::int32_t, std::unique_ptr<CSongListEntry>> entries_;
    std::vector<std::int32_t> keys_;
};

// The copying and the dialog's setup stay outside the timing, which covers exec alone. A count
// other than 1000 aborts, so a run that skipped songs cannot pass as a fast one.
double ours() {
    List list(copies(kDir + "/ours"));
    CBatchTagProgressDlg dialog(list, kFiles);
    dialog.SetChanges(1, u"New Artist", 1, u"New Album", 0, u"");
    const auto start = std::chrono::steady_clock::now();
    dialog.exec();
    const double s = seconds(start);
    if (list.stored != kFiles) std::abort();
    return s;
}

double reference() {
    const std::vector<std::string> files = copies(kDir + "/reference");
    const auto start = std::chrono::steady_clock::now();
    // One Python process handles all the files, which the shell lists by expanding the star. The
    // time includes starting the shell and the interpreter.
    if (run("/usr/bin/python3 " TALMO_SOURCE_DIR
            "/app/library/dialogs/tests/batch_tags.py retag 'New Artist' 'New Album' " +
            kDir + "/reference/*.mp3") != 0)
        std::abort();
    return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    // Fewer than five pairs are raised to five: "3" gives 5 and "8" gives 8, while text that is no
    // number reads as 0 and also gives 5.
    const int pairs = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    fs::create_directories(kDir);
    // Set before the module is loaded and registered below, so the registration is meant for the
    // benchmark's own store.
    setenv("TALMO_REGISTRY", (kDir + "/registry.db").c_str(), 1);
    setenv("TALMO_HOME", TALMO_BUILD_TREE, 1);
    // A count of 1 shows Qt the program name only and keeps the pairs argument from it.
    int qargc = 1;
    QApplication app(qargc, argv);
    talmo::thread::QtMessagePump pump;
    CoInitialize(nullptr);
    HMODULE module = LoadLibraryW(u"CDIdentify");
    // The registration function is looked up by name. reg is null when the module does not load or
    // lacks that export, and the benchmark then stops with the message below.
    auto reg = module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"))
                      : nullptr;
    if (!reg || reg() != S_OK) {
        std::fprintf(stderr, "the identification service cannot be registered\n");
        return 1;
    }
    // Made only when absent and reused by later runs, so delete base.mp3 after changing these
    // arguments. Its tags match the title, artist, album and genre that List gives its songs.
    if (!fs::exists(kDir + "/base.mp3") &&
        run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=3 -ac 2 -c:a libmp3lame "
            "-b:a 128k -id3v2_version 3 -metadata title=Song -metadata artist=Old "
            "-metadata album='Old Album' -metadata genre=Rock " +
            kDir + "/base.mp3") != 0)
        return 1;
    std::vector<double> a, b;
    // Taking turns lets slow changes in the machine's load fall on both sides alike.
    for (int i = 0; i < pairs; ++i) {
        a.push_back(ours());
        b.push_back(reference());
        std::printf("pair %d: ours %.3f s, reference %.3f s\n", i + 1, a.back(), b.back());
    }
    // Medians keep one unusually slow run from deciding the result. 2.0 s against 2.5 s prints a
    // ratio of 0.80, so below 1 the dialog is faster.
    const double ma = benchsupport::median(a), mb = benchsupport::median(b);
    std::printf("batch tag edit of %d MP3s: ours %.3f s, reference (mutagen) %.3f s, ratio %.2f\n",
                kFiles, ma, mb, ma / mb);
    CoUninitialize();
    return 0;
}
