// What one song's put costs the player's database in bytes: what the engine reads from and writes
// to the set's files for it, on players already holding 0, 10 000 and 19 800 songs (a full player
// holds 20 000), against the size of the set's files.
//
//   bench_devicedb_put [--folder=PATH] [--sizes=0,10000,19800]
//
// The put is the database's part of mediatool's: the set opened (with every open-time check),
// the song's path looked up by the file-name index, its record added, the header and the index
// files saved, the set closed (its clean mark written). Each size's set is made once through the
// engine's own adds and kept; every measured put starts from a copy of it. The bytes are counted
// at the read and write calls on the files below the set's folder and the engine's private folder
// (the new files of a commit included). Built twice by bench/devicedb_put.cmake: from this tree,
// and, with -DTALMO_BENCH_REFERENCE_TREE=<a checkout of main>, from that tree's engine
// (bench_devicedb_put_reference); bench/devicedb_put.sh runs both in one run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "mirrorbook_impl.h"
#include "settings.h"
#include "table.h"
#include "talmo/testkit/force_faults.h"
#include "win/drives.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

using talmo::devicedb::PCMirrorBookImpl;
namespace fs = std::filesystem;

struct Col {
    const char* tag;
    const char* type;
    int width;
    int indexed;
};
// A player's columns: 21, 6 of them indexed.
constexpr Col kCols[] = {
    {"FPTH", "C", 128, 0},     {"FNAM", "C", 128, 1},    {"TIT2", "C", 64, 1},
    {"TPE1", "C", 64, 1},      {"TALB", "C", 64, 1},     {"TCON", "C", 32, 1},
    {"TRCK", "N", 4, 1},       {"TYER", "N", 4, 0},      {"BITRATE", "N", 4, 0},
    {"SAMPLERATE", "N", 4, 0}, {"TOTALTIME", "N", 4, 0}, {"FILESIZE", "N", 4, 0},
    {"FRMT", "N", 4, 0},       {"XSRC", "N", 4, 0},      {"COMM", "C", 64, 0},
    {"TMCL", "C", 64, 0},      {"@DU1", "N", 4, 0},      {"@DU2", "C", 32, 0},
    {"@DU6", "N", 4, 0},       {"COID", "N", 4, 0},      {"PRID", "C", 32, 0}};

const std::u16string kPc = u"T:\\System\\DB";
const std::u16string kDevice = u"System\\DB";
fs::path gRoot;

void setUp(const fs::path& root) {
    gRoot = root;
    fs::create_directories(root / "System");
    setenv("TALMO_REGISTRY", (root / "registry.db").c_str(), 1);
    setenv("TALMO_DRIVES", ("T=" + root.string() + ":fixed").c_str(), 1);
    talmo::fs::refreshDrives();
    std::string reg =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_CURRENT_USER\\Software\\QS_CASCADE_001]\n\"company\"=\"Bench\"\n"
        "\"product\"=\"Hub\"\n\n"
        "[HKEY_CURRENT_USER\\Software\\Bench\\Hub\\PortableDevice\\Devices\\Dev0\\DB]\n"
        "\"MAX_DATABASE_RECORDS\"=dword:00004e20\n\"MAX_CACHE_MEMORY\"=dword:7fffffff\n\n";
    int serial = 0;
    for (const auto& c : kCols) {
        char values[256];
        std::snprintf(values, sizeof values,
                      "\"SerNum\"=dword:%08x\n\"ColumnIndexed\"=dword:%08x\n"
                      "\"ColumnWidth\"=dword:%08x\n\"ColumnType\"=\"%s\"\n\n",
                      ++serial, c.indexed, c.width, c.type);
        reg += std::string(
                   "[HKEY_CURRENT_USER\\Software\\Bench\\Hub\\PortableDevice\\Devices\\"
                   "Dev0\\DB\\Columns\\") +
               c.tag + "]\n" + values;
    }
    talmo::registry::reopenStore();
    if (talmo::registry::importText(talmo::toUtf16(reg)) != ERROR_SUCCESS) {
        std::fprintf(stderr, "the settings could not be imported\n");
        std::exit(2);
    }
}

// Song `i` as a put records it: varied folders, names and tags.
bool addSong(PCMirrorBookImpl& book, int i) {
    const std::uint32_t r = static_cast<std::uint32_t>(i) * 2654435761u + 12345u;
    const std::string artist = "Artist " + std::to_string((r >> 8) % 900);
    const std::string album = "Album " + std::to_string((r >> 4) % 41);
    const std::string title = "Song " + std::to_string(i);
    const auto u = [](const std::string& s) { return talmo::toUtf16(s); };
    const std::u16string folder = u("\\Music\\");
    const std::u16string name = u(std::to_string(i % 20 + 1) + " - " + title + ".mp3");
    std::int32_t old = -1;
    book.findRecordByPathIndexed(folder + name, &old);
    if (!book.addRecord()) {
        return false;
    }
    auto* rec = book.getCurrentRecord();
    rec->setString(u"FPTH", folder);
    rec->setString(u"FNAM", name);
    rec->setString(u"TIT2", u(title));
    rec->setString(u"TPE1", u(artist));
    rec->setString(u"TALB", u(album));
    rec->setString(u"TCON", u"Rock");
    rec->setInt(u"TRCK", i % 20 + 1);
    rec->setInt(u"TYER", 2000 + i % 20);
    rec->setInt(u"TOTALTIME", 200);
    rec->setInt(u"FILESIZE", 4000000);
    return rec->writeRecord(0);
}

