// isotool: builds and reads ISO 9660/Joliet images through the library alone, the way the
// data-disc writer does. A test and diagnostic tool.
//
//   isotool make SRC OUT.iso [--flags N] [--start S] [--volume-id TEXT]
//   isotool list IMG [--start S] [--iso]        one line per entry: path, size, location
//   isotool extract IMG OUT [--start S] [--iso]
//   isotool append DISC SRC [--start S]         adds a session after the last one (at S)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ImageDrive.h"
#include "Reader.h"
#include "SessionMaster.h"

namespace fs = std::filesystem;
using namespace talmo::iso;

namespace talmo::isotool {

namespace {

using u64 = std::uint64_t;

constexpr std::size_t kCopyBlock = 4 << 20;

// Messages and the listing go through C stdio, and the tool includes no <iostream>: the C++
// standard streams would be built at every start (the classic locale with all its facets), which
// costs about as much as listing a small image.
void Say(std::FILE* to, std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view p : parts)
        text.append(p);
    std::fwrite(text.data(), 1, text.size(), to);
}

// A path in double quotes, '"' and '\\' escaped, as a C++ stream prints a std::filesystem::path.
std::string Quoted(const fs::path& p) {
    std::string out = "\"";
    for (char c : p.string()) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

SystemTime LocalDate(const fs::path& p) {
    SystemTime t{};
    std::error_code ec;
    auto ft = fs::last_write_time(p, ec);
    if (ec) return t;
    auto sys = std::chrono::file_clock::to_sys(ft);
    std::time_t tt = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
    std::tm* lt = std::localtime(&tt);
    if (!lt) return t;
    t.wYear = static_cast<u16>(lt->tm_year + 1900);
    t.wMonth = static_cast<u16>(lt->tm_mon + 1);
    t.wDayOfWeek = static_cast<u16>(lt->tm_wday);
    t.wDay = static_cast<u16>(lt->tm_mday);
    t.wHour = static_cast<u16>(lt->tm_hour);
    t.wMinute = static_cast<u16>(lt->tm_min);
    t.wSecond = static_cast<u16>(lt->tm_sec);
    return t;
}

struct Item {
    fs::path source;
    std::string discPath;     // "/a/b.txt"
    I_File* entry = nullptr;  // in the session's tree
    u64 size = 0;
    u32 location = 0;
    bool dir = false;
    SystemTime date{};
};

// Pre-order, names in byte order; what the disc cannot hold is skipped with a message.
void Collect(const fs::path& dir, const std::string& discDir, std::vector<Item>& out) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        entries.push_back(e);
    if (ec) {
        Say(stderr, {"isotool: cannot read ", Quoted(dir), ": ", ec.message(), "\n"});
        return;
    }
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) {
        return a.path().filename().string() < b.path().filename().string();
    });
    for (auto& e : entries) {
        std::string name = e.path().filename().string();
        std::string disc = discDir + "/" + name;
        if (name.find('\\') != std::string::npos) {
            Say(stderr, {"isotool: skipping ", e.path().string(), ": its name holds '\\'\n"});
            continue;
        }
        if (e.is_symlink(ec)) {
            Say(stderr, {"isotool: skipping ", e.path().string(), ": symbolic link\n"});
            continue;
        }
        if (e.is_directory(ec)) {
            Item it;
            it.source = e.path();
            it.discPath = disc;
            it.dir = true;
            it.date = LocalDate(e.path());
            out.push_back(it);
            Collect(e.path(), disc, out);
            continue;
        }
        if (!e.is_regular_file(ec)) {
            Say(stderr, {"isotool: skipping ", e.path().string(), ": not a regular file\n"});
            continue;
        }
        u64 size = e.file_size(ec);
        if (ec) {
            Say(stderr, {"isotool: skipping ", e.path().string(), ": ", ec.message(), "\n"});
            continue;
        }
        if (size >= (u64(1) << 32)) {
            Say(stderr, {"isotool: skipping ", e.path().string(), ": 4 GiB or larger\n"});
            continue;
        }
        Item it;
        it.source = e.path();
        it.discPath = disc;
        it.size = size;
        it.date = LocalDate(e.path());
        out.push_back(it);
    }
}

bool ParseU32(const std::string& s, u32& v) {
    try {
        std::size_t pos = 0;
        unsigned long x = std::stoul(s, &pos, 0);
        if (pos != s.size() || x > 0xFFFFFFFFul) return false;
        v = static_cast<u32>(x);
        return true;
    } catch (...) {
        return false;
    }
}

