/*
 * Answers the Windows file version calls from a note section inside an ELF program. readNote finds
 * the section by name through the section headers, checks the note and turns its four numbers into
 * a VS_FIXEDFILEINFO. The size call and the data call each read the file afresh and share no
 * state. VerQueryValueW reads no file: it returns a pointer into the caller's own block, so that
 * block must outlive the pointer.
 */
#include "win/version.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "win/path.h"
#include "win/utf.h"

namespace {

// sizeof counts the closing zero of both strings, and the comparisons below rely on that: the
// note's name length must be 6 for the owner.
constexpr char kSection[] = ".note.talmo.version";
constexpr char kOwner[] = "Talmo";
// Files larger than this are not programs of ours.
constexpr std::uint64_t kMaxFile = 1ull << 31;

// Reads a little-endian number, so bytes 34 12 give 0x1234. It checks no bounds; the caller must
// know that at + bytes fits.
std::uint64_t le(const std::string& b, std::uint64_t at, int bytes) {
    std::uint64_t n = 0;
    for (int i = bytes - 1; i >= 0; --i)
        n = (n << 8) | static_cast<unsigned char>(b[at + i]);
    return n;
}

bool readAt(std::ifstream& f, std::uint64_t at, std::uint64_t size, std::string& out) {
    // Bounds the memory a damaged header can ask for to 16 MiB per read. A read that comes up
    // short returns false as well.
    if (size > (1u << 24)) return false;
    out.assign(size, '\0');
    f.seekg(static_cast<std::streamoff>(at));
    return static_cast<bool>(f.read(out.data(), static_cast<std::streamsize>(size)));
}

// The four numbers of the note, read with every offset checked against what the file holds.
std::optional<VS_FIXEDFILEINFO> readNote(LPCWSTR path) {
    if (!path) return std::nullopt;
    const std::optional<std::string> native = talmo::fs::toNative(talmo::u16view(path));
    if (!native) return std::nullopt;
    std::ifstream f(*native, std::ios::binary);
    if (!f) return std::nullopt;
    f.seekg(0, std::ios::end);
    const std::uint64_t fileSize = static_cast<std::uint64_t>(f.tellg());
    // A failed tellg gives -1, which becomes a huge unsigned number and is refused here too.
    if (fileSize < 64 || fileSize > kMaxFile) return std::nullopt;
    std::string head;
    if (!readAt(f, 0, 64, head)) return std::nullopt;
    // 64-bit, little-endian ELF.
    if (head.compare(0, 4,
                     "\x7f"
                     "ELF") != 0 ||
        head[4] != 2 || head[5] != 1)
        return std::nullopt;
    const std::uint64_t shoff = le(head, 0x28, 8);
    const std::uint64_t shentsize = le(head, 0x3A, 2);
    const std::uint64_t shnum = le(head, 0x3C, 2);
    const std::uint64_t shstrndx = le(head, 0x3E, 2);
    // shoff is compared first so that the subtraction cannot wrap. The product of two 16-bit
    // values fits easily, and entries of at least 64 bytes keep the fixed offsets read below
    // inside the table.
    if (shentsize < 64 || shnum == 0 || shstrndx >= shnum || shoff > fileSize ||
        shnum * shentsize > fileSize - shoff)
        return std::nullopt;
    std::string table;
    if (!readAt(f, shoff, shnum * shentsize, table)) return std::nullopt;
    const auto section = [&](std::uint64_t i, std::uint64_t& offset, std::uint64_t& size) {
        const std::uint64_t at = i * shentsize;
        offset = le(table, at + 0x18, 8);
        size = le(table, at + 0x20, 8);
        // Compared in two steps because offset + size could wrap around with values taken from the
        // file.
        return offset <= fileSize && size <= fileSize - offset;
    };
    std::uint64_t namesAt = 0, namesSize = 0;
    if (!section(shstrndx, namesAt, namesSize)) return std::nullopt;
    std::string names;
    if (!readAt(f, namesAt, namesSize, names)) return std::nullopt;
    for (std::uint64_t i = 0; i < shnum; ++i) {
        const std::uint64_t nameAt = le(table, i * shentsize, 4);
        if (nameAt >= names.size()) continue;
        // strncmp alone would accept a name table that ends early: with only ".note" left, 5 bytes
        // match. The length test demands room for the whole name and its zero.
        if (std::strncmp(names.c_str() + nameAt, kSection, names.size() - nameAt) != 0 ||
            names.size() - nameAt < sizeof kSection)
            continue;
        std::uint64_t at = 0, size = 0;
        std::string note;
        // The first section of this name decides; if it cannot be read, no later one is tried.
        if (!section(i, at, size) || !readAt(f, at, size, note)) return std::nullopt;
        // namesz, descsz, type, "Talmo\0" padded to 8, then the four numbers.
        if (note.size() < 12 + 8 + 16) return std::nullopt;
        if (le(note, 0, 4) != sizeof kOwner || le(note, 4, 4) != 16 || le(note, 8, 4) != 1 ||
            std::memcmp(note.data() + 12, kOwner, sizeof kOwner) != 0)
            return std::nullopt;
        DWORD p[4];
        // The numbers lie at 20, 24, 28 and 32, ending at 36, the least size accepted above. Each
        // is cut to 16 bits.
        for (int k = 0; k < 4; ++k)
            p[k] = static_cast<DWORD>(le(note, 20 + 4 * k, 4)) & 0xFFFF;
        VS_FIXEDFILEINFO info{};
        info.dwSignature = VS_FFI_SIGNATURE;
        info.dwStrucVersion = VS_FFI_STRUCVERSION;
        info.dwFileVersionMS = info.dwProductVersionMS = (p[0] << 16) | p[1];
        info.dwFileVersionLS = info.dwProductVersionLS = (p[2] << 16) | p[3];
        info.dwFileType = 1;  // an application
        return info;
    }
    return std::nullopt;
}

}  // namespace

extern "C" {

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle) *lpdwHandle = 0;
    if (!readNote(lptstrFilename)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    return sizeof(VS_FIXEDFILEINFO);
}

// The note is read before the buffer is looked at, so a file without one reports that even when
// the buffer is too small.
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    const std::optional<VS_FIXEDFILEINFO> info = readNote(lptstrFilename);
    if (!info) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    if (!lpData || dwLen < sizeof(VS_FIXEDFILEINFO)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpData, &*info, sizeof *info);
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
    if (!pBlock || !lpSubBlock || !lplpBuffer || !puLen) return FALSE;
    const std::u16string_view sub = talmo::u16view(lpSubBlock);
    // Only the root block is answered; string and translation queries return FALSE.
    if (sub != u"\\") return FALSE;
    VS_FIXEDFILEINFO info;
    // Copied out because the caller's block need not be aligned. It must hold at least a whole
    // VS_FIXEDFILEINFO, as no length is passed in.
    std::memcpy(&info, pBlock, sizeof info);
    if (info.dwSignature != VS_FFI_SIGNATURE) return FALSE;
    *lplpBuffer = const_cast<void*>(pBlock);
    *puLen = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}

}  // extern "C"
