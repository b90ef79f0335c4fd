// The metadata editor and its header attributes over TagLib's ASF support.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asffile.h>
#include <tbytevectorstream.h>
#include <tfilestream.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "asf_internal.h"
#include "win/batched_replacements.h"
#include "win/file.h"
#include "win/path.h"
#include "win/utf.h"
#include "win/wmsdk.h"

namespace talmo::asf {

namespace {

// An attribute's value. Binary values read from a header share the bytes the header was read
// into (a picture is not copied at every open); the others hold their own.
class ValueBytes {
  public:
    ValueBytes() = default;
    ValueBytes(const std::vector<BYTE>& bytes)
        : bytes_(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size())) {
    }
    explicit ValueBytes(TagLib::ByteVector shared) : bytes_(std::move(shared)) {}

    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.isEmpty(); }
    const BYTE* data() const { return reinterpret_cast<const BYTE*>(bytes_.data()); }
    const TagLib::ByteVector& bytes() const { return bytes_; }

  private:
    TagLib::ByteVector bytes_;
};

struct Attribute {
    WORD stream = 0;
    std::u16string name;
    WMT_ATTR_DATATYPE type = WMT_TYPE_STRING;
    ValueBytes value;
    int language = 0;
    bool derived = false;  // from the header itself: read-only
};

// The content description: stream 0, strings, kept apart from the other attributes in the file.
enum class Description { none, title, author, copyright, description, rating };

Description descriptionOf(std::u16string_view name) {
    if (name == g_wszWMTitle) return Description::title;
    if (name == g_wszWMAuthor) return Description::author;
    if (name == g_wszWMCopyright) return Description::copyright;
    if (name == g_wszWMDescription) return Description::description;
    if (name == g_wszWMRating) return Description::rating;
    return Description::none;
}

bool isDerivedName(std::u16string_view name) {
    return name == g_wszWMDuration || name == g_wszWMBitrate || name == g_wszWMProtected ||
           name == g_wszWMSeekable;
}

// ---- values ----

std::vector<BYTE> stringValue(std::u16string_view text) {
    std::vector<BYTE> out((text.size() + 1) * 2, 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[2 * i] = static_cast<BYTE>(text[i] & 0xFF);
        out[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
    }
    return out;
}

// The text of a string value: up to its first zero unit (an odd last byte is ignored).
std::u16string stringOf(const BYTE* data, std::size_t length) {
    std::u16string out;
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) break;
        out += c;
    }
    return out;
}

template <class T>
std::vector<BYTE> numberValue(T v) {
    std::vector<BYTE> out(sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<BYTE>(static_cast<std::uint64_t>(v) >> (8 * i));
    return out;
}

template <class T>
T numberOf(const ValueBytes& value) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T) && i < value.size(); ++i)
        v |= static_cast<std::uint64_t>(value.data()[i]) << (8 * i);
    return static_cast<T>(v);
}

std::u16string toU16(const TagLib::String& s) {
    TagLib::ByteVector bytes = s.data(TagLib::String::UTF16LE);
    std::u16string out;
    out.reserve(bytes.size() / 2);
    for (unsigned i = 0; i + 1 < bytes.size(); i += 2)
        out += static_cast<char16_t>(static_cast<BYTE>(bytes[i]) |
                                     (static_cast<BYTE>(bytes[i + 1]) << 8));
    return out;
}

TagLib::String fromU16(std::u16string_view text) {
    std::vector<BYTE> bytes = stringValue(text);
    bytes.resize(bytes.size() - 2);  // no terminator
    return TagLib::String(TagLib::ByteVector(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<unsigned>(bytes.size())),
                          TagLib::String::UTF16LE);
}

std::optional<Attribute> fromTagLib(const std::u16string& name, const TagLib::ASF::Attribute& a) {
    Attribute out;
    out.name = name;
    out.stream = static_cast<WORD>(a.stream());
    out.language = a.language();
    switch (a.type()) {
        case TagLib::ASF::Attribute::UnicodeType:
            out.type = WMT_TYPE_STRING;
            out.value = stringValue(toU16(a.toString()));
            break;
        case TagLib::ASF::Attribute::BytesType:
        case TagLib::ASF::Attribute::GuidType: {
            out.type =
                a.type() == TagLib::ASF::Attribute::GuidType ? WMT_TYPE_GUID : WMT_TYPE_BINARY;
            out.value = ValueBytes(a.toByteVector());
            if (out.type == WMT_TYPE_GUID && out.value.size() != 16) return std::nullopt;
            break;
        }
        case TagLib::ASF::Attribute::BoolType:
            out.type = WMT_TYPE_BOOL;
            out.value = numberValue<std::uint32_t>(a.toBool() ? 1 : 0);
            break;
        case TagLib::ASF::Attribute::DWordType:
            out.type = WMT_TYPE_DWORD;
            out.value = numberValue<std::uint32_t>(a.toUInt());
            break;
        case TagLib::ASF::Attribute::QWordType:
            out.type = WMT_TYPE_QWORD;
            out.value = numberValue<std::uint64_t>(a.toULongLong());
            break;
        case TagLib::ASF::Attribute::WordType:
            out.type = WMT_TYPE_WORD;
            out.value = numberValue<std::uint16_t>(a.toUShort());
            break;
        default:
            return std::nullopt;
    }
    return out;
}