// Copies exactly the recorded bytes of a file, padded to whole sectors.
bool CopyFile(const Item& it, std::ofstream& out, std::vector<char>& buf) {
    std::ifstream in(it.source, std::ios::binary);
    if (!in) {
        Say(stderr, {"isotool: cannot open ", it.source.string(), "\n"});
        return false;
    }
    u64 left = it.size;
    while (left > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<u64>(left, buf.size()));
        in.read(buf.data(), static_cast<std::streamsize>(n));
        if (static_cast<std::size_t>(in.gcount()) != n) {
            Say(stderr, {"isotool: ", it.source.string(), " changed size since it was added\n"});
            return false;
        }
        out.write(buf.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    if (in.peek() != std::char_traits<char>::eof()) {
        Say(stderr, {"isotool: ", it.source.string(), " changed size since it was added\n"});
        return false;
    }
    u64 pad = (kSectorSize - it.size % kSectorSize) % kSectorSize;
    static const char zeros[kSectorSize] = {};
    out.write(zeros, static_cast<std::streamsize>(pad));
    return true;
}

// Every name the Joliet tree holds in another form, said: cut to its 64 characters (a file's
// extension kept), numbered where two cut names would meet, or with a character Joliet forbids
// replaced. A reader of the disc finds the file under that name.
void SayJolietRenames(const std::vector<Item>& items) {
    for (const Item& it : items) {
        if (!it.entry) continue;
        std::u16string units = JolietNameOf(it.entry);
        std::u16string own = it.entry->GetWideName().empty() ? WideFromNarrow(it.entry->GetName())
                                                             : it.entry->GetWideName();
        if (units.empty() || units == own) continue;
        const bool cut = own.size() > ISO9660_Joliet::kMaxUnits;
        Say(stderr, {"isotool: ", cut ? "shortened" : "renamed", " in the Joliet tree",
                     cut ? " (64 characters at most)" : "", ": ", it.discPath, " -> ",
                     NarrowFromWide(units), "\n"});
    }
}

}  // namespace

int Make(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        Say(stderr,
            {"usage: isotool make SRC OUT.iso [--flags N] [--start S] [--volume-id TEXT]\n"});
        return 2;
    }
    fs::path src = args[0], outPath = args[1];
    u32 flags = 3, start = 0;
    std::string volumeId;
    bool haveVolumeId = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--flags" && i + 1 < args.size() && ParseU32(args[i + 1], flags)) {
            ++i;
        } else if (args[i] == "--start" && i + 1 < args.size() && ParseU32(args[i + 1], start)) {
            ++i;
        } else if (args[i] == "--volume-id" && i + 1 < args.size()) {
            volumeId = args[++i];
            haveVolumeId = true;
        } else {
            Say(stderr, {"isotool: unknown or incomplete option ", args[i], "\n"});
            return 2;
        }
    }
    std::error_code ec;
    if (!fs::is_directory(src, ec)) {
        Say(stderr, {"isotool: ", src.string(), " is not a folder\n"});
        return 1;
    }

    std::vector<Item> items;
    Collect(src, "", items);

    std::unique_ptr<I_CD_SessionMaster> dm(CreateDMObject(nullptr));
    u32 sectors = 0;
    try {
        dm->BeginSession();
        dm->SetSessionParms(start, 0, flags);
        if (haveVolumeId) dm->SetVolumeIdentifier(volumeId.c_str());
        u32 location = 0;
        for (Item& it : items) {
            if (it.dir) {
                it.entry = dm->add_path(it.discPath.c_str(), &it.date, nullptr);
                continue;
            }
            it.location = location;
            it.entry = dm->add_path(it.discPath.c_str(), static_cast<u32>(it.size), location, 1,
                                    &it.date, nullptr);
            location += static_cast<u32>((it.size + kSectorSize - 1) / kSectorSize);
        }
        sectors = dm->LeadingSectors();
        if (flags & 2) SayJolietRenames(items);
    } catch (const KVRT_Exception& e) {
        Say(stderr,
            {"isotool: ", e.GetName(), " in ", e.GetRaisedAt(), ": ", e.GetComment(), "\n"});
        return 1;
    }

    // A test hook: grow one source file between adding it and writing it.
    if (const char* grow = std::getenv("TALMO_ISOTOOL_GROW")) {
        std::ofstream g(grow, std::ios::binary | std::ios::app);
        g << "grown";
    }

    std::vector<char> lead(static_cast<std::size_t>(sectors) * kSectorSize, 0);
    dm->GetLeadingData(0, sectors, lead.data());
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    if (!out) {
        Say(stderr, {"isotool: cannot create ", outPath.string(), "\n"});
        return 1;
    }
    out.write(lead.data(), static_cast<std::streamsize>(lead.size()));
    std::vector<char> buf(kCopyBlock);
    for (const Item& it : items) {
        if (it.dir) continue;
        if (!CopyFile(it, out, buf)) {
            out.close();
            fs::remove(outPath, ec);
            return 1;
        }
    }
    out.close();
    if (!out) {
        // A full disk or a size limit: no half image is left to be taken for a whole one.
        Say(stderr, {"isotool: writing ", outPath.string(), " failed\n"});
        fs::remove(outPath, ec);
        return 1;
    }
    return 0;
}

