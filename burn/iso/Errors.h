// Error classes, the library's small string class, text conversions and the (disabled) trace
// stream of the ISO 9660 image library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <string>
#include <string_view>

namespace talmo::iso {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s32 = std::int32_t;

// The library's own heap string: a NUL-terminated copy of the text (or no buffer at all).
class cstring {
  public:
    cstring();
    cstring(const char* text);  // NOLINT(google-explicit-constructor)
    cstring(const cstring& other);
    cstring(const std::string& text);  // NOLINT(google-explicit-constructor)
    cstring(const char16_t* wide);     // low byte of each unit
    explicit cstring(int value);       // "%d"
    explicit cstring(unsigned value);  // "%u"
    ~cstring();

    cstring& operator=(const cstring& other);
    cstring& operator=(const char* text);

    cstring operator+(const cstring& other) const;
    cstring operator+(const char* text) const;
    cstring operator+(int value) const;
    cstring operator+(unsigned value) const;
    cstring operator+(const char16_t* wide) const;

    const char* c_str() const { return buf_ ? buf_ : ""; }
    bool HasBuffer() const { return buf_ != nullptr; }
    std::size_t length() const { return len_; }
    const char* at(std::size_t index) const { return buf_ ? buf_ + index : nullptr; }

    friend std::ostream& operator<<(std::ostream& os, const cstring& s);

  private:
    void assign(const char* text, std::size_t len);
    char* buf_ = nullptr;
    std::size_t len_ = 0;
};

// Root of every error the library throws. Objects are thrown by value.
class KVRT_Exception {
  public:
    KVRT_Exception(const cstring& name, const cstring& location, const cstring& comment);
    KVRT_Exception(const KVRT_Exception& other);
    KVRT_Exception& operator=(const KVRT_Exception& other) = default;

    virtual void Print() const;
    virtual const char* GetName() const;
    virtual const char* GetRaisedAt() const;
    virtual const char* GetComment() const;
    virtual void SetName(const cstring& name);
    virtual void SetRaisedAt(const cstring& location);
    virtual void SetComment(const cstring& comment);
    virtual ~KVRT_Exception();

    // The two lines of Print, for callers that log elsewhere.
    std::string Text() const;