std::uintmax_t sizeOfFolder(const fs::path& folder) {
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.is_regular_file()) {
            total += e.file_size();
        }
    }
    return total;
}

// The files of a set, with their times (the clean mark describes the data file by its time).
void copySet(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from)) {
        const fs::path target = to / e.path().filename();
        fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing);
        fs::last_write_time(target, fs::last_write_time(e.path()));
    }
}

// The set of `songs` songs, made once and kept under the root.
fs::path keptSet(int songs) {
    const fs::path kept = gRoot / ("set-" + std::to_string(songs));
    if (fs::exists(kept / "done")) {
        return kept;
    }
    fs::remove_all(gRoot / "System" / "DB");
    PCMirrorBookImpl book(u"");
    if (book.initDatabase(u"DB", kPc, kDevice, 0) != 1) {
        std::fprintf(stderr, "the set could not be made\n");
        std::exit(2);
    }
    for (int i = 0; i < songs; ++i) {
        if (!addSong(book, i) || ((i + 1) % 2000 == 0 && !book.saveHeader())) {
            std::fprintf(stderr, "song %d could not be added\n", i);
            std::exit(2);
        }
    }
    if (!book.saveHeader() || !book.saveIndexes()) {
        std::exit(2);
    }
    book.closeDatabase();
    fs::remove_all(kept);
    copySet(gRoot / "System" / "DB", kept);
    // The clean mark the close wrote, to be put back with each copy.
    std::string mark;
    if (!talmo::devicedb::readCleanMark(kPc + u"\\DB.hdr", &mark)) {
        std::fprintf(stderr, "the set was closed without its clean mark\n");
        std::exit(2);
    }
    std::FILE* f = std::fopen((kept / "done").c_str(), "w");
    std::fwrite(mark.data(), 1, mark.size(), f);
    std::fclose(f);
    return kept;
}

// A kept set opens on its clean mark, as a player's set the last command closed whole does.
void opened(PCMirrorBookImpl& book) {
    auto* table = static_cast<talmo::devicedb::PCDeviceTable*>(book.getTable());
    if (!table || !table->openedClean()) {
        std::fprintf(stderr, "(the set was opened with its checks, not on its clean mark)\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root = fs::temp_directory_path() / "talmo-devicedb-put-bench";
    std::vector<int> sizes = {0, 10000, 19800};
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg.rfind("--folder=", 0) == 0) {
            root = arg.substr(9);
        } else if (arg.rfind("--sizes=", 0) == 0) {
            sizes.clear();
            std::stringstream list(arg.substr(8));
            for (std::string n; std::getline(list, n, ',');) {
                sizes.push_back(std::stoi(n));
            }
        }
    }
    setUp(root);
    std::printf("%-8s %12s %12s %8s %12s\n", "songs", "set bytes", "read", "read/set", "written");
    for (const int songs : sizes) {
        const fs::path kept = keptSet(songs);
        const fs::path live = gRoot / "System" / "DB";
        fs::remove_all(live);
        copySet(kept, live);
        fs::remove(live / "done");
        std::string mark;
        {
            std::FILE* f = std::fopen((kept / "done").c_str(), "r");
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
                mark.append(buffer, n);
            }
            std::fclose(f);
        }
        talmo::devicedb::storeCleanMark(kPc + u"\\DB.hdr", mark);
        const auto setBytes = sizeOfFolder(live);
        long long read = 0, written = 0;
        {
            // The clean mark the kept set's close wrote still describes the copy: the put opens
            // it as it opens a player's set it closed last.
            talmo::testkit::FileBytes bytes({live.string() + "/", "/devicedb-"});
            PCMirrorBookImpl book(u"");
            const bool ok = book.openDatabase(u"DB", kPc, kDevice, 0) && (opened(book), true) &&
                            addSong(book, songs) && book.saveHeader() && book.saveIndexes();
            book.closeDatabase();
            if (!ok) {
                std::fprintf(stderr, "the put onto %d songs failed\n", songs);
                return 1;
            }
            read = bytes.read();
            written = bytes.written();
        }
        std::printf("%-8d %12ju %12lld %8.2f %12lld\n", songs, setBytes, read,
                    setBytes ? static_cast<double>(read) / static_cast<double>(setBytes) : 0.0,
                    written);
    }
    return 0;
}