namespace {

struct Options {
    std::vector<std::string> positional;
    u32 start = 0;
    bool iso = false;
    bool ok = true;
};

Options ParseReadOptions(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--start" && i + 1 < args.size() && ParseU32(args[i + 1], o.start)) {
            ++i;
        } else if (args[i] == "--iso") {
            o.iso = true;
        } else if (!args[i].empty() && args[i][0] == '-') {
            Say(stderr, {"isotool: unknown or incomplete option ", args[i], "\n"});
            o.ok = false;
        } else {
            o.positional.push_back(args[i]);
        }
    }
    return o;
}

// A whole disc image holds its sessions at their sectors; an image of one session made with
// --start S begins at sector S.
u32 FileFirstSector(const std::string& path, u32 start) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return start;
    char id[6] = {};
    const bool read =
        std::fseek(f, static_cast<long>((u64(start) + 16) * kSectorSize), SEEK_SET) == 0 &&
        std::fread(id, 1, sizeof id, f) == sizeof id;
    std::fclose(f);
    return (read && std::memcmp(id + 1, "CD001", 5) == 0) ? 0 : start;
}

struct Scanned {
    std::unique_ptr<ImageDrive> drive;
    std::unique_ptr<ISO_ScanDisc_Flat> scan;
};

// Opens the image and finds its session.
bool Probe(const std::string& path, u32 start, Scanned& out) {
    u32 first = FileFirstSector(path, start);
    out.drive = std::make_unique<ImageDrive>(path, start, 0x14, 2, first);
    if (!out.drive->Open()) {
        Say(stderr, {"isotool: cannot open ", path, "\n"});
        return false;
    }
    out.scan = std::make_unique<ISO_ScanDisc_Flat>();
    out.scan->InitDisc(out.drive.get());
    if (!out.scan->IsAnISO_Disc()) {
        Say(stderr, {"isotool: ", path, " holds no ISO 9660 session at sector ",
                     std::to_string(start), "\n"});
        return false;
    }
    return true;
}

bool NoDescriptor(const std::string& path) {
    Say(stderr, {"isotool: ", path, ": no volume descriptor found\n"});
    return false;
}

// Probes and scans the session; Joliet names unless the ISO 9660 tree is asked for (or the
// disc has no Joliet tree).
bool Scan(const std::string& path, u32 start, bool iso, Scanned& out) {
    if (!Probe(path, start, out)) return false;
    if (iso ? !out.scan->ScanISO() : (!out.scan->ScanJoliet() && !out.scan->ScanISO()))
        return NoDescriptor(path);
    return true;
}

std::string Slashes(std::string p) {
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

// A path as one field of a listing line, '/' between its names: control characters (a newline
// or tab in a name could forge a line or a column) become \xNN.
void AppendListed(std::string& out, const std::string& path) {
    // Most paths need only their separators turned: done in place; a control character (rare)
    // takes the slow way.
    // (Written without branches so that the compiler can take many bytes at once.)
    const std::size_t start = out.size();
    out.append(path);
    auto* p = reinterpret_cast<unsigned char*>(out.data() + start);
    unsigned char control = 0;
    for (std::size_t i = 0, n = path.size(); i < n; ++i) {
        const unsigned char u = p[i];
        control |= static_cast<unsigned char>((u < 0x20) | (u == 0x7F));
        p[i] = u == '\\' ? '/' : u;
    }
    if (!control) return;
    out.resize(start);
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') {
            out.push_back('/');
        } else if (u < 0x20 || u == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out.append(hex, 4);
        } else {
            out.push_back(c);
        }
    }
}

