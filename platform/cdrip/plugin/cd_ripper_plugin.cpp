// CDRipperPlugin: the CD ripper plug-in that the CD database tag server loads by the path in the
// registry. Its object reads the track table of the disc in a CD-ROM drive through libtalmo_cdrip.
#include <algorithm>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "cdrip/disc.h"
#include "cdrip/ripper_plugin.h"
#include "win/module.h"
#include "win/registry.h"

namespace {

struct Ripper : CDRipperObject {
    std::mutex mutex;
    char16_t drive = 0;
    std::optional<talmo::cdrip::Toc> toc;  // of the prepared disc
};

Ripper* self(CDRipperObject* object) {
    return static_cast<Ripper*>(object);
}

std::int32_t version(CDRipperObject*) {
    return 1;
}

std::int32_t driveCount(CDRipperObject*) {
    return static_cast<std::int32_t>(talmo::cdrip::cdromLetters().size());
}

std::int32_t driveLetter(CDRipperObject*, std::int32_t index) {
    std::vector<char16_t> letters = talmo::cdrip::cdromLetters();
    if (index < 0 || static_cast<std::size_t>(index) >= letters.size()) return 0;
    return letters[static_cast<std::size_t>(index)];
}

std::int32_t selectedDrive(CDRipperObject* object) {
    if (!object) return 0;
    std::lock_guard lock(self(object)->mutex);
    return self(object)->drive;
}

std::int32_t trackCount(CDRipperObject* object) {
    if (!object) return -1;
    std::lock_guard lock(self(object)->mutex);
    const auto& toc = self(object)->toc;
    return toc ? static_cast<std::int32_t>(toc->audioTracks().size()) : -1;
}

std::int32_t selectDrive(CDRipperObject* object, std::int32_t letter) {
    if (!object) return CDRIPPER_BAD_ARGUMENT;
    Ripper* r = self(object);
    std::lock_guard lock(r->mutex);
    r->toc.reset();
    r->drive = 0;
    if (letter < 'A' || letter > 'Z') return CDRIPPER_NO_DRIVE;
    std::vector<char16_t> letters = talmo::cdrip::cdromLetters();
    if (std::find(letters.begin(), letters.end(), static_cast<char16_t>(letter)) == letters.end())
        return CDRIPPER_NO_DRIVE;
    r->drive = static_cast<char16_t>(letter);
    return CDRIPPER_OK;
}

std::int32_t prepare(CDRipperObject* object, std::int32_t* status) {
    if (!object) return CDRIPPER_BAD_ARGUMENT;
    Ripper* r = self(object);
    std::lock_guard lock(r->mutex);
    r->toc.reset();
    if (!r->drive) return CDRIPPER_NO_SELECTION;
    DWORD error = 0;
    std::optional<talmo::cdrip::Toc> toc;
    try {
        toc = talmo::cdrip::readToc(r->drive, &error);
    } catch (...) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (status) *status = static_cast<std::int32_t>(error);
    if (!toc) return error == ERROR_INVALID_DRIVE ? CDRIPPER_NO_DRIVE : CDRIPPER_NOT_READY;
    if (toc->audioTracks().empty()) return CDRIPPER_NOT_AUDIO;
    r->toc = std::move(toc);
    return CDRIPPER_OK;
}

std::int32_t readTrackTable(CDRipperObject* object, std::int32_t* table, std::int32_t* status) {
    if (!object || !table) return CDRIPPER_BAD_ARGUMENT;
    Ripper* r = self(object);
    std::lock_guard lock(r->mutex);
    if (!r->toc) return CDRIPPER_NO_SELECTION;
    std::vector<talmo::cdrip::Track> audio = r->toc->audioTracks();
    std::size_t count = std::min<std::size_t>(audio.size(), kCDRipperMaxTracks);
    std::fill(table, table + kCDRipperTableSize, 0);
    table[0] = static_cast<std::int32_t>(count);
    for (std::size_t i = 0; i < count; ++i)
        table[1 + i] = audio[i].seconds();
    if (status) *status = 0;
    return CDRIPPER_OK;
}

constexpr CDRipperFunctions kFunctions = {
    &version,    &driveCount,  &driveLetter, &selectedDrive,
    &trackCount, &selectDrive, &prepare,     &readTrackTable,
};

// ---- installation ------------------------------------------------------------------------------

constexpr const char16_t* kName = u"CDRipperPlugin";

bool setText(HKEY key, const char16_t* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))) ==
           ERROR_SUCCESS;
}

}  // namespace

extern "C" TALMO_API std::int32_t createCDRipperObject(CDRipperObject** object) {
    if (!object) return CDRIPPER_BAD_ARGUMENT;
    Ripper* r = new (std::nothrow) Ripper;
    *object = r;
    if (!r) return CDRIPPER_BAD_ARGUMENT;
    r->functions = &kFunctions;
    return CDRIPPER_OK;
}

extern "C" TALMO_API std::int32_t destroyCDRipperObject(CDRipperObject* object) {
    if (!object) return CDRIPPER_BAD_ARGUMENT;
    delete self(object);
    return CDRIPPER_OK;
}

// Records this plug-in as the current CD ripper of a company and product ("company;product"):
// Software\<company>\<product>\Plugins\CDRipper, Current = "CDRipperPlugin", and below it
// CDRipperPlugin\Module = this library's path. Uninstalling removes both (Current only when it
// names this plug-in).
extern "C" TALMO_API HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
    if (!pszCmdLine) return E_INVALIDARG;
    std::u16string line(pszCmdLine);
    std::size_t semicolon = line.find(u';');
    if (semicolon == std::u16string::npos) return E_FAIL;
    std::u16string company = line.substr(0, semicolon), product = line.substr(semicolon + 1);
    if (company.empty() || product.empty() || company.find(u'\\') != std::u16string::npos ||
        product.find(u'\\') != std::u16string::npos)
        return E_INVALIDARG;
    std::u16string root = u"Software\\" + company + u"\\" + product + u"\\Plugins\\CDRipper";
    if (!bInstall) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, root.c_str(), 0, KEY_ALL_ACCESS, &key) !=
            ERROR_SUCCESS)
            return S_OK;
        char16_t current[260] = {};
        DWORD size = sizeof current - sizeof(char16_t);
        DWORD type = 0;
        if (RegQueryValueExW(key, u"Current", nullptr, &type, reinterpret_cast<BYTE*>(current),
                             &size) == ERROR_SUCCESS &&
            std::u16string(current) == kName)
            RegDeleteValueW(key, u"Current");
        RegDeleteTreeW(key, kName);
        RegDeleteKeyW(key, kName);
        RegCloseKey(key);
        return S_OK;
    }
    char16_t path[MAX_PATH] = {};
    HMODULE self = talmo::fs::moduleOf(reinterpret_cast<const void*>(&DllInstall));
    DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return E_FAIL;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, (root + u"\\" + kName).c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return E_FAIL;
    bool ok = setText(key, u"Module", std::u16string(path, length));
    RegCloseKey(key);
    if (ok && RegCreateKeyExW(HKEY_CURRENT_USER, root.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr) == ERROR_SUCCESS) {
        ok = setText(key, u"Current", kName);
        RegCloseKey(key);
    } else {
        ok = false;
    }
    return ok ? S_OK : E_FAIL;
}