TagLib::ASF::Attribute toTagLib(const Attribute& a) {
    TagLib::ASF::Attribute out;
    switch (a.type) {
        case WMT_TYPE_STRING:
            out = TagLib::ASF::Attribute(fromU16(stringOf(a.value.data(), a.value.size())));
            break;
        case WMT_TYPE_BINARY:
        case WMT_TYPE_GUID:  // not reached: GUID values are refused by SetAttribute
            out = TagLib::ASF::Attribute(a.value.bytes());
            break;
        case WMT_TYPE_BOOL:
            out = TagLib::ASF::Attribute(numberOf<std::uint32_t>(a.value) != 0);
            break;
        case WMT_TYPE_DWORD:
            out =
                TagLib::ASF::Attribute(static_cast<unsigned int>(numberOf<std::uint32_t>(a.value)));
            break;
        case WMT_TYPE_QWORD:
            out = TagLib::ASF::Attribute(
                static_cast<unsigned long long>(numberOf<std::uint64_t>(a.value)));
            break;
        case WMT_TYPE_WORD:
            out = TagLib::ASF::Attribute(
                static_cast<unsigned short>(numberOf<std::uint16_t>(a.value)));
            break;
    }
    out.setStream(a.stream);
    out.setLanguage(a.language);
    return out;
}

// Reads every attribute of an opened file, the header's own first.
std::vector<Attribute> readAttributes(TagLib::ASF::File& file) {
    std::vector<Attribute> out;
    if (const TagLib::ASF::Properties* p = file.audioProperties()) {
        if (p->lengthInMilliseconds() > 0) {
            Attribute a{0,
                        g_wszWMDuration,
                        WMT_TYPE_QWORD,
                        numberValue<std::uint64_t>(
                            static_cast<std::uint64_t>(p->lengthInMilliseconds()) * 10000u),
                        0,
                        true};
            out.push_back(std::move(a));
        }
        if (p->bitrate() > 0) {
            Attribute a{
                0,
                g_wszWMBitrate,
                WMT_TYPE_DWORD,
                numberValue<std::uint32_t>(static_cast<std::uint32_t>(p->bitrate()) * 1000u),
                0,
                true};
            out.push_back(std::move(a));
        }
        Attribute a{0,
                    g_wszWMProtected,
                    WMT_TYPE_BOOL,
                    numberValue<std::uint32_t>(p->isEncrypted() ? 1 : 0),
                    0,
                    true};
        out.push_back(std::move(a));
    }
    TagLib::ASF::Tag* tag = file.tag();
    if (!tag) return out;
    const std::pair<const char16_t*, TagLib::String> description[] = {
        {g_wszWMTitle, tag->title()},         {g_wszWMAuthor, tag->artist()},
        {g_wszWMCopyright, tag->copyright()}, {g_wszWMDescription, tag->comment()},
        {g_wszWMRating, tag->rating()},
    };
    for (const auto& [name, text] : description)
        if (!text.isEmpty())
            out.push_back(Attribute{0, name, WMT_TYPE_STRING, stringValue(toU16(text)), 0, false});
    for (const auto& [key, list] : tag->attributeListMap()) {
        std::u16string name = toU16(key);
        for (const TagLib::ASF::Attribute& a : list)
            if (std::optional<Attribute> mine = fromTagLib(name, a))
                out.push_back(std::move(*mine));
    }
    return out;
}

// ---- the header's bounds ----

// The most attribute records a header may declare: what the attribute count of one stream can
// express. Real files declare a few dozen.
constexpr std::uint64_t kMaxAttributeRecords = 0xFFFF;