// A file written beside its target and renamed over it when complete; removed when it is not.
class AsideFile {
  public:
    explicit AsideFile(const fs::path& target)
        : target_(target),
          temp_(target.parent_path() / ("." + target.filename().string() + ".isotool-part")) {
        out_.open(temp_, std::ios::binary | std::ios::trunc);
    }
    ~AsideFile() {
        if (committed_) return;
        out_.close();
        std::error_code ec;
        fs::remove(temp_, ec);
    }
    std::ofstream& stream() { return out_; }
    bool commit() {
        out_.close();
        if (!out_) return false;
        std::error_code ec;
        fs::rename(temp_, target_, ec);
        committed_ = !ec;
        return committed_;
    }

  private:
    fs::path target_, temp_;
    std::ofstream out_;
    bool committed_ = false;
};

int Report(const KVRT_Exception& e) {
    Say(stderr, {"isotool: ", e.GetName(), " in ", e.GetRaisedAt(), ": ", e.GetComment(), "\n"});
    return 1;
}

}  // namespace

int List(const std::vector<std::string>& args) {
    Options o = ParseReadOptions(args);
    if (!o.ok || o.positional.size() != 1) {
        Say(stderr, {"usage: isotool list IMG [--start S] [--iso]\n"});
        return 2;
    }
    try {
        // The entries come in the order of the scanned tree's walk, straight from the directory
        // records: the tree itself is not built.
        Scanned s;
        if (!Probe(o.positional[0], o.start, s)) return 1;
        // Lines gather in a block that is written whole.
        std::string block;
        auto print = [&block](const std::string& path, u32 size, u32 location) {
            AppendListed(block, path);
            // "\t<size>\t<location>\n", the numbers in decimal.
            char line[24];
            char* end = line + sizeof line;
            *--end = '\n';
            for (u32 v = location;; v /= 10) {
                *--end = static_cast<char>('0' + v % 10);
                if (v < 10) break;
            }
            *--end = '\t';
            for (u32 v = size;; v /= 10) {
                *--end = static_cast<char>('0' + v % 10);
                if (v < 10) break;
            }
            *--end = '\t';
            block.append(end, line + sizeof line);
            if (block.size() >= (64u << 10)) {
                std::fwrite(block.data(), 1, block.size(), stdout);
                block.clear();
            }
        };
        ISO_ScanDisc& disc = s.scan->Disc();
        if (o.iso ? !disc.ListISO(print) : (!disc.ListJoliet(print) && !disc.ListISO(print))) {
            NoDescriptor(o.positional[0]);
            return 1;
        }
        std::fwrite(block.data(), 1, block.size(), stdout);
    } catch (const KVRT_Exception& e) {
        return Report(e);
    }
    // A listing that did not reach its reader (a full disk, a closed pipe) is a failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        Say(stderr, {"isotool: writing the listing failed\n"});
        return 1;
    }
    return 0;
}

int Extract(const std::vector<std::string>& args) {
    Options o = ParseReadOptions(args);
    if (!o.ok || o.positional.size() != 2) {
        Say(stderr, {"usage: isotool extract IMG OUT [--start S] [--iso]\n"});
        return 2;
    }
    fs::path out = o.positional[1];
    try {
        Scanned s;
        if (!Scan(o.positional[0], o.start, o.iso, s)) return 1;
        fs::create_directories(out);
        std::vector<char> buf(kCopyBlock);
        s.scan->Tree_Reset();
        while (s.scan->Tree_Next()) {
            // The scan refuses names that are empty, "." or "..", or hold a separator, so each
            // path stays inside OUT.
            fs::path target = out / fs::path(Slashes(s.scan->GetItemPath())).relative_path();
            if (s.scan->ItemIsDirectory()) {
                fs::create_directories(target);
                continue;
            }
            if (!s.scan->ItemIsPlainFile()) continue;
            fs::create_directories(target.parent_path());
            // Written aside: a file that cannot be read whole leaves nothing in OUT.
            AsideFile aside(target);
            std::ofstream& f = aside.stream();
            u64 left = s.scan->GetItemSize();
            u32 sector = s.scan->GetItemLocation();
            while (left > 0) {
                u32 sectors = static_cast<u32>(std::min<u64>((left + kSectorSize - 1) / kSectorSize,
                                                             buf.size() / kSectorSize));
                if (s.drive->ReadCd(sector, sectors, buf.data(), 2, 2048, nullptr) != 0) {
                    Say(stderr, {"isotool: cannot read ", s.scan->GetItemPath(), " at sector ",
                                 std::to_string(sector), "\n"});
                    return 1;
                }
                u64 n = std::min<u64>(left, u64(sectors) * kSectorSize);
                f.write(buf.data(), static_cast<std::streamsize>(n));
                left -= n;
                sector += sectors;
            }
            if (!f || !aside.commit()) {
                Say(stderr, {"isotool: cannot write ", target.string(), "\n"});
                return 1;
            }
        }
    } catch (const KVRT_Exception& e) {
        return Report(e);
    } catch (const fs::filesystem_error& e) {
        Say(stderr, {"isotool: ", e.what(), "\n"});
        return 1;
    }
    return 0;
}

