// Unpacking and deleting a skin as the main program does at every start-up and skin switch,
// against unzip -qo -d and rm -r on the same archive, warm, in one run.
//   skins_bench [SCRATCH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "skin_package.h"
#include "win/file.h"
#include "win/path.h"

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

static double timeCommand(const std::string& cmd) {
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return since(t0);
}

// 300 bitmaps of about 68 KB in two folder levels: a third noise, a third flat, a third banded.
static void makeSkin(const sfs::path& tree) {
    // The fixed seed gives the same noise on every run, because the standard fixes the sequence of
    // mt19937, so archives of different runs hold the same data.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        // 5 and 3 share no factor, so the 300 files spread evenly over 15 folders of 20. Bitmap 7,
        // for example, goes to images2/set1. The data below also goes by i % 3, so set0 holds the
        // noise, set1 the flat files and set2 the banded ones.
        sfs::path dir = tree / ("images" + std::to_string(i % 5)) / ("set" + std::to_string(i % 3));
        sfs::create_directories(dir);
        std::string data(68 * 1024, '\0');
        data[0] = 'B';
        data[1] = 'M';
        for (std::size_t j = 54; j < data.size(); ++j) {
            switch (i % 3) {
                case 0:
                    data[j] = static_cast<char>(rng());
                    break;
                case 1:
                    data[j] = static_cast<char>(i);
                    break;
                default:
                    // The base value rises by one every 256 bytes, with 0 to 3 of noise added: at
                    // j = 1000 the byte is 3 to 6. The mask wraps the base back to 0 from j =
                    // 65536 on.
                    data[j] = static_cast<char>((j / 256 + (rng() % 4)) & 0xFF);
                    break;
            }
        }
        // The stream is a temporary, closed at the end of this statement, so each file is complete
        // on return and zip can read it.
        std::ofstream(dir / ("bitmap" + std::to_string(i) + ".bmp"), std::ios::binary)
            .write(data.data(), static_cast<std::streamsize>(data.size()));
    }
}

int main(int argc, char** argv) {
    const sfs::path scratch =
        argc > 1 ? sfs::path(argv[1]) : sfs::temp_directory_path() / "skins-bench";
    // The whole scratch folder is deleted here and again at the end, so an argument must name a
    // folder that holds nothing worth keeping.
    sfs::remove_all(scratch);
    const sfs::path tree = scratch / "tree";
    makeSkin(tree);
    const std::string archive = (scratch / "bench.skin").string();
    // The cd makes the stored names relative to the tree. The archive lies beside the tree, not in
    // it, so zip does not meet its own output.
    timeCommand("cd '" + tree.string() + "' && zip -qr -6 '" + archive + "' .");
    const std::u16string warchive = talmo::fs::toWindows(archive).value_or(u"");
    const std::string ours = (scratch / "ours").string(), theirs = (scratch / "theirs").string();
    const std::u16string wours = talmo::fs::toWindows(scratch.string()).value_or(u"") + u"\\ours";

    // Pairs whose order changes every pair, so that a change of load touches both sides alike;
    // the first pair warms the cache. Printed: the medians of each side and their ratio.
    constexpr int kPairs = 11;
    std::vector<double> oursTimes, unzipTimes, deletes, rms;
    // Twelve rounds run and round 0 is dropped below, which leaves kPairs results a side.
    for (int round = 0; round <= kPairs; ++round) {
        const bool referenceFirst = round % 2 == 1;
        double unpack = 0, reference = 0, del = 0, rm = 0;
        auto runOurs = [&] {
            const auto t0 = Clock::now();
            talmo::skins::SkinPackage package;
            package.open(warchive);
            package.setDestination(wours);
            package.decompress(0);
            package.close();
            unpack = since(t0);
        };
        auto runReference = [&] {
            reference = timeCommand("unzip -qo -d '" + theirs + "' '" + archive + "'");
        };
        auto deleteOurs = [&] {
            const auto t0 = Clock::now();
            talmo::skins::SkinPackage().deleteFolder(wours);
            del = since(t0);
        };
        auto deleteReference = [&] { rm = timeCommand("rm -r '" + theirs + "'"); };
        // Both unpackings come before both deletions, since each deletion needs the tree its own
        // side has just unpacked. It also clears the way for the next round.
        if (referenceFirst) {
            runReference();
            runOurs();
            deleteReference();
            deleteOurs();
        } else {
            runOurs();
            runReference();
            deleteOurs();
            deleteReference();
        }
        if (round == 0) continue;
        oursTimes.push_back(unpack);
        unzipTimes.push_back(reference);
        deletes.push_back(del);
        rms.push_back(rm);
    }
    // The vector comes by value, so sorting leaves the caller's order alone. With 11 values the
    // median is index 5.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf(
        "unpack: ours %.3f s, unzip -qo -d %.3f s (medians of %d pairs), ratio %.2f "
        "(target <= 1.0)\n",
        median(oursTimes), median(unzipTimes), kPairs, median(oursTimes) / median(unzipTimes));
    std::printf(
        "delete: ours %.3f s, rm -r %.3f s (medians of %d pairs), ratio %.2f "
        "(target <= 1.2)\n",
        median(deletes), median(rms), kPairs, median(deletes) / median(rms));
    sfs::remove_all(scratch);
    return 0;
}
