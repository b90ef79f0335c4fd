// burntool burn FOLDER: the folder's files written as a new data session by the data-disc writer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fstream>
#include <map>
#include <memory>

#include "Errors.h"
#include "Reader.h"
#include "SessionMaster.h"
#include "tool_session.h"
#include "yellow_book_wizard.h"

namespace burntool {

namespace {

namespace fs = std::filesystem;
using talmo::burn::I_YellowBookWizard;
using talmo::burn::YellowBwTable;

// Turns a folder into a new data session on the disc. BurnFolder gathers a flat list of files with
// Collect, lets JolietPaths fill in the name each will carry on the disc, then hands source and
// disc paths to the wizard and polls it until it finishes. The list keeps its order and is shared
// by all steps: adding, counting and verifying. VerifyFolder looks files up by jolietPath, so
// JolietPaths must run before it. The session is opened only after the folder was read, so an
// unreadable folder fails before the drive is touched.
struct File {
    std::string source;  // drive-letter form
    std::string discPath;
    fs::path native;
    std::u16string jolietPath;  // as the disc's Joliet tree lists it
};

// Files in pre-order, names in byte order; what the disc cannot hold is skipped with a message.
bool Collect(const fs::path& dir, const std::string& discDir, std::vector<File>& out) {
    // Entries are gathered before being handled because directory iteration has no defined order;
    // the sort makes the list the same on every run.
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        entries.push_back(e);
    if (ec) {
        std::fprintf(stderr, "burntool: cannot read %s: %s\n", dir.c_str(), ec.message().c_str());
        return false;
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename().string() < b.path().filename().string();
    });
    for (const auto& e : entries) {
        std::string name = e.path().filename().string();
        const char* skip = nullptr;
        // A backslash is refused because SlashPath treats it as a separator, so such a name would
        // come back as two path parts.
        if (name.find('\\') != std::string::npos)
            skip = "its name holds '\\'";
        else if (e.is_symlink(ec))
            skip = "symbolic link";
        else if (e.is_directory(ec)) {
            // The recursion happens in place, so a directory's files land where its name sorts.
            // Only files are stored, so an empty directory leaves no entry. A failure below stops
            // the whole collection.
            if (!Collect(e.path(), discDir + "/" + name, out)) return false;
            continue;
        } else if (!e.is_regular_file(ec))
            skip = "not a regular file";
        if (skip) {
            std::fprintf(stderr, "burntool: skipping %s: %s\n", e.path().c_str(), skip);
            continue;
        }
        File f;
        if (!ToEnginePath(e.path().string(), f.source)) return false;
        // The top call passes an empty discDir, so disc paths start with a slash: "/a.txt", then
        // "/docs/b.txt" one level down.
        f.discPath = discDir + "/" + name;
        f.native = e.path();
        out.push_back(f);
    }
    return true;
}

// The paths the session's Joliet tree gives the files, from the same tree the writer builds: a
// name cut to 64 characters (its extension kept), numbered or with a character Joliet forbids
// is said, and verified under that name.
void JolietPaths(std::vector<File>& files) {
    // This tree serves only to learn names and is dropped on return, so the entries taken from it
    // must not be kept beyond this function.
    std::unique_ptr<talmo::iso::I_CD_SessionMaster> master(talmo::iso::CreateDMObject(nullptr));
    try {
        master->BeginSession();
        master->SetSessionParms(0, 0, 3);
        const talmo::iso::SystemTime date{};
        std::vector<talmo::iso::I_File*> entries;
        std::uint32_t location = 0;
        for (const auto& f : files) {
            std::error_code ec;
            auto size = static_cast<std::uint32_t>(fs::file_size(f.native, ec));
            entries.push_back(master->add_path(talmo::toUtf16(f.discPath).c_str(), size, location,
                                               1, &date, nullptr));
            // Sizes round up to whole sectors: 1 byte takes 1, 2048 bytes take 1, 2049 take 2, and
            // an empty file takes none.
            location += (size + 2047) / 2048;
        }
        master->LeadingSectors();
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::u16string path;
            // The path is built from the leaf upwards, each parent put in front: "/b.txt", then
            // "/docs/b.txt". The root has no parent, which ends the walk and keeps it out of the
            // path.
            for (const talmo::iso::I_File* e = entries[i]; e && e->GetParent(); e = e->GetParent())
                path = u"/" + talmo::iso::JolietNameOf(e) + path;
            files[i].jolietPath = path;
            const std::u16string own = talmo::toUtf16(files[i].discPath);
            // Names that came through unchanged need no message; jolietPath is already set by
            // then.
            if (path == own) continue;
            bool cut = false;
            // Measures each part between slashes, to tell a shortened name from one changed for
            // another reason. For "/docs/x" next takes 0, 5 and 7, giving lengths 0, 4 and 1; the
            // min replaces npos after the last slash and so ends the loop.
            for (std::size_t at = 0, next; at < own.size(); at = next + 1) {
                next = std::min(own.find(u'/', at), own.size());
                cut |= next - at > talmo::iso::ISO9660_Joliet::kMaxUnits;
            }
            std::fprintf(stderr, "burntool: %s in the Joliet tree%s: %s -> %s\n",
                         cut ? "shortened" : "renamed", cut ? " (64 characters at most)" : "",
                         files[i].discPath.c_str(), talmo::toUtf8(path).c_str());
        }
    } catch (const talmo::iso::KVRT_Exception&) {
        // The writer builds the same tree and says what fails.
        for (auto& f : files)
            f.jolietPath = talmo::toUtf16(f.discPath);
    }
}

