// DiskMender: the disk recovery server.
#include "disk_mender.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/registry_utils.h"
#include "common/worker_thread.h"
#include "firmware_image.h"
#include "safe_copy.h"
#include "win/file.h"
#include "win/module.h"
#include "win/window.h"

namespace talmo::devices {

namespace {

constexpr std::u16string_view kScript =
    uR"(HKCR
{
    DiskMender.PCDiskMender6_CE001.1 = s 'PCDiskMender6_CE001 Class'
    {
        CLSID = s '{1C3B538B-4446-4682-8F04-6E88D6EF80DE}'
    }
    DiskMender.PCDiskMender6_CE001 = s 'PCDiskMender6_CE001 Class'
    {
        CLSID = s '{1C3B538B-4446-4682-8F04-6E88D6EF80DE}'
        CurVer = s 'DiskMender.PCDiskMender6_CE001.1'
    }
    NoRemove CLSID
    {
        ForceRemove {1C3B538B-4446-4682-8F04-6E88D6EF80DE} = s 'PCDiskMender6_CE001 Class'
        {
            ProgID = s 'DiskMender.PCDiskMender6_CE001.1'
            VersionIndependentProgID = s 'DiskMender.PCDiskMender6_CE001'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            TypeLib = s '{9DBE6D9C-B5B1-4D02-A836-480498EDDDFE}'
        }
    }
})";

constexpr const char16_t* kWindowName = u"PCDiskMender6";
constexpr const char16_t* kWindowClass = u"PCDiskMender6Class";
// How long release waits for a running recovery before leaving it to end on its own.
constexpr DWORD kReleaseWaitMs = 5000;

std::mutex g_classMutex;
int g_windows = 0;

// What a recovery uses, shared by the object and the thread that runs it: the thread may outlive
// the object (release waits a bounded time), so it never reaches the object itself.
struct Recovery {
    std::u16string root;
    std::u16string node;
    std::atomic<bool> stop{false};
    std::mutex windowMutex;
    HWND window = nullptr;  // null once the object is going: a late message goes nowhere

