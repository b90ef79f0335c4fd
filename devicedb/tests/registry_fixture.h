// A registry store of the test's own holding the settings of a test player model.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"
#include "win/registry.h"
#include "win/utf.h"

namespace talmo::devicedb::testing {

inline constexpr char kRoot[] = "HKEY_CURRENT_USER\\Software\\TalmoTest\\Hub";

struct RegistryColumn {
    std::string tag;
    int serial;
    std::string type;  // ColumnType; "-" leaves it out
    int width;
    int indexed;
};

inline std::string hex8(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// The .reg text of a device key's database settings; a negative capacity or cap leaves it out.
inline std::string deviceSettings(const std::string& key, int capacity, int cap,
                                  const std::vector<RegistryColumn>& columns) {
    std::string t;
    // One line "name"=dword:xxxxxxxx.
    auto dword = [&t](const char* name, int value) {
        t += '"';
        t += name;
        t += "\"=dword:";
        t += hex8(static_cast<std::uint32_t>(value));
        t += '\n';
    };
    const std::string device = std::string(kRoot) + "\\PortableDevice\\Devices\\" + key;
    t += "[" + device + "\\DB]\n";
    if (capacity >= 0) dword("MAX_DATABASE_RECORDS", capacity);
    if (cap >= 0) dword("MAX_CACHE_MEMORY", cap);
    t += "\n";
    const std::string columnsKey = device + "\\DB\\Columns";
    t += "[" + columnsKey + "]\n\n";
    for (const auto& c : columns) {
        t += "[" + columnsKey + "\\" + c.tag + "]\n";
        if (c.serial >= 0) dword("SerNum", c.serial);
        if (c.indexed >= 0) dword("ColumnIndexed", c.indexed);
        if (c.width >= 0) dword("ColumnWidth", c.width);
        if (c.type != "-") t += "\"ColumnType\"=\"" + c.type + "\"\n";
        t += "\n";
    }
    return t;
}

// The columns a player model typically has.
inline std::vector<RegistryColumn> typicalColumns() {
    return {
        {"FPTH", 1, "C", 128, 0},      {"FNAM", 2, "C", 64, 1},      {"TIT2", 3, "C", 64, 1},
        {"TPE1", 4, "C", 64, 1},       {"TALB", 5, "C", 64, 1},      {"TCON", 6, "C", 32, 1},
        {"TRCK", 7, "N", 4, 1},        {"TYER", 8, "N", 4, 0},       {"BITRATE", 9, "N", 4, 0},
        {"SAMPLERATE", 10, "N", 4, 0}, {"TOTALTIME", 11, "N", 4, 0}, {"FILESIZE", 12, "N", 4, 0},
        {"FRMT", 13, "N", 4, 0},       {"XSRC", 14, "N", 4, 0},      {"COMM", 15, "C", 64, 0},
        {"@DU1", 16, "N", 4, 0},       {"@DU6", 17, "N", 4, 0}};
}

// Points the registry at a file of the test's own and fills it.
inline void useRegistry(const ScratchFolder& scratch, const std::string& regText) {
    const std::string store = scratch.local("registry.db");
    setenv("TALMO_REGISTRY", store.c_str(), 1);
    talmo::registry::reopenStore();
    const std::string text =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_CURRENT_USER\\Software\\QS_CASCADE_001]\n"
        "\"company\"=\"TalmoTest\"\n\"product\"=\"Hub\"\n\n" +
        regText;
    ASSERT_EQ(talmo::registry::importText(talmo::toUtf16(text)), ERROR_SUCCESS) << text;
}

}  // namespace talmo::devicedb::testing
