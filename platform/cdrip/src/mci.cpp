// Opening and closing CD audio devices by MCI command strings and messages.
#include <cdio/cdio.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cdrip/disc.h"
#include "cdrip_internal.h"
#include "win/mci.h"

namespace talmo::cdrip {

namespace {

struct Device {
    char16_t letter = 0;
    std::u16string alias;
    CdIo_t* cdio = nullptr;
};

std::mutex& devicesMutex() {
    static std::mutex m;
    return m;
}
std::map<MCIDEVICEID, Device>& devices() {
    static std::map<MCIDEVICEID, Device> d;
    return d;
}
MCIDEVICEID nextId = 1;

char16_t lower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}
bool same(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Words apart by blanks; a double-quoted word may hold blanks.
std::vector<std::u16string> words(std::u16string_view command) {
    std::vector<std::u16string> out;
    std::size_t i = 0;
    while (i < command.size()) {
        while (i < command.size() && (command[i] == u' ' || command[i] == u'\t'))
            ++i;
        if (i >= command.size()) break;
        std::u16string word;
        if (command[i] == u'"') {
            ++i;
            while (i < command.size() && command[i] != u'"')
                word += command[i++];
            ++i;
        } else {
            while (i < command.size() && command[i] != u' ' && command[i] != u'\t')
                word += command[i++];
        }
        out.push_back(word);
    }
    return out;
}

// The drive letter an element names: "E:", "E:\", "E:/"; 0 when it is none.
char16_t letterOf(std::u16string_view element) {
    if (element.size() < 2 || element.size() > 3 || element[1] != u':') return 0;
    if (element.size() == 3 && element[2] != u'\\' && element[2] != u'/') return 0;
    char16_t c = element[0];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return c >= u'A' && c <= u'Z' ? c : 0;
}

void reply(LPWSTR out, UINT length, std::u16string_view text) {
    if (!out || length == 0) return;
    std::size_t n = std::min<std::size_t>(text.size(), length - 1);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = text[i];
    out[n] = 0;
}

// Opens the drive's medium as a new device; an empty alias names none.
MCIERROR openDevice(char16_t letter, const std::u16string& alias, MCIDEVICEID& id) {
    std::lock_guard lock(devicesMutex());
    if (!alias.empty())
        for (const auto& [other, device] : devices())
            if (same(device.alias, alias)) return MCIERR_DUPLICATE_ALIAS;
    DWORD error = 0;
    CdIo_t* cdio = detail::openMedium(letter, error);
    if (!cdio)
        return error == ERROR_INVALID_DRIVE ? MCIERR_INVALID_DEVICE_NAME : MCIERR_DEVICE_NOT_READY;
    id = nextId++;
    if (nextId == 0 || nextId == MCI_ALL_DEVICE_ID) nextId = 1;
    devices()[id] = Device{letter, alias, cdio};
    return 0;
}

// The message form: a CD audio device named by number or by "cdaudio", on the element's drive
// (a bare letter too) or the first CD-ROM drive.
MCIERROR openByMessage(DWORD_PTR flags, MCI_OPEN_PARMSW* parms) {
    if (!parms) return MCIERR_NULL_PARAMETER_BLOCK;
    if (flags & MCI_OPEN_TYPE) {
        if (flags & MCI_OPEN_TYPE_ID) {
            if (LOWORD(reinterpret_cast<DWORD_PTR>(parms->lpstrDeviceType)) != MCI_DEVTYPE_CD_AUDIO)
                return MCIERR_INVALID_DEVICE_NAME;
        } else if (!parms->lpstrDeviceType || !same(parms->lpstrDeviceType, u"cdaudio")) {
            return MCIERR_INVALID_DEVICE_NAME;
        }
    }
    char16_t letter = 0;
    if ((flags & MCI_OPEN_ELEMENT) && parms->lpstrElementName) {
        std::u16string_view element = parms->lpstrElementName;
        if (element.size() == 1)
            letter = letterOf(std::u16string(element) + u":");
        else
            letter = letterOf(element);
        if (!letter) return MCIERR_INVALID_DEVICE_NAME;
    } else {
        if (!(flags & MCI_OPEN_TYPE)) return MCIERR_INVALID_DEVICE_NAME;
        std::vector<char16_t> letters = cdromLetters();
        if (letters.empty()) return MCIERR_INVALID_DEVICE_NAME;
        letter = letters.front();
    }
    std::u16string alias;
    if ((flags & MCI_OPEN_ALIAS) && parms->lpstrAlias) alias = parms->lpstrAlias;
    MCIDEVICEID id = 0;
    MCIERROR error = openDevice(letter, alias, id);
    if (!error) parms->wDeviceID = id;
    return error;
}

MCIERROR open(const std::vector<std::u16string>& w, LPWSTR ret, UINT retLength) {
    if (w.size() < 2) return MCIERR_INVALID_DEVICE_NAME;
    std::u16string element = w[1], type, alias;
    for (std::size_t i = 2; i < w.size(); ++i) {
        if (same(w[i], u"type") && i + 1 < w.size())
            type = w[++i];
        else if (same(w[i], u"alias") && i + 1 < w.size())
            alias = w[++i];
        else if (!same(w[i], u"shareable") && !same(w[i], u"wait") && !same(w[i], u"notify"))
            return MCIERR_UNRECOGNIZED_KEYWORD;
    }
    char16_t letter = 0;
    if (same(element, u"cdaudio") && type.empty()) {
        std::vector<char16_t> letters = cdromLetters();
        if (letters.empty()) return MCIERR_INVALID_DEVICE_NAME;
        letter = letters.front();
    } else {
        if (!type.empty() && !same(type, u"cdaudio")) return MCIERR_INVALID_DEVICE_NAME;
        letter = letterOf(element);
        if (!letter) return MCIERR_INVALID_DEVICE_NAME;
    }
    if (alias.empty()) alias = element;
    MCIDEVICEID id = 0;
    MCIERROR error = openDevice(letter, alias, id);
    if (error) return error;
    std::string digits = std::to_string(id);
    reply(ret, retLength, std::u16string(digits.begin(), digits.end()));
    return 0;
}

// Closes a device (the lock held).
void closeDevice(std::map<MCIDEVICEID, Device>::iterator it) {
    cdio_destroy(it->second.cdio);
    devices().erase(it);
}

MCIERROR closeById(MCIDEVICEID id) {
    std::lock_guard lock(devicesMutex());
    if (id == MCI_ALL_DEVICE_ID) {
        while (!devices().empty())
            closeDevice(devices().begin());
        return 0;
    }
    auto it = devices().find(id);
    if (it == devices().end()) return MCIERR_INVALID_DEVICE_ID;
    closeDevice(it);
    return 0;
}

}  // namespace

char16_t mciDeviceLetter(MCIDEVICEID id) {
    std::lock_guard lock(devicesMutex());
    auto it = devices().find(id);
    return it == devices().end() ? 0 : it->second.letter;
}

}  // namespace talmo::cdrip

