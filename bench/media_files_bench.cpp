// getMediaFilesFromDir on one folder of 20,000 files (a quarter with registered extensions in
// mixed case, the rest other files, and 500 sub-folders), warm cache, against find with the same
// case-insensitive extension filter; then the sub-folder listing against find -type d. Prints
// the medians of seven runs of each and their ratios (goal: at most 2).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "content_utils.h"
#include "desk_settings.h"
#include "win/registry.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Used both for the registry entries and for find's filter, so the two sides look for the same
// extensions.
const char* const kExtensions[] = {".mp3", ".wma", ".wav", ".m4a"};

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// find's output read whole, as the listing's text is.
std::size_t runFind(const std::string& command) {
    // The shell's start and the reading of the pipe are part of the time measured around this
    // call.
    std::FILE* pipe = ::popen(command.c_str(), "r");
    // A pipe that cannot be opened counts as an empty listing.
    if (!pipe) return 0;
    std::string out;
    char buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    ::pclose(pipe);
    // Counts bytes of full paths with their newlines. The other side reports characters of its own
    // format, so the two sizes show that something was listed but need not agree.
    return out.size();
}

// Builds the folder once and reuses it on later runs. The file named done is written last, so a
// folder left half built is deleted and made again. After a change to the names or counts below,
// the old folder must be removed for it to take effect.
void makeFolder(const fs::path& folder) {
    if (fs::exists(folder / "done")) return;
    fs::remove_all(folder);
    fs::create_directories(folder);
    const char* const cases[] = {".mp3", ".MP3", ".Wma", ".wav", ".M4a"};
    const char* const others[] = {".txt", ".jpg", ".doc", ".mp4", ".bin", ""};
    for (int i = 0; i < 20000; ++i) {
        // Every fourth file gets a registered extension, 5,000 in total: i = 8 gives file8.Wma,
        // while i = 9 gives file9.mp4. The last of the others is empty, so i = 5 gives file5 with
        // no extension.
        const std::string name =
            "file" + std::to_string(i) + (i % 4 == 0 ? cases[(i / 4) % 5] : others[i % 6]);
        std::ofstream(folder / name) << 'x';
    }
    for (int i = 0; i < 500; ++i)
        fs::create_directory(folder / ("folder" + std::to_string(i)));
    // With no extension, the marker itself passes neither filter.
    std::ofstream(folder / "done") << 'x';
}

}  // namespace

// Prepares the folder, a registry and a drive mapping of its own, then times the content object
// and find in turn, first for files and then for sub-folders.
int main() {
    const fs::path data = fs::path(TALMO_BENCH_DATA_DIR) / "media_files";
    const fs::path folder = data / "drive" / "Music";
    // Comes first because it also creates the data folder in which the registry file is placed.
    makeFolder(folder);
    ::setenv("TALMO_REGISTRY", (data / "registry.db").c_str(), 1);
    ::setenv("TALMO_DRIVES", ("F=" + (data / "drive").string() + ":fixed").c_str(), 1);
    talmo::registry::reopenStore();
    using talmo::desk::PreferencePaths;
    PreferencePaths::writeText(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"company",
                               u"Talmo");
    PreferencePaths::writeText(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"product",
                               u"Talmo Hub");
    // Repeats the company and product written just above, so the names have to be changed in both
    // places together.
    const std::u16string plugins = u"Software\\Talmo\\Talmo Hub\\Plugins\\";
    // Registers each extension under both Decode and MetaDataRW, in lower case, although the files
    // on disk mix cases.
    for (const char* e : kExtensions) {
        const std::u16string ext(e, e + std::char_traits<char>::length(e));
        PreferencePaths::writeText(HKEY_CURRENT_USER, plugins + u"Decode\\" + ext, u"Reclaim",
                                   u"false");
        PreferencePaths::writeText(HKEY_CURRENT_USER, plugins + u"MetaDataRW\\" + ext, u"Current",
                                   u"x");
    }

    talmo::com::ComPtr<talmo::com::Object<talmo::desk::CPCContentUtils>> utils;
    if (FAILED(talmo::com::createObject<talmo::desk::CPCContentUtils>(utils))) return 1;

    std::string filter;
    for (const char* e : kExtensions)
        filter += std::string(filter.empty() ? "" : " -o") + " -iname '*" + e + "'";
    // The parentheses keep -type f in force for all the name patterns. Without them -o would bind
    // more loosely, and the type test would apply to the first pattern alone. The backslashes
    // protect them from the shell.
    const std::string files =
        "find '" + folder.string() + "' -maxdepth 1 -type f \\(" + filter + " \\)";
    // The minimum depth leaves out the folder itself, which find would otherwise list as a
    // directory.
    const std::string dirs = "find '" + folder.string() + "' -mindepth 1 -maxdepth 1 -type d";

    struct Run {
        const char* what;
        LONG onlySubDirs;
        // Refers to the strings built above, which must outlive the table.
        const std::string& reference;
    } runs[] = {{"files", 0, files}, {"sub-folders", 1, dirs}};
    for (const Run& r : runs) {
        std::vector<double> ours, reference;
        std::size_t ourSize = 0, refSize = 0;
        for (int i = 0; i < 8; ++i) {  // the first of each is the warm-up
            auto start = Clock::now();
            // Lives until the end of the iteration, so its destruction falls in neither of the two
            // times.
            talmo::com::Variant out;
            utils->getMediaFilesFromDir(talmo::com::Variant(u"F:\\Music\\"), 0, r.onlySubDirs,
                                        out.put());
            const double t = seconds(start);
            // A result that is not a string is reported as 0 characters.
            ourSize = out.vt == VT_BSTR ? SysStringLen(out.bstrVal) : 0;
            start = Clock::now();
            refSize = runFind(r.reference);
            const double u = seconds(start);
            if (i > 0) {
                ours.push_back(t);
                reference.push_back(u);
            }
        }
        // The ratio printed is the median of one side over the median of the other, not a median
        // of ratios.
        const double o = benchsupport::median(ours), f = benchsupport::median(reference);
        std::printf("%s: ours %.2f ms (%zu chars), find %.2f ms (%zu bytes), ratio %.2f\n", r.what,
                    o * 1e3, ourSize, f * 1e3, refSize, o / f);
    }
    return 0;
}
