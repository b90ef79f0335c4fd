// LoadLibraryW and friends over dlopen, limited to the installation.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "internal.h"
#include "win/module.h"
#include "win/path.h"
#include "win/utf.h"
#include "win/window.h"

namespace talmo::fs {

namespace {

std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

std::string programPath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// Opens and closes of libraries, with the look at what a close unloaded: a load in between
// could otherwise find the unloaded library's window classes still registered, and a look-up's
// close of its own could be the one that unloads. Recursive: a library's constructors and
// destructors may load and free others. Never destroyed: modules are freed from other objects'
// static destructors too.
std::recursive_mutex& loaderLock() {
    static auto* m = new std::recursive_mutex;
    return *m;
}

bool hasSuffixNoCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           talmo::equalNoCaseAscii(s.substr(s.size() - suffix.size()), suffix);
}

// Windows module names -> the file name of the shared library.
std::string libraryFileName(std::string name) {
    for (std::string_view ext : {".dll", ".ocx", ".drv", ".ax"}) {
        if (hasSuffixNoCase(name, ext)) {
            name.erase(name.size() - ext.size());
            name.append(".so");
            return name;
        }
    }
    if (hasSuffixNoCase(name, ".so")) return name;
    if (name.find('.') == std::string::npos) {
        name.append(".so");
        return name;
    }
    if (!name.empty() && name.back() == '.') name.pop_back();  // "name." means no extension
    return name;
}

}  // namespace

std::string installRoot() {
    if (const char* home = std::getenv("TALMO_HOME"); home && *home) {
        std::string r = realPath(home);
        return r.empty() ? std::string(home) : r;
    }
    // Only a program that stands in an installation's bin/ folder has an installation; anything
    // else would make its whole parent folder a place modules may be loaded from.
    std::string exe = programPath();
    auto slash = exe.rfind('/');
    if (slash == std::string::npos) return {};
    std::string bin = exe.substr(0, slash);
    auto up = bin.rfind('/');
    if (up == std::string::npos || bin.substr(up + 1) != "bin") return {};
    return up == 0 ? std::string("/") : bin.substr(0, up);
}

std::optional<std::string> resolveModulePath(std::u16string_view name) {
    if (name.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return std::nullopt;
    }
    const std::string root = installRoot();
    if (root.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return std::nullopt;
    }
    std::string candidate;
    const bool windowsAbsolute = (name.size() >= 2 && name[1] == u':') || name[0] == u'\\';
    if (name[0] == u'/') {
        candidate = toUtf8(name);
    } else if (windowsAbsolute) {
        auto native = toNative(name);
        if (!native) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return std::nullopt;
        }
        candidate = *native;
    } else {
        std::string rel = toUtf8(name);
        for (char& c : rel)
            if (c == '\\') c = '/';
        candidate = root + "/lib/" + rel;
    }
    // The last name: the shared library it stands for, in its real case.
    auto slash = candidate.rfind('/');
    std::string folder = candidate.substr(0, slash);
    std::string file = libraryFileName(candidate.substr(slash + 1));
    candidate = folder + "/" + file;
    struct stat st;
    if (stat(candidate.c_str(), &st) != 0) {
        std::string real;
        if (!detail::findNoCase(folder, file, real)) {
            // Modules named inside the program folder (its "Plugins" folder, say) are installed
            // under lib/ in the same place.
            const std::string bin = root + "/bin";
            const bool inBin = folder == bin || folder.starts_with(bin + "/");
            // Only a folder below bin/ has a place under lib/ (a shorter path has none at all).
            const std::string libFolder = inBin ? root + "/lib" + folder.substr(bin.size()) : "";
            if (!inBin || !detail::findNoCase(libFolder, file, real)) {
                SetLastError(ERROR_MOD_NOT_FOUND);
                return std::nullopt;
            }
            folder = libFolder;
        }
        candidate = folder + "/" + real;
    }
    const std::string resolved = realPath(candidate);
    const std::string realRoot = realPath(root);
    if (resolved.empty() || realRoot.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return std::nullopt;
    }
    // The installation's lib/ may itself be a link (into another installation, say): what lies
    // in the folder it leads to is the installation's own. A module file linked out of it is not.
    const std::string realLib = realPath(root + "/lib");
    const auto inside = [&](const std::string& folder) {
        return !folder.empty() && (folder == "/" || resolved.starts_with(folder + "/"));
    };
    if (!inside(realRoot) && !inside(realLib)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return std::nullopt;
    }
    return resolved;
}

HMODULE moduleOf(const void* address) {
    Dl_info info;
    if (address && dladdr(address, &info) && info.dli_fname) {
        std::lock_guard lock(loaderLock());
        if (void* h = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD)) {
            dlclose(h);  // only looked up: no reference kept
            return static_cast<HMODULE>(h);
        }
    }
    return static_cast<HMODULE>(dlopen(nullptr, RTLD_LAZY));
}

