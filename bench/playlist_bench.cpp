// Writing then reading an XML playlist of 10,000 songs (140,000 elements) against a pugixml peer
// that builds, saves (UTF-16) and loads and walks the same elements in the same run; then how
// 20,000 songs scale against 10,000 for XML, M3U and PLS. The peer saves as durably as ours does
// (written beside, flushed to the disk, renamed over). The cases first run as benchmarks; the
// ratios then come from runs in interleaved pairs (the two sides of a ratio alternate, each
// going first in turn, --pairs=N of them), so that a busy moment of a shared machine falls on
// both sides alike: the best and the median of each side are compared.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <pugixml.hpp>
#include <string>
#include <vector>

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

void pugiWrite(const std::string& path, const SongList& list) {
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
}

void pugiRead(const std::string& path) {
    pugi::xml_document doc;
    doc.load_file(path.c_str());
    std::size_t n = 0;
    for (auto m : doc.first_child().children("mediaItem"))
        for (auto c : m.children())
            n += std::char_traits<char>::length(c.child_value());
    benchmark::DoNotOptimize(n);
}

void BM_OurXmlWrite(benchmark::State& s) {
    folder();
    const SongList list = songs(static_cast<int>(s.range(0)));
    for (auto _ : s)
        CPlaylistFile().WriteXML(u"E:\\ours.xml", list);
}
BENCHMARK(BM_OurXmlWrite)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_OurXmlRead(benchmark::State& s) {
    folder();
    CPlaylistFile().WriteXML(u"E:\\ours-read.xml", songs(static_cast<int>(s.range(0))));
    for (auto _ : s) {
        SongList back;
        CPlaylistFile().ReadXML(u"E:\\ours-read.xml", back);
        benchmark::DoNotOptimize(back.size());
    }
}
BENCHMARK(BM_OurXmlRead)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_PugiXmlWrite(benchmark::State& s) {
    const SongList list = songs(static_cast<int>(s.range(0)));
    for (auto _ : s)
        pugiWrite(folder().root + "/pugi.xml", list);
}
BENCHMARK(BM_PugiXmlWrite)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_PugiXmlRead(benchmark::State& s) {
    for (auto _ : s)
        pugiRead(folder().root + "/pugi.xml");
}
BENCHMARK(BM_PugiXmlRead)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_M3u(benchmark::State& s) {
    folder();
    const SongList list = songs(static_cast<int>(s.range(0)));
    for (auto _ : s) {
        CPlaylistFile f;
        f.WriteM3U(u"E:\\l.m3u", list);
        SongList back;
        f.ReadM3U(u"E:\\l.m3u", back);
    }
}
BENCHMARK(BM_M3u)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_Pls(benchmark::State& s) {
    folder();
    const SongList list = songs(static_cast<int>(s.range(0)));
    for (auto _ : s) {
        CPlaylistFile f;
        f.WritePLS(u"E:\\l.pls", list);
        SongList back;
        f.ReadPLS(u"E:\\l.pls", back);
    }
}
BENCHMARK(BM_Pls)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(8);

// The two sides of a ratio in interleaved pairs: best and median of each, and their ratios.
template <class A, class B>
void pairs(const char* what, int rounds, double target, A&& a, B&& b) {
    std::vector<double> x, y;
    for (int i = 0; i < rounds; ++i) {
        for (int k = 0; k < 2; ++k) {
            const bool first = (i + k) % 2 == 0;
            const auto t0 = std::chrono::steady_clock::now();
            first ? a() : b();
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            (first ? x : y).push_back(ms);
        }
    }
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    const double mx = x[x.size() / 2], my = y[y.size() / 2];
    std::printf(
        "%-22s best %7.1f / %7.1f ms = %.2f, median %7.1f / %7.1f ms = %.2f "
        "(target <= %.1f)\n",
        what, x.front(), y.front(), x.front() / y.front(), mx, my, mx / my, target);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--pairs=", 0) == 0)
            rounds = std::max(3, std::atoi(argv[i] + 8));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    Folder& dir = folder();
    const SongList small = songs(10000), large = songs(20000);
    const std::string pugiPath = dir.root + "/pugi.xml";
    CPlaylistFile().WriteXML(u"E:\\read-10000.xml", small);
    CPlaylistFile().WriteXML(u"E:\\read-20000.xml", large);
    pugiWrite(pugiPath, small);
    auto ourWrite = [](const SongList& list) { CPlaylistFile().WriteXML(u"E:\\ours.xml", list); };
    auto ourRead = [](const char16_t* path) {
        SongList back;
        CPlaylistFile().ReadXML(path, back);
        benchmark::DoNotOptimize(back.size());
    };
    auto m3u = [](const SongList& list) {
        CPlaylistFile f;
        f.WriteM3U(u"E:\\l.m3u", list);
        SongList back;
        f.ReadM3U(u"E:\\l.m3u", back);
    };
    auto pls = [](const SongList& list) {
        CPlaylistFile f;
        f.WritePLS(u"E:\\l.pls", list);
        SongList back;
        f.ReadPLS(u"E:\\l.pls", back);
    };
    pairs(
        "XML write / pugixml", rounds, 2.0, [&] { ourWrite(small); },
        [&] { pugiWrite(pugiPath, small); });
    pairs(
        "XML read / pugixml", rounds, 2.0, [&] { ourRead(u"E:\\read-10000.xml"); },
        [&] { pugiRead(pugiPath); });
    pairs(
        "XML write 20k / 10k", rounds, 2.2, [&] { ourWrite(large); }, [&] { ourWrite(small); });
    pairs(
        "XML read 20k / 10k", rounds, 2.2, [&] { ourRead(u"E:\\read-20000.xml"); },
        [&] { ourRead(u"E:\\read-10000.xml"); });
    pairs(
        "M3U 20k / 10k", rounds, 2.2, [&] { m3u(large); }, [&] { m3u(small); });
    pairs(
        "PLS 20k / 10k", rounds, 2.2, [&] { pls(large); }, [&] { pls(small); });
    return 0;
}