// Object identifiers as they stand in the file.
constexpr unsigned char kContentDescriptionGuid[16] = {
    0x33, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr unsigned char kExtendedContentDescriptionGuid[16] = {
    0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11, 0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50};
constexpr unsigned char kHeaderExtensionGuid[16] = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                                    0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr unsigned char kMetadataGuid[16] = {0xEA, 0xCB, 0xF8, 0xC5, 0xAF, 0x5B, 0x77, 0x48,
                                             0x84, 0x67, 0xAA, 0x8C, 0x44, 0xFA, 0x4C, 0xCA};
constexpr unsigned char kMetadataLibraryGuid[16] = {0x94, 0x1C, 0x23, 0x44, 0x98, 0x94, 0xD1, 0x49,
                                                    0xA1, 0x41, 0x1D, 0x13, 0x4E, 0x45, 0x70, 0x54};

// The first bytes of a file, read as they are asked for: the header walk, the parser and the
// attributes all work from one read of the header (two when the header is larger than the first
// block), instead of a seek and a read of its own for every field.
class HeaderBytes {
  public:
    // The file behind `fd` (kept open by the caller), `length` bytes long.
    HeaderBytes(int fd, long long length) : fd_(fd), length_(length) {}
    // Bytes in memory.
    HeaderBytes(const void* data, std::size_t size)
        : buffer_(static_cast<const char*>(data), static_cast<unsigned>(size)),
          length_(static_cast<long long>(size)),
          have_(static_cast<long long>(size)) {}

    long long length() const { return length_; }

    // Makes the bytes [0, end) available; false when the file holds fewer.
    bool ensure(long long end) {
        if (end <= have_) return true;
        if (end > length_ || fd_ < 0) return false;
        // A first small block gives the header's size; the second read takes the rest of it,
        // unless it claims more than a header holds, which is then read as far as it is walked.
        long long want = std::max<long long>(end, have_ == 0 ? kFirstBlock : 0);
        if (have_ >= 30) {
            const long long headerSize = buffer_.toLongLong(16, false);
            if (headerSize > want && headerSize <= kMostAtOnce) want = headerSize;
            want = std::max(want, std::min<long long>(2 * have_, kMostAtOnce));
        }
        want = std::min(want, length_);
        buffer_.resize(static_cast<unsigned>(want));
        char* data = buffer_.data();
        while (have_ < want) {
            ssize_t n = ::pread(fd_, data + have_, static_cast<std::size_t>(want - have_),
                                static_cast<off_t>(have_));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            have_ += n;
        }
        buffer_.resize(static_cast<unsigned>(have_));
        return end <= have_;
    }

    // The bytes read so far (ensure first); shared, not copied, by what is made of them.
    const TagLib::ByteVector& bytes() const { return buffer_; }
    const unsigned char* data() const {
        return reinterpret_cast<const unsigned char*>(buffer_.data());
    }

  private:
    static constexpr long long kFirstBlock = 4096;
    static constexpr long long kMostAtOnce = 16 << 20;

    int fd_ = -1;
    TagLib::ByteVector buffer_;
    long long length_ = 0;
    long long have_ = 0;
};

// Walks the header's objects and attribute records the way TagLib's ASF parser reads them, before
// it does. That parser trusts every count and length: it creates each record a count declares,
// even past the end of its object or of the file, and reads the next object wherever the last
// record ended. A small file can so make it allocate gigabytes. The walk accepts a header only
// when every object lies inside the header, every object whose records the parser reads is filled
// by them exactly (so the parser meets the same objects as the walk), and the records number no
// more than kMaxAttributeRecords.
class HeaderWalk {
  public:
    HeaderWalk(HeaderBytes& bytes, long long headerEnd) : bytes_(bytes), headerEnd_(headerEnd) {}

    bool plausible() {
        unsigned char b[24];
        if (!read(24, 4, headerEnd_, b)) return false;
        std::uint32_t objects = le32(b);
        long long at = 30;
        for (std::uint32_t i = 0; i < objects; ++i) {
            if (!read(at, 24, headerEnd_, b)) return false;
            std::uint64_t size = le64(b + 16);
            if (size < 24 || size > static_cast<std::uint64_t>(headerEnd_ - at)) return false;
            long long end = at + static_cast<long long>(size);
            bool ok = true;
            if (std::memcmp(b, kContentDescriptionGuid, 16) == 0)
                ok = contentDescription(at + 24, end);
            else if (std::memcmp(b, kExtendedContentDescriptionGuid, 16) == 0)
                ok = records(at + 24, end, 0);
            else if (std::memcmp(b, kHeaderExtensionGuid, 16) == 0)
                ok = headerExtension(at, end);
            if (!ok) return false;
            at = end;
        }
        objectsEnd_ = at;
        return true;
    }

    // Where the last object ends: the parser reads nothing beyond (after plausible()).
    long long objectsEnd() const { return objectsEnd_; }

  private:
    static std::uint32_t le16(const unsigned char* p) { return p[0] | p[1] << 8; }
    static std::uint32_t le32(const unsigned char* p) {
        return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
    }
    static std::uint64_t le64(const unsigned char* p) {
        return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
    }

    // `count` bytes at `at`, all before `limit`.
    bool read(long long at, unsigned count, long long limit, unsigned char* out) {
        if (at < 0 || at > limit || count > limit - at) return false;
        if (!bytes_.ensure(at + count)) return false;
        std::memcpy(out, bytes_.data() + at, count);
        return true;
    }

    // Five lengths, then the five strings.
    bool contentDescription(long long at, long long end) {
        unsigned char b[10];
        if (!read(at, 10, end, b)) return false;
        long long length = 10;
        for (int i = 0; i < 5; ++i)
            length += le16(b + 2 * i);
        return length == end - at;
    }

    // The records of an extended content description (kind 0), a metadata object (1) or a
    // metadata library (2): a count, then the records.
    bool records(long long at, long long end, int kind) {
        unsigned char b[12];
        if (!read(at, 2, end, b)) return false;
        std::uint32_t count = le16(b);
        records_ += count;
        if (records_ > kMaxAttributeRecords) return false;
        at += 2;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint64_t type = 0, size = 0;
            if (kind == 0) {
                // Name length, name, type, value length.
                if (!read(at, 2, end, b)) return false;
                at += 2 + static_cast<long long>(le16(b));
                if (!read(at, 4, end, b)) return false;
                type = le16(b);
                size = le16(b + 2);
                at += 4;
            } else {
                // Language, stream, name length, type, value length; the name.
                if (!read(at, 12, end, b)) return false;
                type = le16(b + 6);
                size = le32(b + 8);
                at += 12 + static_cast<long long>(le16(b + 4));
            }
            // The parser reads numbers by their type, whatever length the record states.
            switch (type) {
                case 5:  // WORD
                    size = 2;
                    break;
                case 2:  // BOOL: a DWORD here, a WORD in the metadata objects
                    size = kind == 0 ? 4 : 2;
                    break;
                case 3:  // DWORD
                    size = 4;
                    break;
                case 4:  // QWORD
                    size = 8;
                    break;
                case 0:  // string
                case 1:  // bytes
                case 6:  // GUID
                    break;
                default:  // nothing is read
                    size = 0;
                    break;
            }
            if (at > end || size > static_cast<std::uint64_t>(end - at)) return false;
            at += static_cast<long long>(size);
        }
        return at == end;
    }

    // Reserved GUID and WORD, the size of the data, then objects filling the data.
    bool headerExtension(long long object, long long end) {
        unsigned char b[24];
        if (!read(object + 42, 4, end, b)) return false;
        long long at = object + 46;
        if (le32(b) != end - at) return false;
        while (at < end) {
            if (!read(at, 24, end, b)) return false;
            std::uint64_t size = le64(b + 16);
            if (size < 24 || size > static_cast<std::uint64_t>(end - at)) return false;
            long long objectEnd = at + static_cast<long long>(size);
            if (std::memcmp(b, kMetadataGuid, 16) == 0 && !records(at + 24, objectEnd, 1))
                return false;
            if (std::memcmp(b, kMetadataLibraryGuid, 16) == 0 && !records(at + 24, objectEnd, 2))
                return false;
            at = objectEnd;
        }
        return true;
    }

    HeaderBytes& bytes_;
    long long headerEnd_;
    long long objectsEnd_ = 0;
    std::uint64_t records_ = 0;
};