// A module's optional DllMain export runs on its first load (attach) and its last free
// (detach), as the modules expect their start and end to run. Each handle's loads are counted
// here; dlopen's own count is the same, as every load and free of a module passes this layer.
namespace {

using DllMainFn = BOOL (*)(HMODULE, DWORD, void*);
constexpr DWORD kProcessDetach = 0;
constexpr DWORD kProcessAttach = 1;

// Never destroyed: modules are freed from other objects' static destructors too.
std::mutex& loadsLock() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<void*, int>& loads() {
    static auto* m = new std::map<void*, int>;
    return *m;
}

// The module's own DllMain: dlsym also searches the module's dependencies, whose export is not
// this module's start.
DllMainFn ownDllMain(void* h) {
    void* sym = dlsym(h, "DllMain");
    if (!sym) return nullptr;
    link_map* lm = nullptr;
    Dl_info info{};
    if (dlinfo(h, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !dladdr(sym, &info) || !info.dli_fname)
        return nullptr;
    if (realPath(info.dli_fname) != realPath(lm->l_name)) return nullptr;
    return reinterpret_cast<DllMainFn>(sym);
}

bool attachModule(void* h) {
    DllMainFn main = nullptr;
    {
        std::lock_guard lock(loadsLock());
        if (++loads()[h] != 1) return true;
        main = ownDllMain(h);
    }
    if (!main || main(static_cast<HMODULE>(h), kProcessAttach, nullptr)) return true;
    std::lock_guard lock(loadsLock());
    loads().erase(h);
    return false;
}

void detachModule(void* h) {
    DllMainFn main = nullptr;
    {
        std::lock_guard lock(loadsLock());
        auto it = loads().find(h);
        if (it == loads().end() || --it->second > 0) return;
        loads().erase(it);
        main = ownDllMain(h);
    }
    if (main) main(static_cast<HMODULE>(h), kProcessDetach, nullptr);
}

// A mapped image, told apart from a later one by its load address and file.
struct MappedImage {
    std::uintptr_t base = 0;
    std::string file;
    std::vector<talmo::thread::CodeRange> ranges;  // its loaded segments
};

std::vector<MappedImage> mappedImages() {
    std::vector<MappedImage> images;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            MappedImage image{info->dlpi_addr, info->dlpi_name ? info->dlpi_name : "", {}};
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
                const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
                image.ranges.push_back({begin, begin + ph.p_memsz});
            }
            static_cast<std::vector<MappedImage>*>(data)->push_back(std::move(image));
            return 0;
        },
        &images);
    return images;
}

}  // namespace

void* openModule(const std::string& path) {
    std::lock_guard lock(loaderLock());
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

bool closeModule(void* handle) {
    std::lock_guard lock(loaderLock());
    const std::vector<MappedImage> before = mappedImages();
    if (dlclose(handle) != 0) return false;
    // Only a close that unloads (the last reference, its dependencies with it) takes code away.
    const std::vector<MappedImage> after = mappedImages();
    std::vector<talmo::thread::CodeRange> gone;
    for (const MappedImage& image : before) {
        const bool stays = std::any_of(after.begin(), after.end(), [&](const MappedImage& a) {
            return a.base == image.base && a.file == image.file;
        });
        if (!stays) gone.insert(gone.end(), image.ranges.begin(), image.ranges.end());
    }
    if (!gone.empty()) talmo::thread::forgetUnloadedCode(gone);
    return true;
}

}  // namespace talmo::fs

extern "C" HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE, DWORD) {
    if (!lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto path = talmo::fs::resolveModulePath(talmo::u16view(lpLibFileName));
    if (!path) return nullptr;
    void* h = talmo::fs::openModule(*path);
    if (!h) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    if (!talmo::fs::attachModule(h)) {
        talmo::fs::closeModule(h);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<HMODULE>(h);
}

extern "C" HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    return LoadLibraryExW(lpLibFileName, nullptr, 0);
}

extern "C" FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (reinterpret_cast<std::uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* h = hModule ? static_cast<void*>(hModule) : dlopen(nullptr, RTLD_LAZY);
    void* sym = dlsym(h, lpProcName);
    if (!sym) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

extern "C" BOOL FreeLibrary(HMODULE hLibModule) {
    if (!hLibModule) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    talmo::fs::detachModule(hLibModule);
    if (!talmo::fs::closeModule(hLibModule)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

extern "C" HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    if (!lpModuleName) return static_cast<HMODULE>(dlopen(nullptr, RTLD_LAZY));
    auto path = talmo::fs::resolveModulePath(talmo::u16view(lpModuleName));
    if (!path) return nullptr;
    std::lock_guard lock(talmo::fs::loaderLock());
    void* h = dlopen(path->c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!h) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    dlclose(h);
    return static_cast<HMODULE>(h);
}

extern "C" DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::string native;
    if (hModule && hModule != static_cast<HMODULE>(dlopen(nullptr, RTLD_LAZY))) {
        link_map* lm = nullptr;
        if (dlinfo(hModule, RTLD_DI_LINKMAP, &lm) != 0 || !lm) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        native = lm->l_name ? lm->l_name : "";
    }
    if (native.empty()) {
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) {
            SetLastError(ERROR_GEN_FAILURE);
            return 0;
        }
        native.assign(buf, static_cast<std::size_t>(n));
    }
    auto win = talmo::fs::toWindows(native);
    std::u16string text = win ? *win : talmo::toUtf16(native);
    if (!lpFilename || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (text.size() + 1 > nSize) {
        std::copy_n(text.begin(), nSize - 1, lpFilename);
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::copy(text.begin(), text.end(), lpFilename);
    lpFilename[text.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
}