  private:
    cstring name_;
    cstring location_;
    cstring comment_;
};

#define TALMO_ISO_ERROR(cls, base)                                                              \
    class cls : public base {                                                                   \
      public:                                                                                   \
        cls(const cstring& name, const cstring& location, const cstring& comment)               \
            : base(name, location, comment) {}                                                  \
        cls(const cstring& location, const cstring& comment) : base(#cls, location, comment) {} \
    };

TALMO_ISO_ERROR(E_ORB, KVRT_Exception)
TALMO_ISO_ERROR(E_DuplicateObject, E_ORB)
TALMO_ISO_ERROR(E_NoSuchObject, E_ORB)
TALMO_ISO_ERROR(E_IO, KVRT_Exception)
TALMO_ISO_ERROR(E_InvalidPath, E_IO)
TALMO_ISO_ERROR(E_NoSuchPath, E_InvalidPath)
TALMO_ISO_ERROR(E_NoSuchDirEntry, E_InvalidPath)
TALMO_ISO_ERROR(E_InvalidRequest, KVRT_Exception)
TALMO_ISO_ERROR(E_NullPointer, KVRT_Exception)
TALMO_ISO_ERROR(E_InvalidObject, KVRT_Exception)
TALMO_ISO_ERROR(E_InvalidParameter, KVRT_Exception)
TALMO_ISO_ERROR(E_UnsuppMethod, KVRT_Exception)
TALMO_ISO_ERROR(E_UnsuppRequest, KVRT_Exception)
TALMO_ISO_ERROR(E_OutOfResources, KVRT_Exception)
TALMO_ISO_ERROR(E_ShouldNeverHappen, KVRT_Exception)

#undef TALMO_ISO_ERROR

// "method:[unit.cpp:line]"
// A unit named in a location is the file of that name in this folder, except these, which are
// held by another file:
//   unit                                     file
//   DM.cpp                                   SessionMaster.cpp
//   GetRelease.cpp                           Reader.cpp
//   Guard.cpp                                Tree.cpp
//   init.cpp                                 Reader.cpp, FilesystemManager.cpp
//   Interface.cpp                            ScanDiscFlat.cpp, SimpleORB.cpp
//   ISO9660_FilesystemManager-Templates.cpp  BuildTree.cpp, ManagerImpl.h
//   Register.cpp                             Reader.cpp
//   SwitchToFile.cpp                         ScanDiscFlat.cpp
std::string FormatLocation(const char* method, const char* unit, int line);

// Every raise site of the library: build the location text and throw by value.
template <class E>
[[noreturn]] void Raise(const char* method, const char* unit, int line,
                        const std::string& comment) {
    throw E(cstring(FormatLocation(method, unit, line)), cstring(comment));
}

// ---- Text ----------------------------------------------------------------------------------
// Narrow text is UTF-8, wide text UTF-16. Malformed input becomes U+FFFD (one per maximal
// ill-formed subsequence, as Python's errors="replace" does); a lone surrogate becomes U+FFFD.
std::string NarrowFromWide(std::u16string_view wide);
std::u16string WideFromNarrow(std::string_view text);

// Bounded forms: the result and its terminator always fit the capacity; a text that needs the
// whole capacity or more converts to an empty text. Returns the number of units written.
std::size_t NarrowFromWide(char* dest, std::size_t capacity, const char16_t* wide);
std::size_t WideFromNarrow(char16_t* dest, std::size_t capacity, const char* text);

std::size_t TextLength(const char* text);
std::size_t TextLength(const char16_t* text);
void TextClear(char* text);
void TextClear(char16_t* text);
void TextCopy(char* dest, const char* src, std::size_t count);
void TextCopy(char16_t* dest, const char16_t* src, std::size_t count);

// min(length, capacity / 2) units, high byte first, no terminator. Returns the units written.
std::size_t ToUcs2BigEndian(u8* dest, std::size_t byteCapacity, std::u16string_view wide);
// Copies the big-endian text and swaps every unit into host order (in place).
void FromUcs2BigEndian(char16_t* dest, const char16_t* bigEndian);

bool IsPathSeparator(char c);
bool IsPathSeparator(char16_t c);
template <class C>
const char* CharTypeName();
template <>
inline const char* CharTypeName<char>() {
    return "char";
}
template <>
inline const char* CharTypeName<char16_t>() {
    return "Wchar";
}

u16 ISO_Swap16(u16 value);
char JolietChar(char c);
void FillUcs2(u8* field, std::size_t byteLength, char c);
// A null text fills the whole field with UCS-2 '$'.
void ToJolietText(u8* field, std::size_t byteLength, const char* text);
// Identifier of a Joliet directory record into a host-order wide buffer; drops a trailing ";1".
void FromJolietIdentifier(const u8* record, char16_t* buffer, std::size_t byteCapacity);

// ---- Trace stream --------------------------------------------------------------------------
// Exists for the library's trace statements; constructed disabled and never enabled.
class SystemLog {
  public:
    SystemLog();
    SystemLog& operator<<(long value);
    SystemLog& operator<<(int value) { return *this << static_cast<long>(value); }
    SystemLog& operator<<(unsigned value) { return *this << static_cast<long>(value); }
    SystemLog& operator<<(short value) { return *this << static_cast<long>(value); }
    SystemLog& operator<<(const void* p);
    SystemLog& operator<<(char c);
    SystemLog& operator<<(const char* text);
    SystemLog& operator<<(const std::string& text) { return *this << text.c_str(); }
    SystemLog& operator<<(const cstring& text) { return *this << text.c_str(); }
    SystemLog& operator<<(const char16_t* wide);
    SystemLog& operator<<(SystemLog& (*manip)(SystemLog&)) { return manip(*this); }
    void SetHex(bool hex) { hex_ = hex; }
    void Flush();
    bool Enabled() const { return enabled_; }

    static SystemLog& Instance();

  private:
    void put(const char* text, std::size_t len);
    char line_[8192];
    std::size_t count_ = 0;
    bool enabled_ = false;
    std::FILE* target_;
    bool hex_ = false;
};
SystemLog& hex(SystemLog& log);
SystemLog& dec(SystemLog& log);
SystemLog& flush(SystemLog& log);

}  // namespace talmo::iso
