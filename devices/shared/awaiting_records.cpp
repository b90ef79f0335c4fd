#include "awaiting_records.h"

#include "safe_copy.h"
#include "win/file.h"
#include "win/path.h"

namespace talmo::devices {

namespace {

// The list opened for reading and writing, its own entry and never what a link there leads to.
HANDLE openList(const std::u16string& list) {
    return CreateFileW(list.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

bool readAll(HANDLE h, std::string& bytes) {
    char buffer[16384];
    DWORD got = 0;
    bytes.clear();
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr)) {
        if (got == 0) return true;
        bytes.append(buffer, got);
    }
    return false;
}

}  // namespace

std::u16string awaitingRecordsList(const std::u16string& databaseFolder) {
    return talmo::fs::withoutTrailingBackslashes(databaseFolder) + u".added";
}

bool noteAwaitingRecords(const std::u16string& list, const std::vector<std::string>& paths) {
    if (paths.empty()) return true;
    if (list.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::string lines;
    for (const std::string& p : paths)
        lines += p + "\n";
    HANDLE h = openList(list);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return false;
        // The first entry makes the list, with room for the appends that follow, whole on the
        // disk under its name before the caller goes on.
        return createFoldersOf(list) &&
               writeFileReplacing(list,
                                  paddedListText(std::string(kAwaitingRecordsHeader) + lines));
    }
    std::string bytes;
    bool ok = readAll(h, bytes);
    if (ok) {
        const std::string text = listTextOf(bytes);
        if (text.empty()) {
            // Made and cut short before its first line: it starts afresh.
            ok = writeListInPlace(h, std::string(kAwaitingRecordsHeader) + lines, false, true,
                                  &bytes);
        } else if (text.compare(0, kAwaitingRecordsHeader.size(), kAwaitingRecordsHeader) != 0) {
            // Not a list any program wrote: nothing is noted in it, and it refuses nothing. The
            // media bridge's next listing sets it aside and records every song of the music
            // folder in its place, the songs of a removal cut off here among them.
            OutputDebugStringW((u"The list of songs awaiting their records is damaged; not "
                                u"noted there: " +
                                list)
                                   .c_str());
        } else {
            ok = writeListInPlace(h, lines, true, true, &bytes);
        }
    }
    const DWORD e = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    SetLastError(e);
    return ok;
}

bool readAwaitingRecords(const std::u16string& list, std::vector<std::string>& paths) {
    paths.clear();
    HANDLE h =
        CreateFileW(list.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::string bytes;
    const bool read = readAll(h, bytes);
    CloseHandle(h);
    if (!read) return false;
    const std::string text = listTextOf(bytes);
    if (text.compare(0, kAwaitingRecordsHeader.size(), kAwaitingRecordsHeader) != 0) return false;
    for (std::size_t at = kAwaitingRecordsHeader.size();;) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        if (end > at) paths.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return true;
}

void unnoteAwaitingRecords(const std::u16string& list, const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    HANDLE h = openList(list);
    if (h == INVALID_HANDLE_VALUE) return;
    std::string bytes;
    if (readAll(h, bytes)) {
        std::string text = listTextOf(bytes);
        bool changed = false;
        if (text.compare(0, kAwaitingRecordsHeader.size(), kAwaitingRecordsHeader) == 0) {
            for (const std::string& p : paths) {
                const std::string line = "\n" + p + "\n";
                // The header ends with a line end: every entry is found after one.
                const std::size_t at = text.rfind(line);
                if (at == std::string::npos) continue;
                text.erase(at + 1, line.size() - 1);
                changed = true;
            }
        }
        if (changed) writeListInPlace(h, text, false, false, &bytes);
    }
    CloseHandle(h);
}

}  // namespace talmo::devices
