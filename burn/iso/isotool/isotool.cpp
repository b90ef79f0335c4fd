// isotool: builds and reads ISO 9660/Joliet images through the library alone, the way the
// data-disc writer does. A test and diagnostic tool.
//
//   isotool make SRC OUT.iso [--flags N] [--start S] [--volume-id TEXT]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "SessionMaster.h"
#include "isotool.h"

namespace fs = std::filesystem;
using namespace talmo::iso;

namespace talmo::isotool {

namespace {

constexpr std::size_t kCopyBlock = 4 << 20;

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
    std::string discPath;  // "/a/b.txt"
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
        std::cerr << "isotool: cannot read " << dir << ": " << ec.message() << "\n";
        return;
    }
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) {
        return a.path().filename().string() < b.path().filename().string();
    });
    for (auto& e : entries) {
        std::string name = e.path().filename().string();
        std::string disc = discDir + "/" + name;
        if (name.find('\\') != std::string::npos) {
            std::cerr << "isotool: skipping " << e.path().string() << ": its name holds '\\'\n";
            continue;
        }
        if (e.is_symlink(ec)) {
            std::cerr << "isotool: skipping " << e.path().string() << ": symbolic link\n";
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
            std::cerr << "isotool: skipping " << e.path().string() << ": not a regular file\n";
            continue;
        }
        u64 size = e.file_size(ec);
        if (ec) {
            std::cerr << "isotool: skipping " << e.path().string() << ": " << ec.message() << "\n";
            continue;
        }
        if (size >= (u64(1) << 32)) {
            std::cerr << "isotool: skipping " << e.path().string() << ": 4 GiB or larger\n";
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
        std::cerr << "isotool: cannot open " << it.source.string() << "\n";
        return false;
    }
    u64 left = it.size;
    while (left > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<u64>(left, buf.size()));
        in.read(buf.data(), static_cast<std::streamsize>(n));
        if (static_cast<std::size_t>(in.gcount()) != n) {
            std::cerr << "isotool: " << it.source.string() << " changed size since it was added\n";
            return false;
        }
        out.write(buf.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    if (in.peek() != std::char_traits<char>::eof()) {
        std::cerr << "isotool: " << it.source.string() << " changed size since it was added\n";
        return false;
    }
    u64 pad = (kSectorSize - it.size % kSectorSize) % kSectorSize;
    static const char zeros[kSectorSize] = {};
    out.write(zeros, static_cast<std::streamsize>(pad));
    return true;
}

}  // namespace

int Make(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        std::cerr << "usage: isotool make SRC OUT.iso [--flags N] [--start S] [--volume-id TEXT]\n";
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
            std::cerr << "isotool: unknown or incomplete option " << args[i] << "\n";
            return 2;
        }
    }
    std::error_code ec;
    if (!fs::is_directory(src, ec)) {
        std::cerr << "isotool: " << src.string() << " is not a folder\n";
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
                dm->add_path(it.discPath.c_str(), &it.date, nullptr);
                continue;
            }
            it.location = location;
            dm->add_path(it.discPath.c_str(), static_cast<u32>(it.size), location, 1, &it.date,
                         nullptr);
            location += static_cast<u32>((it.size + kSectorSize - 1) / kSectorSize);
        }
        sectors = dm->LeadingSectors();
    } catch (const KVRT_Exception& e) {
        std::cerr << "isotool: " << e.GetName() << " in " << e.GetRaisedAt() << ": "
                  << e.GetComment() << "\n";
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
        std::cerr << "isotool: cannot create " << outPath.string() << "\n";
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
        std::cerr << "isotool: writing " << outPath.string() << " failed\n";
        return 1;
    }
    return 0;
}

}  // namespace talmo::isotool

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << "usage: isotool make|list|extract|append ...\n";
        return 2;
    }
    std::string cmd = args[0];
    args.erase(args.begin());
    if (cmd == "make") return talmo::isotool::Make(args);
    return talmo::isotool::Dispatch(cmd, args);
}