// Words for the wizard's final state, where 0 is success and is used in the closing line as well.
// A state without a case, such as 6, gives "unknown state".
const char* StateWords(int state) {
    switch (state) {
        case 0:
            return "written";
        case 1:
            return "the drive cannot write CD-R";
        case 2:
            return "no writable track or no free space";
        case 3:
            return "a source file could not be read or changed";
        case 4:
            return "the session does not fit in the free space";
        case 5:
            return "write error";
        case 7:
            return "the image or the track could not be started";
        case 8:
            return "cancelled";
        default:
            return "unknown state";
    }
}

// Brings both sides of the lookup in VerifyFolder to one form: "docs\b.txt" and "/docs/b.txt" both
// become "/docs/b.txt". An empty path becomes "/". The argument is a copy, so the caller's string
// stays as it was.
std::u16string SlashPath(std::u16string p) {
    for (auto& c : p)
        if (c == u'\\') c = u'/';
    if (p.empty() || p[0] != u'/') p.insert(p.begin(), u'/');
    return p;
}

// The new session read back with the image library's disc scanner through the drive object, and
// every file compared with its source.
bool VerifyFolder(Session& s, const std::vector<File>& files) {
    struct Where {
        std::uint32_t location, size;
    };
    std::map<std::u16string, Where> onDisc;
    // Starts as null so that the delete in the handler is harmless when creating the scanner is
    // what throws.
    talmo::iso::I_ISO_ScanDisc_Flat* scan = nullptr;
    try {
        scan = talmo::iso::CreateScanDiscFlat();
        scan->InitDisc(s.drive_);
        // ISO is scanned only when the Joliet scan does not return 2; the two scans report success
        // with different values.
        if (scan->ScanJoliet() != 2 && scan->ScanISO() != 1) {
            std::fprintf(stderr, "burntool: verify: no file system on the disc\n");
            delete scan;
            return false;
        }
        scan->Tree_Reset();
        while (scan->Tree_Next())
            if (scan->ItemIsPlainFile())
                onDisc[SlashPath(scan->GetItemWidePath())] = {scan->GetItemLocation(),
                                                              scan->GetItemSize()};
    } catch (const talmo::iso::KVRT_Exception& e) {
        std::fprintf(stderr, "burntool: verify: %s\n", e.GetComment());
        delete scan;
        return false;
    }
    delete scan;
    std::vector<char> want(32 * 2048), got(32 * 2048);
    for (const auto& f : files) {
        auto it = onDisc.find(SlashPath(f.jolietPath));
        std::error_code ec;
        auto size = fs::file_size(f.native, ec);
        // The source is measured again here, so a file that changed size since the burn is
        // reported as well. An empty file passes on its size alone, as the loop below does not
        // run.
        if (it == onDisc.end() || ec || it->second.size != size) {
            std::fprintf(stderr, "burntool: verify: %s is missing or of another size\n",
                         f.discPath.c_str());
            return false;
        }
        std::ifstream in(f.native, std::ios::binary);
        // A file of 70000 bytes takes two passes: 65536 bytes as 32 sectors at its location, then
        // 4464 bytes as 3 sectors at location + 32. Only the file's own bytes are compared, not
        // the filling of its last sector.
        for (std::uint64_t done = 0; done < size;) {
            auto bytes = std::min<std::uint64_t>(want.size(), size - done);
            auto sectors = static_cast<std::uint32_t>((bytes + 2047) / 2048);
            in.read(want.data(), static_cast<std::streamsize>(bytes));
            if (s.base_->ReadCd(s.drive_,
                                it->second.location + static_cast<std::uint32_t>(done / 2048),
                                sectors, got.data(), 2, 2048) != 0 ||
                std::memcmp(want.data(), got.data(), bytes) != 0) {
                std::fprintf(stderr, "burntool: verify: %s differs from its source\n",
                             f.discPath.c_str());
                return false;
            }
            done += bytes;
        }
    }
    return true;
}

}  // namespace

