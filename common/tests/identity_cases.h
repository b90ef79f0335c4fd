// The cases of the player identity rule (matchDeviceIdentity), shared by every component test
// that recognises the player through it, so that all of them give the same answers.
//
// The drive answers vendor "TALMO" and product "Q5 Player" (blanks to their field widths). Each
// case is a list of player nodes below PortableDevice\Devices and the node expected to match
// (empty: none).
#pragma once

#include <string>

namespace identitycases {

struct Case {
    const char* name;
    const char16_t* nodes;  // .reg lines below the Devices key ("[" opens a node, "@count=" sets
                            // MaxDeviceCount)
    const char16_t* expected;
};

inline constexpr Case kCases[] = {
    {"case is ignored", u"@count=1\n[Dev0]\n\"DeviceID\"=\"talmo   q5\"\n", u"Dev0"},
    {"ordinal order: upper case sorts first",
     u"@count=2\n[Dev0]\n\"DeviceID\"=\"q5 player\"\n[Dev1]\n\"DeviceID\"=\"TALMO\"\n", u"Dev1"},
    {"a duplicate DeviceID: the higher node wins",
     u"@count=2\n[Dev0]\n\"DeviceID\"=\"TALMO\"\n[Dev1]\n\"DeviceID\"=\"TALMO\"\n", u"Dev1"},
    {"no MaxDeviceCount", u"[Dev0]\n\"DeviceID\"=\"TALMO\"\n", u""},
    {"a gap ends the list",
     u"@count=3\n[Dev0]\n\"DeviceID\"=\"ACME\"\n[Dev2]\n\"DeviceID\"=\"TALMO\"\n", u""},
    {"a node without DeviceID ends the list",
     u"@count=2\n[Dev0]\n\"DeviceType\"=dword:00000001\n[Dev1]\n\"DeviceID\"=\"TALMO\"\n", u""},
    {"the match may be anywhere", u"@count=1\n[Dev0]\n\"DeviceID\"=\"O   Q5 P\"\n", u"Dev0"},
    {"no match", u"@count=1\n[Dev0]\n\"DeviceID\"=\"Q6\"\n", u""},
    {"an empty DeviceID matches nothing", u"@count=1\n[Dev0]\n\"DeviceID\"=\"\"\n", u""},
};

// The .reg text of a case's nodes below `devicesKey` (a path below HKEY_CURRENT_USER);
// `extraPerNode` is added to every node (a test that needs more values of each).
inline std::u16string regText(const Case& c, const std::u16string& devicesKey,
                              const std::u16string& extraPerNode = u"") {
    std::u16string reg =
        u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\" + devicesKey + u"]\r\n";
    std::u16string nodes = c.nodes;
    for (std::size_t pos = 0; pos < nodes.size();) {
        std::size_t nl = nodes.find(u'\n', pos);
        std::u16string line = nodes.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.starts_with(u"@count="))
            line = u"\"MaxDeviceCount\"=dword:0000000" + line.substr(7);
        else if (line.starts_with(u"[")) {
            const std::u16string node = line.substr(1, line.size() - 2);
            line = u"[HKEY_CURRENT_USER\\" + devicesKey + u"\\" + node + u"]";
            if (!extraPerNode.empty()) {
                std::u16string extra = extraPerNode;
                for (std::size_t at; (at = extra.find(u"@NODE@")) != std::u16string::npos;)
                    extra.replace(at, 6, node);
                line += u"\r\n" + extra;
            }
        }
        reg += line + u"\r\n";
    }
    return reg;
}

}  // namespace identitycases