extern "C" TALMO_API MCIERROR mciSendStringW(LPCWSTR lpstrCommand, LPWSTR lpstrReturnString,
                                             UINT uReturnLength, HWND) {
    using namespace talmo::cdrip;
    reply(lpstrReturnString, uReturnLength, u"");
    if (!lpstrCommand) return MCIERR_UNRECOGNIZED_COMMAND;
    try {
        std::vector<std::u16string> w = words(lpstrCommand);
        if (w.empty()) return MCIERR_UNRECOGNIZED_COMMAND;
        if (same(w[0], u"open")) return open(w, lpstrReturnString, uReturnLength);
        if (same(w[0], u"close")) {
            if (w.size() < 2) return MCIERR_INVALID_DEVICE_NAME;
            if (same(w[1], u"all")) return closeById(MCI_ALL_DEVICE_ID);
            MCIDEVICEID found = 0;
            {
                std::lock_guard lock(devicesMutex());
                for (const auto& [id, device] : devices())
                    if (same(device.alias, w[1])) found = id;
            }
            return found ? closeById(found) : MCIERR_INVALID_DEVICE_NAME;
        }
        return MCIERR_UNRECOGNIZED_COMMAND;
    } catch (...) {
        return MCIERR_OUT_OF_MEMORY;
    }
}

extern "C" TALMO_API MCIERROR mciSendCommandW(MCIDEVICEID mciId, UINT uMsg, DWORD_PTR dwParam1,
                                              DWORD_PTR dwParam2) {
    try {
        if (uMsg == MCI_OPEN)
            return talmo::cdrip::openByMessage(dwParam1,
                                               reinterpret_cast<MCI_OPEN_PARMSW*>(dwParam2));
    } catch (...) {
        return MCIERR_OUT_OF_MEMORY;
    }
    if (uMsg != MCI_CLOSE) return MCIERR_UNRECOGNIZED_COMMAND;
    return talmo::cdrip::closeById(mciId);
}
