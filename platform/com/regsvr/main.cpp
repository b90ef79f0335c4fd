// talmo-regsvr: registers server modules as an installer would.
//
//   talmo-regsvr [--install | --uninstall | --register | --unregister] [--quiet]
//                [--only-components] [--cmdline "company;product"] module...
//
// --install (the default) calls DllRegisterServer of each module that exports it, then
// DllInstall(TRUE, "company;product") where exported; --uninstall calls DllInstall(FALSE, ...)
// and then DllUnregisterServer, modules in reverse order. --register / --unregister call only
// DllRegisterServer / DllUnregisterServer. A library without the exports its mode calls is an
// error (a clear line, exit status 1), unless --only-components says that the list is a whole
// library folder, whose plain libraries are then passed over quietly.
// The DllInstall command line comes from the values `company` and `product` under
// HKEY_CURRENT_USER\Software\QS_CASCADE_001 (written with their defaults by --install when
// absent) unless --cmdline gives it. Modules load only from inside the installation.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "win/com.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

constexpr const char16_t* kPointerKey = u"Software\\QS_CASCADE_001";
constexpr const char16_t* kDefaultCompany = u"Talmo";
constexpr const char16_t* kDefaultProduct = u"Talmo Hub";

enum class Mode { Install, Uninstall, Register, Unregister };

bool readValue(HKEY key, const char16_t* name, std::u16string* out) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    std::u16string buf(size / 2 + 1, u'\0');
    DWORD got = static_cast<DWORD>(buf.size() * 2);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) !=
        ERROR_SUCCESS)
        return false;
    buf.resize(got / 2);
    while (!buf.empty() && buf.back() == u'\0')
        buf.pop_back();
    *out = buf;
    return !buf.empty();
}

// company;product from the pointer key, writing the defaults when asked and absent.
std::u16string installCommandLine(bool writeDefaults) {
    std::u16string company, product;
    HKEY key = nullptr;
    LSTATUS st = writeDefaults ? RegCreateKeyExW(HKEY_CURRENT_USER, kPointerKey, 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &key, nullptr)
                               : RegOpenKeyExW(HKEY_CURRENT_USER, kPointerKey, 0, KEY_READ, &key);
    if (st == ERROR_SUCCESS) {
        if (!readValue(key, u"company", &company) && writeDefaults) {
            company = kDefaultCompany;
            RegSetValueExW(key, u"company", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(company.c_str()),
                           static_cast<DWORD>((company.size() + 1) * 2));
        }
        if (!readValue(key, u"product", &product) && writeDefaults) {
            product = kDefaultProduct;
            RegSetValueExW(key, u"product", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(product.c_str()),
                           static_cast<DWORD>((product.size() + 1) * 2));
        }
        RegCloseKey(key);
    }
    if (company.empty()) company = kDefaultCompany;
    if (product.empty()) product = kDefaultProduct;
    return company + u";" + product;
}

void report(const std::string& module, const char* step, HRESULT hr) {
    talmo::com::ErrorDetails d;
    std::string why;
    if (talmo::com::takeErrorInfo(&d) && !d.description.empty())
        why = ": " + talmo::toUtf8(d.description);
    std::fprintf(stderr, "talmo-regsvr: %s: %s failed with 0x%08X%s\n", module.c_str(), step,
                 static_cast<unsigned>(hr), why.c_str());
}

int usage(FILE* to = stderr, int status = 2) {
    std::fprintf(to,
                 "usage: talmo-regsvr [--install|--uninstall|--register|--unregister] [--quiet]\n"
                 "                    [--only-components] [--cmdline \"company;product\"] "
                 "module...\n");
    return status;
}

