// Writing then reading an XML playlist of 10,000 songs (140,000 elements) against a pugixml peer
// that builds, saves (UTF-16) and loads and walks the same elements in the same run; then how
// 20,000 songs scale against 10,000 for XML, M3U and PLS. Prints the ratios. The peer saves as
// durably as ours does (written beside, flushed to the disk, renamed over). Every case runs the
// same number of times and keeps its best run, so that no size is measured cold alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <pugixml.hpp>
#include <string>

#include "playlist_file.h"
#include "win/drives.h"
#include "win/text.h"

namespace {

struct Folder {
    std::string root;
    Folder() {
        char tmpl[] = "/tmp/talmo-playlist-bench-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("TALMO_SYSTEM_DRIVES", "0", 1);
        setenv("TALMO_DRIVES", ("E=" + root + ":fixed").c_str(), 1);
        talmo::fs::refreshDrives();
    }
    ~Folder() { std::filesystem::remove_all(root); }
};

Folder& folder() {
    static Folder f;
    return f;
}

SongList songs(int n) {
    SongList list;
    for (int i = 0; i < n; ++i) {
        auto s = std::make_unique<CSongItem>();
        s->m_strTitle = talmo::text::format(u"Title %d & more", i);
        s->m_strArtist = u"Artist";
        s->m_strAlbum = u"Album";
        s->m_strGenre = u"Rock";
        s->m_strPath = talmo::text::format(u"C:\\Music\\Artist\\Album\\%05d Title.mp3", i);
        s->m_nDurationSeconds = 215;
        list.push_back(std::move(s));
    }
    return list;
}

std::map<std::string, double> g_best;

template <typename F>
void timed(benchmark::State& s, const std::string& key, F&& body) {
    for (auto _ : s) {
        auto t0 = std::chrono::steady_clock::now();
        body();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double& best = g_best[key];
        if (best == 0 || secs < best) best = secs;
    }
}

void BM_OurXmlWrite(benchmark::State& s) {
    folder();
    const int n = static_cast<int>(s.range(0));
    SongList list = songs(n);
    timed(s, "xml-write-" + std::to_string(n),
          [&] { CPlaylistFile().WriteXML(u"E:\\ours.xml", list); });
}
BENCHMARK(BM_OurXmlWrite)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_OurXmlRead(benchmark::State& s) {
    folder();
    const int n = static_cast<int>(s.range(0));
    SongList list = songs(n);
    CPlaylistFile().WriteXML(u"E:\\ours-read.xml", list);
    timed(s, "xml-read-" + std::to_string(n), [&] {
        SongList back;
        CPlaylistFile().ReadXML(u"E:\\ours-read.xml", back);
        benchmark::DoNotOptimize(back.size());
    });
}
BENCHMARK(BM_OurXmlRead)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_PugiXmlWrite(benchmark::State& s) {
    const std::string path = folder().root + "/pugi.xml";
    const int n = static_cast<int>(s.range(0));
    SongList list = songs(n);
    timed(s, "pugi-write-" + std::to_string(n), [&] {
        pugi::xml_document doc;
        auto root = doc.append_child("playlist");
        root.append_attribute("version") = "1.0";
        for (const auto& item : list) {
            auto m = root.append_child("mediaItem");
            auto text = [&](const char* name, const std::u16string& v) {
                m.append_child(name).text() = talmo::toUtf8(v.empty() ? u" " : v).c_str();
            };
            auto num = [&](const char* name, long long v) { m.append_child(name).text() = v; };
            num("mType", item->m_nMediaType);
            text("mTitle", item->m_strTitle);
            num("mTime", item->m_nDurationSeconds);
            num("mTrack", static_cast<std::uint32_t>(item->m_nTrackNumber));
            text("mArtist", item->m_strArtist);
            text("mAlbum", item->m_strAlbum);
            text("mGenre", item->m_strGenre);
            num("mYear", item->m_nYear);
            num("mBitrate", item->m_nBitRate);
            num("mSampling", item->m_nSamplingRate);
            num("mSourceType", item->m_nSourceType);
            m.append_child("mLyric").text() = item->m_nContentSourceFlag == 1 ? "true" : "false";
            text("mPath", item->m_strPath);
        }
        // Saved as durably as ours: written beside, flushed to the disk, renamed over.
        const std::string tmp = path + ".tmp";
        doc.save_file(tmp.c_str(), "",
                      pugi::format_raw | pugi::format_write_bom | pugi::format_no_declaration,
                      pugi::encoding_utf16_le);
        const int fd = ::open(tmp.c_str(), O_RDONLY);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        std::rename(tmp.c_str(), path.c_str());
    });
}
BENCHMARK(BM_PugiXmlWrite)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_PugiXmlRead(benchmark::State& s) {
    const std::string path = folder().root + "/pugi.xml";
    timed(s, "pugi-read-10000", [&] {
        pugi::xml_document doc;
        doc.load_file(path.c_str());
        std::size_t n = 0;
        for (auto m : doc.first_child().children("mediaItem"))
            for (auto c : m.children())
                n += std::char_traits<char>::length(c.child_value());
        benchmark::DoNotOptimize(n);
    });
}
BENCHMARK(BM_PugiXmlRead)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_M3u(benchmark::State& s) {
    folder();
    const int n = static_cast<int>(s.range(0));
    SongList list = songs(n);
    timed(s, "m3u-" + std::to_string(n), [&] {
        CPlaylistFile f;
        f.WriteM3U(u"E:\\l.m3u", list);
        SongList back;
        f.ReadM3U(u"E:\\l.m3u", back);
    });
}
BENCHMARK(BM_M3u)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_Pls(benchmark::State& s) {
    folder();
    const int n = static_cast<int>(s.range(0));
    SongList list = songs(n);
    timed(s, "pls-" + std::to_string(n), [&] {
        CPlaylistFile f;
        f.WritePLS(u"E:\\l.pls", list);
        SongList back;
        f.ReadPLS(u"E:\\l.pls", back);
    });
}
BENCHMARK(BM_Pls)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto ms = [](const char* k) { return g_best[k] * 1e3; };
    auto ratio = [&](const char* a, const char* b, const char* what, double target) {
        if (g_best[a] > 0 && g_best[b] > 0)
            std::printf("%-28s %8.1f ms / %8.1f ms = %.2f (target <= %.1f)\n", what, ms(a), ms(b),
                        g_best[a] / g_best[b], target);
    };
    ratio("xml-write-10000", "pugi-write-10000", "XML write / pugixml", 2.0);
    ratio("xml-read-10000", "pugi-read-10000", "XML read / pugixml", 2.0);
    ratio("xml-write-20000", "xml-write-10000", "XML write 20k / 10k", 2.2);
    ratio("xml-read-20000", "xml-read-10000", "XML read 20k / 10k", 2.2);
    ratio("m3u-20000", "m3u-10000", "M3U 20k / 10k", 2.2);
    ratio("pls-20000", "pls-10000", "PLS 20k / 10k", 2.2);
    return 0;
}