int BurnFolder(const Options& common, const std::string& folder, int speed, bool test,
               bool burnproof, bool verify) {
    std::vector<File> files;
    if (!Collect(folder, "", files)) return 1;
    JolietPaths(files);
    Session s(common);
    if (!s.ok(common.drive) || !DiscTakesMore(s)) return 1;
    auto* table = static_cast<YellowBwTable*>(DLL_LL_GetLibObject("YELLOWBW"));
    if (!table) return 1;
    I_YellowBookWizard* w = table->Create();
    w->setDevice(s.drive_);
    // The disc is named after the folder, as the user sees it.
    fs::path named = fs::absolute(folder).lexically_normal();
    // A trailing slash or "." leaves an empty last part after normalizing: "/home/pics/" has no
    // filename, but its parent path "/home/pics" gives "pics".
    if (named.filename().empty()) named = named.parent_path();
    w->setVolumeName(named.filename().string().c_str());
    int status = 0;
    // The loop goes on after a failure so that each file that cannot be added is named; one
    // failure is enough to keep the write from starting.
    for (const auto& f : files)
        if (!w->addFile(f.source.c_str(), f.discPath.c_str())) {
            std::fprintf(stderr, "burntool: cannot add %s\n", f.discPath.c_str());
            status = 1;
        }
    if (status == 0) {
        if (w->checkDisc()) std::printf("carrying over the files of the last session\n");
        w->start(speed ? speed : 0x800, test ? 1 : 0, burnproof ? 1 : 0);
        int shown = -1;
        while (!w->isFinished()) {
            int p = w->getProgress();
            // Prints only when the tens change: after 14 was shown, 19 stays silent and 20 is
            // printed.
            if (p / 10 != shown / 10) {
                std::printf("%d%%\n", p);
                std::fflush(stdout);
                shown = p;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // Read only after isFinished, as the state decides between the error text, the verify pass
        // and the closing line.
        int state = w->getState();
        if (state != 0) {
            const char* error = s.base_->GetError(s.drive_, nullptr);
            std::fprintf(stderr, "burntool: %s%s%s\n", StateWords(state), error ? ": " : "",
                         error ? error : "");
            status = 1;
        } else if (verify && !test && !VerifyFolder(s, files)) {
            status = 1;
        } else {
            std::printf("%zu files %s%s%s\n", files.size(), StateWords(state),
                        test ? " (test write: nothing was stored, the session is open)" : "",
                        verify && !test ? ", verified" : "");
        }
    }
    // Reached on success and failure alike once the wizard exists. The wizard goes back to the
    // table that made it before the table itself is released.
    table->Destroy(w);
    DLL_LL_ReleaseObject(table);
    return status;
}

}  // namespace burntool
