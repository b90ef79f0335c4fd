/*
 * Finds one drive's record in the registry and answers queries from a copy of it. The constructor
 * walks the values under the key, matches their names against the first 24 identification
 * characters and loads the first match into record_. Everything afterwards reads that buffer at
 * fixed offsets through Word and Count, so the registry is not touched again. Without a match
 * found_ stays false, and the queries answer -1 for counts and 0 for entries and flags.
 */
#include "drive_db.h"

#include <cstring>

#include "win/registry.h"

namespace talmo::burn {

void CopyBounded(char* destination, const char* source, std::size_t size) {
    if (!destination || size == 0) return;
    std::size_t n = std::strlen(source);
    if (n >= size) n = size - 1;
    std::memcpy(destination, source, n);
    destination[n] = 0;
}

Cdr4DriveDBRegistry::Cdr4DriveDBRegistry(const std::string& identification) {
    if (identification.size() > 24) revision_ = identification.substr(24, 4);
    std::string cut = identification.substr(0, 24);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriveDbKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    std::uint8_t scratch[kDriveRecordSize];
    for (DWORD index = 0;; ++index) {
        // Room for 24 characters and the zero. It is cleared on each round so that no characters
        // of the previous name remain to be compared.
        char16_t name[25] = {};
        DWORD nameLength = 25;
        DWORD type = 0;
        DWORD dataLength = sizeof scratch;
        LSTATUS status =
            RegEnumValueW(key, index, name, &nameLength, nullptr, &type, scratch, &dataLength);
        if (status == ERROR_NO_MORE_ITEMS) break;
        // A value too large or a name too long is skipped.
        if (status != ERROR_SUCCESS) continue;
        // An empty identification matches nothing. Only the length of cut is compared, case
        // included; a shorter value name fails at its terminating zero.
        bool same = !cut.empty();
        for (std::size_t i = 0; same && i < cut.size(); ++i)
            same = name[i] == static_cast<char16_t>(static_cast<unsigned char>(cut[i]));
        if (!same) continue;
        // A short record must not keep bytes of another drive's record.
        std::memset(record_, 0, sizeof record_);
        DWORD size = sizeof record_;
        if (RegQueryValueExW(key, name, nullptr, &type, record_, &size) == ERROR_SUCCESS)
            found_ = true;
        else
            std::memset(record_, 0, sizeof record_);
        // The first matching name ends the search even if reading its data failed.
        break;
    }
    RegCloseKey(key);
}

// Little-endian: bytes 10 27 00 00 give 10000. The cast keeps a top byte of 80h or more from being
// shifted into an int's sign bit.
std::uint32_t Cdr4DriveDBRegistry::Word(std::size_t offset) const {
    return record_[offset] | (record_[offset + 1] << 8) | (record_[offset + 2] << 16) |
           (std::uint32_t(record_[offset + 3]) << 24);
}

std::uint32_t Cdr4DriveDBRegistry::Count(std::size_t offset) const {
    std::uint32_t n = Word(offset);
    return n > 8 ? 8 : n;
}

// -1 means no record, 0 a record whose list is empty.
std::int32_t Cdr4DriveDBRegistry::ListCount(std::size_t countOffset) const {
    return found_ ? static_cast<std::int32_t>(Count(countOffset)) : -1;
}

int Cdr4DriveDBRegistry::ListEntry(std::size_t countOffset, std::uint32_t index,
                                   std::uint32_t nameSize, char* name, std::uint32_t* first,
                                   std::uint32_t* second, std::uint32_t* third) const {
    if (!found_ || index >= Count(countOffset)) return 0;
    // A 4-byte count precedes entries of 28 bytes: entry 2 of the list at 256 lies at 256 + 4 + 56
    // = 316. Eight entries fill a list exactly, so the one at 28 ends at 256.
    std::size_t at = countOffset + 4 + index * 28;
    if (first) *first = Word(at);
    if (second) *second = Word(at + 4);
    if (third) *third = Word(at + 8);
    if (name) {
        char stored[17] = {};
        std::memcpy(stored, record_ + at + 12, 16);  // the name ends within its 16 bytes
        CopyBounded(name, stored, nameSize);
    }
    return 1;
}

std::int32_t Cdr4DriveDBRegistry::GetCodeCount() {
    if (!found_) return -1;
    std::size_t n = 0;
    while (n < 128 && record_[784 + n])  // the text ends within its 128 bytes
        ++n;
    // Four characters make a code and a remainder is dropped: 10 characters count as 2.
    return static_cast<std::int32_t>(n / 4);
}

// Tells a flag stored with value 0 from a missing one, which GetFlag cannot.
int Cdr4DriveDBRegistry::HasFlag(std::uint32_t key) {
    if (!found_) return 0;
    std::uint32_t n = Count(712);
    for (std::uint32_t i = 0; i < n; ++i)
        if (Word(716 + i * 8) == key) return 1;
    return 0;
}

std::uint32_t Cdr4DriveDBRegistry::GetFlag(std::uint32_t key) {
    if (!found_) return 0;
    std::uint32_t n = Count(712);
    for (std::uint32_t i = 0; i < n; ++i)
        if (Word(716 + i * 8) == key) return Word(716 + i * 8 + 4);
    return 0;
}

}  // namespace talmo::burn