// Whether the parser may read the header: the whole header is in the file (a header cut short is
// damaged, even where its first objects can still be read) and its walk holds. Where the header's
// objects end when it does; nothing when it does not.
std::optional<long long> plausibleHeader(HeaderBytes& bytes) {
    if (!bytes.ensure(30)) return std::nullopt;
    const unsigned char* head = bytes.data();
    long long headerSize = 0;
    for (int i = 7; i >= 0; --i)
        headerSize =
            static_cast<long long>(static_cast<std::uint64_t>(headerSize) << 8 | head[16 + i]);
    if (headerSize < 30 || headerSize > bytes.length()) return std::nullopt;
    HeaderWalk walk(bytes, headerSize);
    if (!walk.plausible()) return std::nullopt;
    return walk.objectsEnd();
}

constexpr unsigned char kFilePropertiesGuid[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                   0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};

// The file properties' seekable flag (bit 1 of the flags at offset 88); nothing without that
// object. `header` holds the objects of a header found plausible.
std::optional<bool> seekableFlag(const TagLib::ByteVector& header) {
    if (header.size() < 30) return std::nullopt;
    const long long headerSize = header.toLongLong(16, false);
    const unsigned objects = header.toUInt(24, false);
    const long long have = header.size();
    long long at = 30;
    for (unsigned i = 0; i < objects && at + 24 <= headerSize && at + 24 <= have; ++i) {
        const long long size = header.toLongLong(static_cast<unsigned>(at + 16), false);
        if (size < 24 || size > headerSize - at) break;
        if (std::memcmp(header.data() + at, kFilePropertiesGuid, 16) == 0 && size >= 92) {
            if (at + 92 <= have)
                return (header.toUInt(static_cast<unsigned>(at + 88), false) & 2) != 0;
        }
        at += size;
    }
    return std::nullopt;
}

// Writes `size` bytes through the file layer's handle; false with the error when it failed.
bool writeAll(HANDLE out, const unsigned char* data, std::size_t size, DWORD& error) {
    for (std::size_t done = 0; done < size;) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD wrote = 0;
        if (!WriteFile(out, data + done, want, &wrote, nullptr) || wrote == 0) {
            error = GetLastError();
            return false;
        }
        done += wrote;
    }
    return true;
}

// Appends the bytes [from, to) of `in` (the file the header was read from) to `out`; false with
// the error on any short read or failed write.
bool copyTail(int in, long long from, long long to, HANDLE out, DWORD& error) {
    std::vector<unsigned char> buffer(1 << 20);
    for (long long at = from; at < to;) {
        const ssize_t n = ::pread(in, buffer.data(),
                                  static_cast<std::size_t>(std::min<long long>(
                                      to - at, static_cast<long long>(buffer.size()))),
                                  static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? fs::win32FromErrno(errno) : ERROR_HANDLE_EOF;
            return false;
        }
        if (!writeAll(out, buffer.data(), static_cast<std::size_t>(n), error)) return false;
        at += n;
    }
    return true;
}

HRESULT errnoResult(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return NS_E_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return E_ACCESSDENIED;
        case ENOSPC:
        case EDQUOT:
            return HRESULT_FROM_WIN32(112);  // ERROR_DISK_FULL
        default:
            return E_FAIL;
    }
}

// A failure of the file layer as the editor tells it: the errors it told before keep their
// values, others (a player's volume that must be checked: ERROR_DISK_CORRUPT) their own.
HRESULT win32Result(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return NS_E_FILE_NOT_FOUND;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return E_ACCESSDENIED;
        case ERROR_SUCCESS:
            return E_FAIL;
        default:
            return HRESULT_FROM_WIN32(error);
    }
}