    void post(UINT message) {
        std::lock_guard lock(windowMutex);
        if (window) PostMessageW(window, message, 0, 0);
    }
};

bool canRead(const std::u16string& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

// Creates every missing level of `folder` (a path ending in a backslash, or a folder path), from
// the drive down; the levels it creates get the hidden attribute when asked. A level that exists
// or cannot be created is passed over.
void createLevels(const std::u16string& folder, bool hidden) {
    for (std::size_t pos = folder.find(u'\\', 3);; pos = folder.find(u'\\', pos + 1)) {
        const std::u16string level = folder.substr(0, pos);
        if (level.size() > 3 && GetFileAttributesW(level.c_str()) == INVALID_FILE_ATTRIBUTES &&
            CreateDirectoryW(level.c_str(), nullptr) && hidden)
            SetFileAttributesW(level.c_str(), FILE_ATTRIBUTE_HIDDEN);
        if (pos == std::u16string::npos) break;
    }
}

// The folder part of a file path, with its last backslash.
std::u16string folderOf(const std::u16string& path) {
    const std::size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

std::vector<std::u16string> pieces(const std::u16string& list) {
    std::vector<std::u16string> out;
    for (std::size_t pos = 0; pos <= list.size();) {
        std::size_t end = list.find(u';', pos);
        if (end == std::u16string::npos) end = list.size();
        if (end > pos) out.push_back(list.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// The folder of the host program, with its last backslash.
std::u16string programFolder() {
    char16_t path[1024] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, 1024);
    if (n == 0 || n >= 1024) return {};
    return folderOf(std::u16string(path, n));
}

// Steps 2 and 3: a file the player needs, restored from its copy on the computer. A copy that
// `usable` refuses counts as missing: the player is better without a file than with a bad one.
void restoreFile(Recovery& job, const std::u16string& target, const std::u16string& source,
                 const std::function<bool(const std::u16string&)>& usable = {}) {
    if (canRead(target)) return;
    createLevels(folderOf(target), true);
    if (source.empty() || !canRead(source)) {
        job.post(UWM_RECOVERY_FIRMWARE_IMAGE_NOT_FOUND);
        return;
    }
    if (usable && !usable(source)) {
        OutputDebugStringW((u"DiskMender: the copy " + source + u" is damaged; " + target +
                            u" is not restored from it")
                               .c_str());
        job.post(UWM_RECOVERY_FIRMWARE_IMAGE_NOT_FOUND);
        return;
    }
    if (copyFileReplacing(source, target))
        SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_SYSTEM);
}

void runRecovery(Recovery& job) {
    const std::u16string& root = job.root;
    // Every path is the root joined with a configured text: only a drive root will do.
    if (root.size() < 3 || root[1] != u':' || root.back() != u'\\') return;
    PCRegistryUtils settings;
    const std::u16string node = job.node.empty() ? u"Dev0" : job.node;
    std::u16string value;

    // 1. The folder tree.
    using Getter = bool (PCRegistryUtils::*)(std::u16string_view, std::u16string&);
    static constexpr Getter kFolders[] = {
        &PCRegistryUtils::getSystemFolder,        &PCRegistryUtils::getMusicFolder,
        &PCRegistryUtils::getPhotosFolder,        &PCRegistryUtils::getPlaylistFolder,
        &PCRegistryUtils::getTextFolder,          &PCRegistryUtils::getAudibleFolder,
        &PCRegistryUtils::getActivationRecFolder, &PCRegistryUtils::getVoiceRecFolder,
        &PCRegistryUtils::getTunerRecFolder,      &PCRegistryUtils::getLineInRecFolder};
    for (Getter get : kFolders) {
        if (job.stop) return;
        if ((settings.*get)(node, value) && !value.empty())
            createLevels(root + value, get == &PCRegistryUtils::getSystemFolder);
    }

    // 2. The firmware image.
    if (job.stop) return;
    if (settings.getFirmwareImagePath(node, value) && !value.empty()) {
        std::u16string source;
        settings.getFirmwareImageSource(source);
        DWORD offset = 0;
        settings.getFirmwareOffset(node, offset);
        // Checked as a firmware update checks an image, CRC included whatever the switch says.
        restoreFile(job, root + value, source, [offset](const std::u16string& copy) {
            return firmwareImageRestorable(copy, offset);
        });
    }

    // 3. The font, from the host program's Firmware folder.
    if (job.stop) return;
    if (settings.getFontPath(node, value) && !value.empty()) {
        std::u16string name;
        const std::u16string folder = programFolder();
        const std::u16string source =
            settings.getFontFilePath(name) && !name.empty() && !folder.empty()
                ? folder + u"Firmware\\" + name
                : std::u16string();
        restoreFile(job, root + value, source);
    }

    // 4. The regional files, paired by position; pieces without a partner count as missing.
    if (job.stop) return;
    std::u16string targetList, sourceList, appDir;
    if (settings.getRegionalFilePaths(targetList) && !targetList.empty()) {
        settings.getRegionalFiles(sourceList);
        settings.getAppDir(appDir);
        const std::vector<std::u16string> targets = pieces(targetList);
        const std::vector<std::u16string> sources = pieces(sourceList);
        bool allThere = !targets.empty();
        for (const auto& t : targets)
            allThere = allThere && canRead(root + t);
        if (!allThere) {
            if (!targets.empty()) createLevels(folderOf(root + targets.front()), true);
            const std::size_t pairs = std::min(targets.size(), sources.size());
            std::size_t missing = std::max(targets.size(), sources.size()) - pairs;
            for (std::size_t i = 0; i < pairs && !job.stop; ++i) {
                const std::u16string source = appDir + sources[i];
                if (!canRead(source) || !copyFileReplacing(source, root + targets[i])) ++missing;
            }
            if (job.stop) return;
            if (missing > 0) job.post(UWM_RECOVERY_REGIONAL_FILE_NOT_FOUND);
        }
    }

    // 5. The database: only its folder; the device manager makes the database.
    if (job.stop) return;
    std::u16string dbFolder, dbName;
    if (settings.getDBFolder(node, dbFolder) && settings.getDBName(node, dbName) &&
        !canRead(root + dbFolder + dbName + u".dat")) {
        createLevels(folderOf(root + dbFolder + dbName + u".dat"), true);
        job.post(UWM_RECOVERY_DATABASE_FILE_NOT_FOUND);
    }
}

// The thread routine of an asynchronous recovery: the job and a lock on this module are its own.
struct AsyncRun {
    std::shared_ptr<Recovery> job;
};

void recoveryThread(void* argument) {
    std::unique_ptr<AsyncRun> run(static_cast<AsyncRun*>(argument));
    runRecovery(*run->job);
    run.reset();
    com::detail::unlockModule(com::detail::g_thisModule);
}

// Workers a released object left running; each is freed (its destructor waits) once it ended.
std::mutex g_orphanMutex;
std::vector<std::unique_ptr<PCWorkerThread>>& orphans() {
    static auto* list = new std::vector<std::unique_ptr<PCWorkerThread>>;
    return *list;
}
void reapOrphans() {
    std::lock_guard lock(g_orphanMutex);
    std::erase_if(orphans(), [](const std::unique_ptr<PCWorkerThread>& w) {
        return w->wait(0) != PCWT_TIMEOUT;
    });
}

}  // namespace

class CPCDiskMender : public com::ObjectRoot<CPCDiskMender>,
                      public com::CoClass<CPCDiskMender, CLSID_PCDiskMender6_CE001>,
                      public com::DispatchImpl<IPCDiskMender6_CE001>,
                      public com::ConnectionPointContainerImpl {
  public:
    using Interfaces =
        com::Interfaces<IPCDiskMender6_CE001, com::As<IDispatch, IPCDiskMender6_CE001>,
                        IConnectionPointContainer>;
    static constexpr const char16_t* progId = u"DiskMender.PCDiskMender6_CE001.1";
    static constexpr std::u16string_view registryScript = kScript;

    HRESULT FinalConstruct() {
        reapOrphans();
        createWindow();
        return S_OK;
    }

    void FinalRelease() {
        // Running recoveries are asked to stop between two steps or copies and waited for a
        // bounded time; one still running keeps what it uses and ends on its own.
        for (const auto& job : jobs_)
            job->stop = true;
        for (auto& worker : workers_) {
            if (worker->wait(kReleaseWaitMs) == PCWT_TIMEOUT) {
                std::lock_guard lock(g_orphanMutex);
                orphans().push_back(std::move(worker));
            }
        }
        workers_.clear();
        for (const auto& job : jobs_) {
            std::lock_guard lock(job->windowMutex);
            job->window = nullptr;
        }
        jobs_.clear();
        destroyWindow();
    }

    HRESULT recoverMBX(BSTR bstrDriveLetter, LONG Async) override {
        return com::comBoundary([&]() -> HRESULT {
            auto job = std::make_shared<Recovery>();
            job->root.assign(bstrDriveLetter ? bstrDriveLetter : u"",
                             SysStringLen(bstrDriveLetter));
            job->node = node_;
            job->window = window_;
            if (!Async) {
                runRecovery(*job);
                return S_OK;
            }
            std::erase_if(workers_, [](const std::unique_ptr<PCWorkerThread>& w) {
                return w->wait(0) != PCWT_TIMEOUT;
            });
            auto worker = std::make_unique<PCWorkerThread>();
            com::detail::lockModule(com::detail::g_thisModule);
            auto* run = new AsyncRun{job};
            if (worker->create(&recoveryThread, run, FALSE) != PCWT_OK) {
                delete run;
                com::detail::unlockModule(com::detail::g_thisModule);
                return S_OK;  // the outcome is only ever told by the events
            }
            std::erase_if(jobs_,
                          [](const std::shared_ptr<Recovery>& j) { return j.use_count() == 1; });
            jobs_.push_back(job);
            workers_.push_back(std::move(worker));
            return S_OK;
        });
    }

    HRESULT setDeviceNodeID(BSTR deviceNode) override {
        node_.assign(deviceNode ? deviceNode : u"", SysStringLen(deviceNode));
        return S_OK;
    }

    com::ConnectionPoint events{*this, DIID__IPCDiskMenderEvents6_CE001};

  private:
    static LRESULT windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<CPCDiskMender*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
        switch (msg) {
            case UWM_RECOVERY_DONE:
                self->events.fire(DISPID_onRecoveryDone);
                return 0;
            case UWM_RECOVERY_FIRMWARE_IMAGE_NOT_FOUND:
                self->events.fire(DISPID_onFMImageNotFound);
                return 0;
            case UWM_RECOVERY_REGIONAL_FILE_NOT_FOUND:
                self->events.fire(DISPID_onRegionalFileNotFound);
                return 0;
            case UWM_RECOVERY_DATABASE_FILE_NOT_FOUND:
                self->events.fire(DISPID_onPBDatabaseFileNotFound);
                return 0;
            default:
                return DefWindowProcW(hwnd, msg, wParam, lParam);
        }
    }

    void createWindow() {
        std::lock_guard lock(g_classMutex);
        if (g_windows == 0) {
            WNDCLASSW wc{};
            wc.lpfnWndProc = &CPCDiskMender::windowProc;
            wc.lpszClassName = kWindowClass;
            RegisterClassW(&wc);
        }
        window_ = CreateWindowExW(0, kWindowClass, kWindowName, WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, nullptr, nullptr);
        if (!window_) return;
        ++g_windows;
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }

    void destroyWindow() {
        if (!window_) return;
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        if (IsWindow(window_)) DestroyWindow(window_);
        window_ = nullptr;
        std::lock_guard lock(g_classMutex);
        if (--g_windows == 0) UnregisterClassW(kWindowClass, nullptr);
    }

    HWND window_ = nullptr;
    std::u16string node_;
    std::vector<std::shared_ptr<Recovery>> jobs_;
    std::vector<std::unique_ptr<PCWorkerThread>> workers_;
};

}  // namespace talmo::devices

TALMO_COM_MODULE(talmo::com::classEntry<talmo::devices::CPCDiskMender>())
