// The removal of the temporaries that copies cut short left on a drive player.
#include "copy_temporaries.h"

#include <algorithm>
#include <utility>

#include "common/copy_temporary.h"
#include "id_texts.h"
#include "win/file.h"

namespace devicelink {

namespace {

struct Walk {
    const std::u16string& root;
    std::uint64_t device = 0;  // the volume of the player's root
    const std::atomic<bool>& stop;
    std::vector<std::u16string>& removed;
};

// Whether the folder is on the player's volume: a volume mounted inside the player is not.
bool onPlayerVolume(const std::u16string& folder, const Walk& w) {
    talmo::fs::FileIdentity id;
    return talmo::fs::fileIdentity(folder, id) && id.device == w.device;
}

void removeBelow(const std::u16string& folder, int depth, Walk& w) {
    // The bound keeps a pathological tree in check.
    if (depth > 32 || w.stop.load()) return;
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileW((folder + u"\\*.*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return;
    std::vector<std::u16string> folders;
    do {
        const std::u16string name = found.cFileName;
        if (name == u"." || name == u"..") continue;
        // A link leads off the player (or back into it): whatever it names is not ours.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        const std::u16string path = folder + u"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            folders.push_back(path);
        } else if (IsCopyTemporaryName(name) && talmo::fs::staysInside(path, w.root)) {
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (DeleteFileW(path.c_str())) w.removed.push_back(path);
        }
    } while (!w.stop.load() && FindNextFileW(h, &found));
    FindClose(h);
    for (const std::u16string& sub : folders)
        if (onPlayerVolume(sub, w)) removeBelow(sub, depth + 1, w);
}

// The folder named with its own parts only: no link on the way from the root to it.
bool reachedWithoutLinks(const std::u16string& root, const std::u16string& folder) {
    std::size_t at = root.size();
    while (at < folder.size()) {
        std::size_t end = folder.find(u'\\', at);
        if (end == std::u16string::npos) end = folder.size();
        WIN32_FIND_DATAW found{};
        HANDLE h = FindFirstFileW(folder.substr(0, end).c_str(), &found);
        if (h == INVALID_HANDLE_VALUE) return false;
        FindClose(h);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

std::vector<std::u16string> RemoveCopyTemporaries(const std::u16string& root,
                                                  const std::vector<std::u16string>& folders,
                                                  const std::atomic<bool>& stop,
                                                  DWORD* forceError) {
    std::vector<std::u16string> removed;
    if (forceError) *forceError = 0;
    talmo::fs::FileIdentity top;
    if (root.size() != 3 || !talmo::fs::fileIdentity(root, top)) return removed;
    Walk w{root, top.device, stop, removed};
    // All the sweep's removals go with one forced write of the player's volume.
    talmo::fs::DeletionBatch together;
    for (const std::u16string& folder : folders) {
        if (folder.size() <= root.size() || !devicelink::LiesBelow(folder, root) ||
            !reachedWithoutLinks(root, folder) || !onPlayerVolume(folder, w))
            continue;
        removeBelow(folder, 0, w);
    }
    if (!together.Flush() && forceError) *forceError = GetLastError() ? GetLastError() : 1;
    return removed;
}

CTemporariesSweep::CTemporariesSweep(std::u16string root, std::vector<std::u16string> folders,
                                     std::function<void(const std::atomic<bool>&)> before,
                                     std::function<void()> done)
    : m_stop(std::make_shared<std::atomic<bool>>(false)), m_shared(std::make_shared<Shared>()) {
    m_worker = std::thread([root = std::move(root), folders = std::move(folders),
                            before = std::move(before), done = std::move(done), stop = m_stop,
                            shared = m_shared] {
        if (before) before(*stop);
        DWORD forceError = 0;
        std::vector<std::u16string> removed =
            RemoveCopyTemporaries(root, folders, *stop, &forceError);
        {
            std::lock_guard lock(shared->mutex);
            shared->removed.insert(shared->removed.end(), removed.begin(), removed.end());
            shared->forceError = forceError;
        }
        if (done) done();
    });
}

CTemporariesSweep::~CTemporariesSweep() {
    RequestStop();
    Wait();
}

void CTemporariesSweep::Wait() {
    if (m_worker.joinable()) m_worker.join();
}

std::vector<std::u16string> CTemporariesSweep::TakeRemoved() {
    std::lock_guard lock(m_shared->mutex);
    return std::exchange(m_shared->removed, {});
}

DWORD CTemporariesSweep::TakeForceError() {
    std::lock_guard lock(m_shared->mutex);
    return std::exchange(m_shared->forceError, 0);
}

}  // namespace devicelink