class Editor final : public IWMMetadataEditor, public IWMHeaderInfo3 {
  public:
    // ---- IUnknown (shared by both interfaces) ----
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWMMetadataEditor))
            *ppv = static_cast<IWMMetadataEditor*>(this);
        else if (IsEqualGUID(riid, IID_IWMHeaderInfo) || IsEqualGUID(riid, IID_IWMHeaderInfo2) ||
                 IsEqualGUID(riid, IID_IWMHeaderInfo3))
            *ppv = static_cast<IWMHeaderInfo3*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG r = --refs_;
        if (r == 0) delete this;
        return r;
    }

    // ---- IWMMetadataEditor ----
    HRESULT Open(const WCHAR* pwszFilename) override {
        return guarded([&] { return openFile(pwszFilename); });
    }

    HRESULT Close() override {
        std::lock_guard lock(mutex_);
        if (!open_) return E_UNEXPECTED;
        reset();
        return S_OK;
    }

    HRESULT Flush() override {
        return guarded([&] {
            std::lock_guard lock(mutex_);
            if (!open_) return E_UNEXPECTED;
            if (onMemory_) return E_NOTIMPL;
            HRESULT hr = dirty_.empty() ? S_OK : save();
            reset();
            return hr;
        });
    }

    HRESULT openFile(const WCHAR* pwszFilename) {
        if (!pwszFilename) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        if (open_) return E_UNEXPECTED;
        std::u16string path(pwszFilename);
        std::optional<std::string> native = fs::toNative(path);
        if (!native) return NS_E_FILE_NOT_FOUND;
        // Only a regular file is opened: opening a pipe or a device could wait or act.
        struct stat st {};
        if (::stat(native->c_str(), &st) != 0)
            return errno == ENOENT || errno == ENOTDIR ? NS_E_FILE_NOT_FOUND
                                                       : NS_E_FILE_OPEN_FAILED;
        if (!S_ISREG(st.st_mode)) return NS_E_FILE_OPEN_FAILED;
        int fd = ::open(native->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return NS_E_FILE_OPEN_FAILED;
        HRESULT hr = NS_E_FILE_OPEN_FAILED;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            HeaderBytes bytes(fd, static_cast<long long>(st.st_size));
            hr = guarded([&] { return load(bytes); });
        }
        ::close(fd);
        if (FAILED(hr)) return hr;
        native_ = *native;
        path_ = path;
        onMemory_ = false;
        open_ = true;
        return S_OK;
    }

    // ---- IWMHeaderInfo ----
    HRESULT GetAttributeCount(WORD wStreamNum, WORD* pcAttributes) override {
        if (!pcAttributes) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        if (!open_) return E_UNEXPECTED;
        auto it = byStream_.find(wStreamNum);
        std::size_t n = it == byStream_.end() ? 0 : it->second.size();
        *pcAttributes = static_cast<WORD>(std::min<std::size_t>(n, 0xFFFF));
        return S_OK;
    }

    HRESULT GetAttributeByIndex(WORD wIndex, WORD* pwStreamNum, WCHAR* pwszName, WORD* pcchNameLen,
                                WMT_ATTR_DATATYPE* pType, BYTE* pValue, WORD* pcbLength) override {
        if (!pwStreamNum || !pcchNameLen || !pType || !pcbLength) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        if (!open_) return E_UNEXPECTED;
        auto it = byStream_.find(*pwStreamNum);
        if (it == byStream_.end() || wIndex >= it->second.size()) return E_INVALIDARG;
        const Attribute* found = &attributes_[it->second[wIndex]];
        if (found->name.size() + 1 > 0xFFFF) return E_UNEXPECTED;
        WORD nameLength = static_cast<WORD>(found->name.size() + 1);
        bool nameFits = !pwszName || *pcchNameLen >= nameLength;
        bool valueFits = !pValue || *pcbLength >= found->value.size();
        if (found->value.size() > 0xFFFF) return ASF_E_BUFFERTOOSMALL;
        if (!nameFits || !valueFits) {
            *pcchNameLen = nameLength;
            *pcbLength = static_cast<WORD>(found->value.size());
            return ASF_E_BUFFERTOOSMALL;
        }
        if (pwszName) {
            std::memcpy(pwszName, found->name.data(), found->name.size() * sizeof(char16_t));
            pwszName[found->name.size()] = 0;
        }
        *pcchNameLen = nameLength;
        return copyValue(*found, pType, pValue, pcbLength);
    }

    HRESULT GetAttributeByName(WORD* pwStreamNum, LPCWSTR pszName, WMT_ATTR_DATATYPE* pType,
                               BYTE* pValue, WORD* pcbLength) override {
        if (!pwStreamNum || !pszName || !pType || !pcbLength) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        if (!open_) return E_UNEXPECTED;
        std::u16string_view name(pszName);
        for (const Attribute& a : attributes_)
            if (a.stream == *pwStreamNum && a.name == name) {
                if (a.value.size() > 0xFFFF) return ASF_E_BUFFERTOOSMALL;
                if (pValue && *pcbLength < a.value.size()) {
                    *pcbLength = static_cast<WORD>(a.value.size());
                    return ASF_E_BUFFERTOOSMALL;
                }
                return copyValue(a, pType, pValue, pcbLength);
            }
        return ASF_E_NOTFOUND;
    }

    HRESULT SetAttribute(WORD wStreamNum, LPCWSTR pszName, WMT_ATTR_DATATYPE Type,
                         const BYTE* pValue, WORD cbLength) override {
        return guarded([&] { return setAttribute(wStreamNum, pszName, Type, pValue, cbLength); });
    }

    HRESULT setAttribute(WORD wStreamNum, LPCWSTR pszName, WMT_ATTR_DATATYPE Type,
                         const BYTE* pValue, WORD cbLength) {
        if (!pszName || !*pszName || (!pValue && cbLength > 0)) return E_INVALIDARG;
        std::u16string_view name(pszName);
        if (name.size() > 1024 || wStreamNum > 127) return E_INVALIDARG;
        std::size_t expected = 0;
        switch (Type) {
            case WMT_TYPE_DWORD:
            case WMT_TYPE_BOOL:
                expected = 4;
                break;
            case WMT_TYPE_QWORD:
                expected = 8;
                break;
            case WMT_TYPE_WORD:
                expected = 2;
                break;
            case WMT_TYPE_STRING:
                if (cbLength % 2 != 0) return E_INVALIDARG;
                break;
            case WMT_TYPE_BINARY:
                break;
            case WMT_TYPE_GUID:  // TagLib writes no GUID values
                return E_NOTIMPL;
            default:
                return E_INVALIDARG;
        }
        if (expected && cbLength != expected) return E_INVALIDARG;
        if (isDerivedName(name) && wStreamNum == 0) return E_ACCESSDENIED;
        bool description = wStreamNum == 0 && descriptionOf(name) != Description::none;
        if (description && Type != WMT_TYPE_STRING) return E_INVALIDARG;

        std::lock_guard lock(mutex_);
        if (!open_) return E_UNEXPECTED;
        Attribute value;
        value.stream = wStreamNum;
        value.name = std::u16string(name);
        value.type = Type;
        if (Type == WMT_TYPE_STRING) {
            value.value = stringValue(stringOf(pValue, cbLength));  // always terminated
            // The terminator must fit the 16-bit length too: a longer value could not be read
            // back, and a content description field would be saved with its length wrapped to 0.
            if (value.value.size() > 0xFFFF) return E_INVALIDARG;
        } else
            value.value =
                ValueBytes(TagLib::ByteVector(reinterpret_cast<const char*>(pValue), cbLength));
        // The new value takes the place of the first old one; the others of that name go.
        auto it = attributes_.begin();
        bool placed = false;
        while (it != attributes_.end()) {
            if (it->stream == wStreamNum && it->name == name && !it->derived) {
                if (!placed) {
                    value.language = it->language;
                    *it = value;
                    placed = true;
                    ++it;
                } else {
                    it = attributes_.erase(it);
                }
            } else {
                ++it;
            }
        }
        if (!placed) attributes_.push_back(std::move(value));
        reindex();
        dirty_.insert(std::u16string(name));
        return S_OK;
    }

    HRESULT GetMarkerCount(WORD* pcMarkers) override {
        if (!pcMarkers) return E_INVALIDARG;
        *pcMarkers = 0;
        return S_OK;
    }
    HRESULT GetMarker(WORD, WCHAR*, WORD*, QWORD*) override { return E_INVALIDARG; }
    HRESULT AddMarker(LPCWSTR, QWORD) override { return E_NOTIMPL; }
    HRESULT RemoveMarker(WORD) override { return E_INVALIDARG; }
    HRESULT GetScriptCount(WORD* pcScripts) override {
        if (!pcScripts) return E_INVALIDARG;
        *pcScripts = 0;
        return S_OK;
    }
    HRESULT GetScript(WORD, WCHAR*, WORD*, WCHAR*, WORD*, QWORD*) override { return E_INVALIDARG; }
    HRESULT AddScript(LPCWSTR, LPCWSTR, QWORD) override { return E_NOTIMPL; }
    HRESULT RemoveScript(WORD) override { return E_INVALIDARG; }

    // ---- IWMHeaderInfo2 ----
    HRESULT GetCodecInfoCount(DWORD* pcCodecInfos) override {
        if (!pcCodecInfos) return E_INVALIDARG;
        *pcCodecInfos = 0;
        return S_OK;
    }
    HRESULT GetCodecInfo(DWORD, WORD*, WCHAR*, WORD*, WCHAR*, WORD*, WORD*, BYTE*) override {
        return E_INVALIDARG;
    }

    // ---- IWMHeaderInfo3 ----
    HRESULT GetAttributeCountEx(WORD wStreamNum, WORD* pcAttributes) override {
        if (wStreamNum != 0xFFFF) return GetAttributeCount(wStreamNum, pcAttributes);
        if (!pcAttributes) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        if (!open_) return E_UNEXPECTED;
        *pcAttributes = static_cast<WORD>(std::min<std::size_t>(attributes_.size(), 0xFFFF));
        return S_OK;
    }

    HRESULT GetAttributeIndices(WORD wStreamNum, LPCWSTR pwszName, WORD*, WORD* pwIndices,
                                WORD* pwCount) override {
        if (!pwCount) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        if (!open_) return E_UNEXPECTED;
        std::vector<WORD> found;
        auto it = byStream_.find(wStreamNum);
        if (it != byStream_.end())
            for (std::size_t i = 0; i < it->second.size() && i < 0xFFFF; ++i)
                if (!pwszName || attributes_[it->second[i]].name == pwszName)
                    found.push_back(static_cast<WORD>(i));
        if (pwIndices && *pwCount < found.size()) {
            *pwCount = static_cast<WORD>(found.size());
            return ASF_E_BUFFERTOOSMALL;
        }
        if (pwIndices) std::copy(found.begin(), found.end(), pwIndices);
        *pwCount = static_cast<WORD>(found.size());
        return S_OK;
    }

    HRESULT GetAttributeByIndexEx(WORD wStreamNum, WORD wIndex, LPWSTR pwszName, WORD* pwNameLen,
                                  WMT_ATTR_DATATYPE* pType, WORD* pwLangIndex, BYTE* pValue,
                                  DWORD* pdwDataLength) override {
        if (!pdwDataLength) return E_INVALIDARG;
        WORD stream = wStreamNum;
        WORD length = static_cast<WORD>(std::min<DWORD>(*pdwDataLength, 0xFFFF));
        HRESULT hr =
            GetAttributeByIndex(wIndex, &stream, pwszName, pwNameLen, pType, pValue, &length);
        *pdwDataLength = length;
        if (pwLangIndex) *pwLangIndex = 0;
        return hr;
    }

    HRESULT ModifyAttribute(WORD, WORD, WMT_ATTR_DATATYPE, WORD, const BYTE*, DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT AddAttribute(WORD, LPCWSTR, WORD*, WMT_ATTR_DATATYPE, WORD, const BYTE*,
                         DWORD) override {
        return E_NOTIMPL;
    }

    HRESULT DeleteAttribute(WORD wStreamNum, WORD wIndex) override {
        return guarded([&]() -> HRESULT {
            std::lock_guard lock(mutex_);
            if (!open_) return E_UNEXPECTED;
            auto it = byStream_.find(wStreamNum);
            if (it == byStream_.end() || wIndex >= it->second.size()) return E_INVALIDARG;
            const std::size_t at = it->second[wIndex];
            Attribute& a = attributes_[at];
            if (a.derived) return E_ACCESSDENIED;
            dirty_.insert(a.name);
            // A content description field is a fixed place of the header: it becomes empty.
            if (wStreamNum == 0 && descriptionOf(a.name) != Description::none)
                a.value = stringValue(u"");
            else
                attributes_.erase(attributes_.begin() + static_cast<std::ptrdiff_t>(at));
            reindex();
            return S_OK;
        });
    }

    HRESULT AddCodecInfo(LPCWSTR, LPCWSTR, WORD, WORD, const BYTE*) override { return E_NOTIMPL; }

    // ---- on memory ----
    HRESULT openOnMemory(const void* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        HeaderBytes bytes(data, size);
        HRESULT hr = load(bytes);
        if (FAILED(hr)) return hr;
        onMemory_ = true;
        open_ = true;
        return S_OK;
    }

  private:
    ~Editor() = default;

    // Parses the header once, from memory: the parser reads nothing past the header's last
    // object, so those bytes are all it is given.
    HRESULT load(HeaderBytes& bytes) {
        std::optional<long long> objectsEnd = plausibleHeader(bytes);
        if (!objectsEnd || !bytes.ensure(*objectsEnd)) return ASF_E_INVALIDHEADER;
        const TagLib::ByteVector header = bytes.bytes().mid(0, static_cast<unsigned>(*objectsEnd));
        TagLib::ByteVectorStream stream(header);
        TagLib::ASF::File file(&stream, true, TagLib::AudioProperties::Average);
        if (!file.isValid()) return ASF_E_INVALIDHEADER;
        attributes_ = readAttributes(file);
        if (std::optional<bool> seekable = seekableFlag(header))
            attributes_.insert(attributes_.begin(),
                               Attribute{0, g_wszWMSeekable, WMT_TYPE_BOOL,
                                         numberValue<std::uint32_t>(*seekable ? 1 : 0), 0, true});
        reindex();
        dirty_.clear();
        return S_OK;
    }

    void reindex() {
        byStream_.clear();
        for (std::size_t i = 0; i < attributes_.size(); ++i)
            byStream_[attributes_[i].stream].push_back(i);
    }

    static HRESULT copyValue(const Attribute& a, WMT_ATTR_DATATYPE* pType, BYTE* pValue,
                             WORD* pcbLength) {
        *pType = a.type;
        if (pValue && !a.value.empty()) std::memcpy(pValue, a.value.data(), a.value.size());
        *pcbLength = static_cast<WORD>(a.value.size());
        return S_OK;
    }

    void reset() {
        open_ = false;
        onMemory_ = false;
        attributes_.clear();
        byStream_.clear();
        dirty_.clear();
        native_.clear();
        path_.clear();
    }

    // Puts the changed names into `file`.
    void apply(TagLib::ASF::File& file) const {
        TagLib::ASF::Tag* tag = file.tag();
        for (const std::u16string& name : dirty_) {
            TagLib::ASF::AttributeList list;
            std::optional<TagLib::String> descriptionText;
            for (const Attribute& a : attributes_) {
                if (a.name != name || a.derived) continue;
                if (a.stream == 0 && descriptionOf(name) != Description::none)
                    descriptionText = fromU16(stringOf(a.value.data(), a.value.size()));
                else
                    list.append(toTagLib(a));
            }
            if (descriptionText) {
                switch (descriptionOf(name)) {
                    case Description::title:
                        tag->setTitle(*descriptionText);
                        break;
                    case Description::author:
                        tag->setArtist(*descriptionText);
                        break;
                    case Description::copyright:
                        tag->setCopyright(*descriptionText);
                        break;
                    case Description::description:
                        tag->setComment(*descriptionText);
                        break;
                    case Description::rating:
                        tag->setRating(*descriptionText);
                        break;
                    case Description::none:
                        break;
                }
            }
            TagLib::String key = fromU16(name);
            if (list.isEmpty())
                tag->removeItem(key);
            else
                tag->setAttribute(key, list);
        }
    }

    // Writes the changes into a new file beside the old one and renames it over the old one, so
    // that the name always holds a whole file. Only the header is parsed and rewritten, in
    // memory; the data after it goes to the new file in the kernel where it can.
    HRESULT save() {
        int original = ::open(native_.c_str(), O_RDONLY | O_CLOEXEC);
        if (original < 0) return errnoResult(errno);
        struct stat st {};
        if (::fstat(original, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(original);
            return NS_E_FILE_OPEN_FAILED;
        }
        // Read-only is the lack of write permission, also for a user whom the system would let
        // write anyway (root).
        if ((st.st_mode & 0222) == 0) {
            ::close(original);
            return errnoResult(EACCES);
        }
        // The file must be writable by us, as it would be if it were rewritten in place. Asked of
        // the file layer, as every write of the save: on a player's volume that must be checked
        // (or whose read failed) it refuses before anything is written.
        HANDLE probe = CreateFileW(path_.c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            ::close(original);
            return win32Result(error);
        }
        CloseHandle(probe);

        // The file may have changed since it was opened: its header is walked again, from the
        // same descriptor the data is then copied from.
        HeaderBytes bytes(original, static_cast<long long>(st.st_size));
        std::optional<long long> objectsEnd = plausibleHeader(bytes);
        const long long headerSize = objectsEnd ? bytes.bytes().toLongLong(16, false) : 0;
        if (!objectsEnd || !bytes.ensure(headerSize)) {
            ::close(original);
            return E_FAIL;
        }
        TagLib::ByteVector header = bytes.bytes().mid(0, static_cast<unsigned>(headerSize));
        {
            TagLib::ByteVectorStream stream(header);
            TagLib::ASF::File file(&stream, false);
            bool ok = file.isValid();
            if (ok) {
                apply(file);
                ok = file.save();
            }
            if (!ok) {
                ::close(original);
                return E_FAIL;
            }
            header = *stream.data();
        }

        // The new file takes the old one's place through the file layer: written beside it under
        // a name of its own with the old one's permissions, forced to the disk, then renamed over
        // it with its folder forced, so that the name always holds a whole file. A batch of
        // replacements this thread runs (a tag edit of many songs) puts it in place with the
        // others and tells a failure there; otherwise it is put in place here.
        const bool ownBatch = !talmo::fs::replacementsBatched();
        talmo::fs::ReplacementBatch batch(1);
        HANDLE copy = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (copy == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            ::close(original);
            return win32Result(error);
        }
        // The empty texts the file did not have before are dropped from the new header.
        const DescriptionTexts hadBefore = presentDescriptions(original);
        std::vector<unsigned char> newHeader(header.begin(), header.end());
        const std::uint64_t tail = static_cast<std::uint64_t>(st.st_size - headerSize);
        const bool readable =
            dropNewEmptyDescriptions(newHeader, newHeader.size() + tail, hadBefore) != kUnreadable;
        DWORD error = ERROR_SUCCESS;
        bool ok = readable && writeAll(copy, newHeader.data(), newHeader.size(), error) &&
                  copyTail(original, headerSize, st.st_size, copy, error);
        ::close(original);
        if (!ok) talmo::fs::discardNewContent(copy);
        CloseHandle(copy);
        if (ownBatch && !batch.Flush() && ok) {
            ok = false;
            error = ERROR_WRITE_FAULT;
        }
        if (!ok) return error ? win32Result(error) : E_FAIL;
        return S_OK;
    }

    std::atomic<ULONG> refs_{1};
    std::mutex mutex_;
    bool open_ = false;
    bool onMemory_ = false;
    std::string native_;
    std::u16string path_;  // as the caller named it, for the file layer
    std::vector<Attribute> attributes_;
    // The positions in attributes_ of each stream's attributes, in order.
    std::map<WORD, std::vector<std::size_t>> byStream_;
    std::set<std::u16string> dirty_;
};

}  // namespace

HRESULT createEditorOnMemory(const void* data, std::size_t size, IWMMetadataEditor** ppEditor) {
    if (!ppEditor) return E_POINTER;
    *ppEditor = nullptr;
    if (!data && size) return E_INVALIDARG;
    if (size > 0x7FFFFFFF) return E_INVALIDARG;
    Editor* editor = new (std::nothrow) Editor;
    if (!editor) return E_OUTOFMEMORY;
    HRESULT hr = guarded([&] { return editor->openOnMemory(data, size); });
    if (FAILED(hr)) {
        editor->Release();
        return hr;
    }
    *ppEditor = editor;
    return S_OK;
}

}  // namespace talmo::asf

extern "C" TALMO_API HRESULT WMCreateEditor(IWMMetadataEditor** ppEditor) {
    if (!ppEditor) return E_POINTER;
    *ppEditor = nullptr;
    auto* editor = new (std::nothrow) talmo::asf::Editor;
    if (!editor) return E_OUTOFMEMORY;
    *ppEditor = editor;
    return S_OK;
}
