#include "Utils.h"

#include <cstring>
#include <ctime>
#include <mutex>

namespace talmo::iso {

namespace {
constexpr const char* kUnit = "Utils.cpp";

void CheckDir(const void* record, const char* method, int line) {
    if (!record)
        Raise<E_NullPointer>(method, kUnit, line, "Null pointer to target directory structure");
}
void CheckPath(const void* record, const char* method, int line) {
    if (!record)
        Raise<E_NullPointer>(method, kUnit, line, "Null pointer to target path table structure");
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

long long Seconds(const std::tm& t) {
    return DaysFromCivil(t.tm_year + 1900LL, static_cast<unsigned>(t.tm_mon + 1),
                         static_cast<unsigned>(t.tm_mday)) *
               86400 +
           t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec;
}

std::mutex g_timeLock;  // gmtime's buffer is shared by the whole process

int OffsetOfLocal(std::tm local) {
    std::lock_guard<std::mutex> lock(g_timeLock);
    local.tm_isdst = -1;
    std::time_t t = std::mktime(&local);
    if (t == static_cast<std::time_t>(-1)) return 0;
    const std::tm* g = std::gmtime(&t);
    if (!g) return 0;
    long long diff = Seconds(local) - Seconds(*g);
    return static_cast<int>(diff / 900);  // truncation toward zero
}
}  // namespace

void ISO_SetBoth32(u8* f, u32 v) {
    for (int i = 0; i < 4; ++i) {
        f[i] = static_cast<u8>(v >> (8 * i));
        f[7 - i] = static_cast<u8>(v >> (8 * i));
    }
}
void ISO_SetBoth16(u8* f, u16 v) {
    f[0] = f[3] = static_cast<u8>(v & 0xFF);
    f[1] = f[2] = static_cast<u8>(v >> 8);
}
u32 ISO_Swap32(u32 v) {
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}
u32 ISO_GetLE32(const u8* f) {
    return f[0] | (u32(f[1]) << 8) | (u32(f[2]) << 16) | (u32(f[3]) << 24);
}
u32 ISO_GetBE32(const u8* f) {
    return f[3] | (u32(f[2]) << 8) | (u32(f[1]) << 16) | (u32(f[0]) << 24);
}

int ISO_LocalZoneOffset() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    {
        std::lock_guard<std::mutex> lock(g_timeLock);
        const std::tm* l = std::localtime(&now);
        if (!l) return 0;
        local = *l;
    }
    return OffsetOfLocal(local);
}

int ISO_LocalZoneOffsetAt(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return OffsetOfLocal(t);
}

void ISO_VolDate_SetUnspecified(u8* field) {
    std::memset(field, '0', 16);
    field[16] = 0;
}

void ISO_VolDate_Set(u8* field, int year, int month, int day, int hour, int minute, int second,
                     int hundredths) {
    auto clamp = [](int v, int max) { return (v < 0 || v > max) ? 99 : v; };
    if (year > 9999) year = 9999;
    if (year < 0) year = 0;
    char tmp[20];
    std::snprintf(tmp, sizeof tmp, "%04d%02d%02d%02d%02d%02d%02d", year, clamp(month, 12),
                  clamp(day, 31), clamp(hour, 24), clamp(minute, 59), clamp(second, 59),
                  clamp(hundredths, 99));
    std::memcpy(field, tmp, 16);
}

void ISO_Dir_ClearRecordingDate(u8* field) {
    std::memset(field, 0, 7);
}

void ISO_Dir_SetRecordingDate(u8* field, int year, int month, int day, int hour, int minute,
                              int second) {
    auto clamp = [](int v, int max) { return v > max ? 255 : v; };
    field[0] = static_cast<u8>((year - 1900) & 0xFF);
    field[1] = static_cast<u8>(clamp(month, 12));
    field[2] = static_cast<u8>(clamp(day, 31));
    field[3] = static_cast<u8>(clamp(hour, 24));
    field[4] = static_cast<u8>(clamp(minute, 59));
    field[5] = static_cast<u8>(clamp(second, 59));
    // The offset in force at that date: a summer date carries daylight saving.
    field[6] = static_cast<u8>(
        static_cast<signed char>(ISO_LocalZoneOffsetAt(year, month, day, hour, minute, second)));
}

u8 ISO_Dir_GetRecordLength(const _ISO_Directory* r) {
    CheckDir(r, "ISO_Dir_GetRecordLength", 201);
    return r->LengthOfDirectoryRecord;
}

u8 ISO_Dir_RecordLengthForName(const char* identifier) {
    u8 n = static_cast<u8>(std::strlen(identifier));
    return static_cast<u8>(35 + n + ((n % 2 == 0) ? 1 : 0));
}

void ISO_Dir_InitDir(_ISO_Directory* r) {
    CheckDir(r, "ISO_Dir_InitDir", 226);
    std::memset(r, 0, 33);
    ISO_Dir_ClearRecordingDate(r->RecordingDT);
    ISO_SetBoth16(r->VolumeSequenceNumber, 1);
}

void ISO_Dir_InitThisDir(_ISO_Directory* r) {
    CheckDir(r, "ISO_Dir_InitThisDir", 237);
    ISO_Dir_InitDir(r);
    r->LengthOfDirectoryRecord = 34;
    r->FileFlags = 2;
    r->LengthOfFileIdentifier = 1;
    r->FileIdentifier[0] = 0;
}

void ISO_Dir_InitParentDir(_ISO_Directory* r) {
    CheckDir(r, "ISO_Dir_InitParentDir", 248);
    ISO_Dir_InitDir(r);
    r->LengthOfDirectoryRecord = 34;
    r->FileFlags = 2;
    r->LengthOfFileIdentifier = 1;
    r->FileIdentifier[0] = 1;
}

void ISO_Dir_SetName(_ISO_Directory* r, const char* identifier, u8 flags) {
    CheckDir(r, "ISO_Dir_SetName", 259);
    u8 n = static_cast<u8>(std::strlen(identifier));
    r->LengthOfFileIdentifier = n;
    u8* p = reinterpret_cast<u8*>(r) + 33;
    std::memcpy(p, identifier, n);
    std::size_t len = n;
    if (n % 2 == 0) p[len++] = 0;
    p[len] = 0;
    p[len + 1] = 0;
    r->LengthOfDirectoryRecord = ISO_Dir_RecordLengthForName(identifier);
    r->FileFlags = flags;
}

void ISO_Dir_SetData(_ISO_Directory* r, u32 location, u32 size) {
    CheckDir(r, "ISO_Dir_SetData", 276);
    ISO_SetBoth32(r->LocationOfExtent, location);
    ISO_SetBoth32(r->DataLength, size);
}
void ISO_Dir_SetDataSize(_ISO_Directory* r, u32 size) {
    CheckDir(r, "ISO_Dir_SetDataSize", 284);
    ISO_SetBoth32(r->DataLength, size);
}
void ISO_Dir_SetDataLocation(_ISO_Directory* r, u32 location) {
    CheckDir(r, "ISO_Dir_SetDataLocation", 291);
    ISO_SetBoth32(r->LocationOfExtent, location);
}
const char* ISO_Dir_GetIdentifier(const _ISO_Directory* r) {
    CheckDir(r, "ISO_Dir_GetIdentifier", 298);
    return reinterpret_cast<const char*>(r) + 33;
}

int ISO_Path_InitRoot(_ISO_PathTable* r) {
    CheckPath(r, "ISO_Path_InitRoot", 307);
    r->LengthOfDirectoryIdentifier = 1;
    r->ExtendedAttributeRecordLength = 0;
    ISO_Path_SetParent(r, 1);
    r->DirectoryIdentifier[0] = 0;
    r->DirectoryIdentifier[1] = 0;
    return 10;
}
void ISO_Path_SetParent(_ISO_PathTable* r, u16 number) {
    CheckPath(r, "ISO_Path_SetParent", 318);
    r->ParentDirectoryNumber[0] = static_cast<u8>(number & 0xFF);
    r->ParentDirectoryNumber[1] = static_cast<u8>(number >> 8);
}
void ISO_Path_SetLocation(_ISO_PathTable* r, u32 location) {
    CheckPath(r, "ISO_Path_SetLocation", 325);
    for (int i = 0; i < 4; ++i)
        r->LocationOfExtent[i] = static_cast<u8>(location >> (8 * i));
}
int ISO_Path_RecordLengthForName(const char* identifier) {
    int n = static_cast<int>(std::strlen(identifier));
    return 8 + n + (n % 2);
}
int ISO_Path_SetName(_ISO_PathTable* r, const char* identifier) {
    CheckPath(r, "ISO_Path_SetName", 338);
    u8 n = static_cast<u8>(std::strlen(identifier));
    r->LengthOfDirectoryIdentifier = n;
    r->ExtendedAttributeRecordLength = 0;
    u8* p = reinterpret_cast<u8*>(r) + 8;
    std::memcpy(p, identifier, n);
    if (n % 2) p[n] = 0;
    return 8 + n + (n % 2);
}

int ISO_CopyBasePart(char* out, int size, const char* name) {
    int n = 0;
    for (const char* p = name; n < size - 1 && !ISO_IsNameEnd(*p) && *p != '.' && *p != '~'; ++p)
        out[n++] = ISO_ToDChar(*p);
    out[n] = '\0';
    return n;
}

int ISO_CopyExtPart(char* out, int size, const char* name, int start) {
    int dot = -1;
    for (int i = start; !ISO_IsNameEnd(name[i]); ++i)
        if (name[i] == '.') dot = i + 1;
    if (dot < 0) {
        out[0] = '\0';
        return 0;
    }
    int n = 0;
    for (int i = dot; n < size - 1 && !ISO_IsNameEnd(name[i]) && name[i] != '.'; ++i)
        out[n++] = ISO_ToDChar(name[i]);
    out[n] = '\0';
    return n;
}

int ISO_MakeShortName(char* out, int /*size*/, const char* name) {
    char base[9], ext[4];
    int b = ISO_CopyBasePart(base, 9, name);
    int e = ISO_CopyExtPart(ext, 4, name, b);
    bool dot = false;
    for (int i = b; !ISO_IsNameEnd(name[i]); ++i)
        if (name[i] == '.') dot = true;
    std::memcpy(out, base, static_cast<std::size_t>(b));
    int n = b;
    if (dot) {
        out[n++] = '.';
        std::memcpy(out + n, ext, static_cast<std::size_t>(e));
        n += e;
    }
    out[n] = '\0';
    return n;
}

}  // namespace talmo::iso