// A rehearsal of the data-disc writer's carry-over: the new files, then every plain file of the
// last session that the new session does not hold, at its recorded sectors.
int Append(const std::vector<std::string>& args) {
    Options o = ParseReadOptions(args);
    if (!o.ok || o.positional.size() != 2) {
        Say(stderr, {"usage: isotool append DISC SRC [--start S]\n"});
        return 2;
    }
    const std::string disc = o.positional[0];
    fs::path src = o.positional[1];
    std::error_code ec;
    u64 discSize = fs::file_size(disc, ec);
    if (ec) {
        Say(stderr, {"isotool: cannot open ", disc, "\n"});
        return 1;
    }
    const u32 next = static_cast<u32>((discSize + kSectorSize - 1) / kSectorSize);
    std::vector<Item> items;
    Collect(src, "", items);
    std::unique_ptr<I_CD_SessionMaster> dm(CreateDMObject(nullptr));
    u32 sectors = 0;
    try {
        Scanned s;
        if (!Scan(disc, o.start, false, s)) return 1;
        dm->BeginSession();
        dm->SetSessionParms(next, 0, 3);
        u32 location = 0;
        for (Item& it : items) {
            if (it.dir) {
                dm->add_path(it.discPath.c_str(), &it.date, nullptr);
                continue;
            }
            it.location = location;
            dm->add_path(it.discPath.c_str(), static_cast<u32>(it.size), location, 1, &it.date,
                         nullptr);
            location += static_cast<u32>((it.size + kSectorSize - 1) / kSectorSize);
        }
        s.scan->Tree_Reset();
        while (s.scan->Tree_Next()) {
            if (!s.scan->ItemIsPlainFile()) continue;
            std::string path = s.scan->GetItemPath();
            try {
                dm->GetFile(path.c_str());
                continue;  // the new session holds this path
            } catch (const E_NoSuchPath&) {
            }
            dm->add_path(path.c_str(), s.scan->GetItemSize(), s.scan->GetItemLocation(), 0,
                         s.scan->GetItemDate(), nullptr);
        }
        sectors = dm->LeadingSectors();
    } catch (const KVRT_Exception& e) {
        return Report(e);
    }
    std::vector<char> lead(static_cast<std::size_t>(sectors) * kSectorSize, 0);
    dm->GetLeadingData(0, sectors, lead.data());
    std::ofstream out(disc, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(u64(next) * kSectorSize));
    out.write(lead.data(), static_cast<std::streamsize>(lead.size()));
    std::vector<char> buf(kCopyBlock);
    for (const Item& it : items)
        if (!it.dir && !CopyFile(it, out, buf)) return 1;
    out.close();
    if (!out) {
        Say(stderr, {"isotool: writing ", disc, " failed\n"});
        return 1;
    }
    Say(stdout, {"session at ", std::to_string(next), "\n"});
    return 0;
}

}  // namespace talmo::isotool

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        talmo::isotool::Say(stderr, {"usage: isotool make|list|extract|append ...\n"});
        return 2;
    }
    std::string cmd = args[0];
    args.erase(args.begin());
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(
            "usage: isotool make SRC OUT.iso [--flags N] [--start S] [--volume-id TEXT]\n"
            "       isotool list IMG [--start S] [--iso]\n"
            "       isotool extract IMG OUT [--start S] [--iso]\n"
            "       isotool append DISC SRC [--start S]\n",
            stdout);
        return 0;
    }
    if (cmd == "make") return talmo::isotool::Make(args);
    if (cmd == "list") return talmo::isotool::List(args);
    if (cmd == "extract") return talmo::isotool::Extract(args);
    if (cmd == "append") return talmo::isotool::Append(args);
    talmo::isotool::Say(stderr, {"isotool: unknown command ", cmd, "\n"});
    return 2;
}
