// talmo-install-data: lays down the installation data of Talmo Hub in the user's registry, as an
// installer would.
//
//   talmo-install-data [--programs BIN-FOLDER] FILE.reg...
//
// Each file is imported with only the missing keys and values written, so that what the user
// changed survives a second installation. Then the interface language (`language` under
// HKEY_CURRENT_USER\Software\Talmo\Talmo Hub) is chosen from the locale when it is not set.
// With --programs, `ProgramPath` and `AgentPath` (the main program and the tray agent in that
// folder, in the Windows form) are written when they are missing.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ui_language.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

constexpr const char16_t* kProductKey = u"Software\\Talmo\\Talmo Hub";

int usage(FILE* to, int status) {
    std::fprintf(to,
                 "usage: talmo-install-data [--programs BIN-FOLDER] FILE.reg...\n"
                 "Writes the installation data (only values that are missing) and the\n"
                 "interface language chosen from the locale (when none is set); with\n"
                 "--programs, the paths of tHub and tHubSentry in that folder (when missing).\n");
    return status;
}

bool importFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "talmo-install-data: %s: cannot be read\n", path.c_str());
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    const LSTATUS st = talmo::registry::importText(talmo::toUtf16(text.str()),
                                                   talmo::registry::ImportMode::KeepExisting);
    if (st == ERROR_INVALID_DATA) {
        std::fprintf(stderr, "talmo-install-data: %s: not registry text; nothing was written\n",
                     path.c_str());
        return false;
    }
    if (st != ERROR_SUCCESS) {
        std::fprintf(stderr, "talmo-install-data: %s: the registry store refused it (error %ld)\n",
                     path.c_str(), static_cast<long>(st));
        return false;
    }
    return true;
}

// Writes a text value under the product key unless it is there.
bool writeMissingText(const char16_t* name, const std::u16string& text) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
        std::fprintf(stderr, "talmo-install-data: the registry store cannot be opened\n");
        return false;
    }
    DWORD type = 0, size = 0;
    bool ok = true;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        ok = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * 2)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

// The programs' paths, as an installer records them for the main program and the tray agent.
bool writeProgramPaths(const std::string& folder) {
    bool ok = true;
    for (const auto& [name, file] :
         {std::pair{u"ProgramPath", "tHub"}, std::pair{u"AgentPath", "tHubSentry"}}) {
        const std::optional<std::u16string> path = talmo::fs::toWindows(folder + "/" + file);
        if (!path) {
            std::fprintf(stderr, "talmo-install-data: %s/%s has no Windows-form path\n",
                         folder.c_str(), file);
            ok = false;
            continue;
        }
        ok = writeMissingText(name, *path) && ok;
    }
    return ok;
}

bool writeLanguage() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
        std::fprintf(stderr, "talmo-install-data: the registry store cannot be opened\n");
        return false;
    }
    DWORD type = 0, size = 0;
    bool ok = true;
    if (RegQueryValueExW(key, u"language", nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        const std::u16string language =
            talmo::install::languageForLocale(talmo::install::messagesLocale(
                std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG")));
        ok = RegSetValueExW(key, u"language", 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(language.c_str()),
                            static_cast<DWORD>((language.size() + 1) * 2)) == ERROR_SUCCESS;
        if (!ok) std::fprintf(stderr, "talmo-install-data: the language cannot be written\n");
    }
    RegCloseKey(key);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    std::string programs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return usage(stdout, 0);
        if (a == "--programs" && i + 1 < argc) {
            programs = argv[++i];
            continue;
        }
        if (!a.empty() && a[0] == '-') return usage(stderr, 2);
        files.push_back(a);
    }
    int failures = 0;
    for (const std::string& f : files)
        failures += importFile(f) ? 0 : 1;
    if (!writeLanguage()) ++failures;
    if (!programs.empty() && !writeProgramPaths(programs)) ++failures;
    return failures ? 1 : 0;
}
