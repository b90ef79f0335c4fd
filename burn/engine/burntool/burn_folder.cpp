// burntool burn FOLDER: the folder's files written as a new data session by the data-disc writer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tool_session.h"
#include "yellow_book_wizard.h"

namespace burntool {

namespace {

namespace fs = std::filesystem;
using talmo::burn::I_YellowBookWizard;
using talmo::burn::YellowBwTable;

struct File {
    std::string source;  // drive-letter form
    std::string discPath;
};

// Files in pre-order, names in byte order; what the disc cannot hold is skipped with a message.
bool Collect(const fs::path& dir, const std::string& discDir, std::vector<File>& out) {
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
        if (name.find('\\') != std::string::npos)
            skip = "its name holds '\\'";
        else if (e.is_symlink(ec))
            skip = "symbolic link";
        else if (e.is_directory(ec)) {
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
        f.discPath = discDir + "/" + name;
        out.push_back(f);
    }
    return true;
}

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

}  // namespace

int BurnFolder(const Options& common, const std::string& folder, int speed, bool test,
               bool burnproof) {
    std::vector<File> files;
    if (!Collect(folder, "", files)) return 1;
    Session s(common);
    if (!s.ok(common.drive)) return 1;
    auto* table = static_cast<YellowBwTable*>(DLL_LL_GetLibObject("YELLOWBW"));
    if (!table) return 1;
    I_YellowBookWizard* w = table->Create();
    w->setDevice(s.drive_);
    int status = 0;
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
            if (p / 10 != shown / 10) {
                std::printf("%d%%\n", p);
                std::fflush(stdout);
                shown = p;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        int state = w->getState();
        if (state != 0) {
            const char* error = s.base_->GetError(s.drive_, nullptr);
            std::fprintf(stderr, "burntool: %s%s%s\n", StateWords(state), error ? ": " : "",
                         error ? error : "");
            status = 1;
        } else {
            std::printf("%zu files %s%s\n", files.size(), StateWords(state),
                        test ? " (test write: nothing was stored, the session is open)" : "");
        }
    }
    table->Destroy(w);
    DLL_LL_ReleaseObject(table);
    return status;
}

}  // namespace burntool