int registerModules(int argc, char** argv) {
    Mode mode = Mode::Install;
    bool quiet = false;
    bool onlyComponents = false;
    std::u16string cmdLine;
    std::vector<std::string> modules;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--install")
            mode = Mode::Install;
        else if (a == "--uninstall")
            mode = Mode::Uninstall;
        else if (a == "--register")
            mode = Mode::Register;
        else if (a == "--unregister")
            mode = Mode::Unregister;
        else if (a == "--quiet")
            quiet = true;
        else if (a == "--only-components")
            onlyComponents = true;
        else if (a == "--cmdline" && i + 1 < argc)
            cmdLine = talmo::toUtf16(argv[++i]);
        else if (a == "--help" || a == "-h")
            return usage(stdout, 0);
        else if (!a.empty() && a[0] == '-')
            return usage();
        else
            modules.push_back(a);
    }
    if (modules.empty()) return usage();
    if (cmdLine.empty() && (mode == Mode::Install || mode == Mode::Uninstall))
        cmdLine = installCommandLine(mode == Mode::Install);

    const bool removing = mode == Mode::Uninstall || mode == Mode::Unregister;
    if (removing) std::reverse(modules.begin(), modules.end());

    CoInitialize(nullptr);
    int failures = 0;
    for (const std::string& module : modules) {
        // A path on the command line is a file: relative to the working folder.
        std::string given = module;
        if (!given.empty() && given[0] != '/' && given.find('/') != std::string::npos) {
            char buf[PATH_MAX];
            if (realpath(given.c_str(), buf)) given = buf;
        }
        std::string why;
        std::string path = talmo::com::resolveModulePath(talmo::toUtf16(given), &why);
        if (path.empty()) {
            std::fprintf(stderr, "talmo-regsvr: %s: %s\n", module.c_str(), why.c_str());
            ++failures;
            continue;
        }
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* e = dlerror();
            std::fprintf(stderr, "talmo-regsvr: %s: %s\n", module.c_str(), e ? e : "cannot load");
            ++failures;
            continue;
        }
        auto regServer = reinterpret_cast<LPFNDLLREGISTERSERVER>(dlsym(h, "DllRegisterServer"));
        auto unregServer = reinterpret_cast<LPFNDLLREGISTERSERVER>(dlsym(h, "DllUnregisterServer"));
        auto install = reinterpret_cast<LPFNDLLINSTALL>(dlsym(h, "DllInstall"));
        const bool component = removing ? (unregServer || install) : (regServer || install);
        if (!component || (mode == Mode::Register && !regServer) ||
            (mode == Mode::Unregister && !unregServer)) {
            if (onlyComponents) continue;
            std::fprintf(stderr,
                         "talmo-regsvr: %s: not a component (it exports no %s); nothing was "
                         "done\n",
                         module.c_str(),
                         removing ? (mode == Mode::Unregister ? "DllUnregisterServer"
                                                              : "DllUnregisterServer or DllInstall")
                                  : (mode == Mode::Register ? "DllRegisterServer"
                                                            : "DllRegisterServer or DllInstall"));
            ++failures;
            continue;
        }
        bool did = false;
        auto step = [&](const char* name, auto&& call) {
            talmo::com::clearErrorInfo();
            HRESULT hr = call();
            did = true;
            if (FAILED(hr)) {
                report(module, name, hr);
                ++failures;
                return false;
            }
            return true;
        };
        auto runInstall = [&](BOOL on) {
            // DllInstall uninitialises COM once: give it a count of its own.
            CoInitialize(nullptr);
            return install(on, cmdLine.c_str());
        };
        switch (mode) {
            case Mode::Install:
                if (regServer && !step("DllRegisterServer", regServer)) break;
                if (install) step("DllInstall", [&] { return runInstall(TRUE); });
                break;
            case Mode::Uninstall:
                if (install) step("DllInstall(uninstall)", [&] { return runInstall(FALSE); });
                if (unregServer) step("DllUnregisterServer", unregServer);
                break;
            case Mode::Register:
                if (regServer) step("DllRegisterServer", regServer);
                break;
            case Mode::Unregister:
                if (unregServer) step("DllUnregisterServer", unregServer);
                break;
        }
        if (did && !quiet)
            std::printf("%s %s\n", removing ? "unregistered" : "registered", path.c_str());
        // The module stays loaded until exit: objects it registered may still be referenced.
    }
    CoUninitialize();
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Whatever goes wrong ends with a line that says so, never an abort.
    try {
        return registerModules(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "talmo-regsvr: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "talmo-regsvr: unexpected failure\n");
    }
    return 1;
}
