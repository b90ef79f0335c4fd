/*
 * Turns the text form of a drive profile into a DriveProfile. loadProfile picks the text, either
 * one of three built-in strings or a file named after "@", resets the result to the struct's
 * defaults and hands both to parseProfile. That reads one key per line and overwrites just the
 * fields the text names, so a short profile is a set of changes to the defaults. Built-in and file
 * profiles take the same path, and an unknown key or malformed value stops the parse with the
 * line's number and text.
 */
#include "profile.h"

#include <fstream>
#include <sstream>

namespace talmo::scsi::sim {

namespace {

// Keys absent here, such as page2a, vendor-level and cue-needs, keep the defaults of DriveProfile.
const char* const kMmc3 = R"(vendor TALMOSIM
product SIM CD/DVD-RW
revision 3.10
mmc 3
read-flags 3f
write-flags 37
flags4 f1 77 29 23
buffer 2048
read-speeds 48 40 32 24 16 8
write-speeds 48 32 24 16 8 4
write-types 0 1 2 3
block-types 0 1 2 3 8 10 11 12 13
profiles 0008 0009 000a 0010 0011 0013 0014 001a 001b
feature 0002 00
feature 0003 29 00 00 00
feature 0010 08 00 01 00
feature 001e 03 00 00 00
feature 0021 00 00 00 04 08 0c 10 20
feature 002d 47 00 00 00
feature 002e 7f 00 00 00
feature 0107 07 00 00 00
short-header 0
)";

// With no profiles or feature lines, both of those stay empty, as an mmc level below 3 has no use
// for them.
const char* const kMmc2 = R"(vendor TALMOSIM
product SIM CD-RW MMC2
revision 2.00
mmc 2
read-flags 3b
write-flags 03
flags4 71 67 29 23
buffer 1024
read-speeds 32 24 16 8
write-speeds 8 4 2
write-types 0 1 2 3
block-types 0 1 3 8 10
short-header 0
)";

// The bare write keys at the end matter: ReadInts clears its vector before reading, so they
// replace the default speeds and types with empty lists. Leaving the lines out would keep the
// defaults of a writer.
const char* const kReader = R"(vendor TALMOSIM
product SIM CD-ROM
revision 1.00
mmc 2
read-flags 03
write-flags 00
flags4 71 63 29 23
buffer 128
read-speeds 40 32 24 16 8
write-speeds
write-types
block-types
short-header 0
)";

// Always false, so that a caller can store the reason and return in one statement; the error
// pointer may be null.
bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// Replaces the vector with the numbers left in the stream, read in the given base. No numbers at
// all is a success with an empty vector; after a bad one, the values read before it stay in the
// vector.
template <class T>
bool ReadInts(std::istringstream& ls, std::vector<T>& out, int base) {
    out.clear();
    std::string tok;
    while (ls >> tok) {
        try {
            std::size_t used = 0;
            long v = std::stol(tok, &used, base);
            // Comparing the length used refuses trailing characters, such as "12x" in base 10. The
            // range fits both element types in use here, int and uint16_t, so the cast below loses
            // nothing.
            if (used != tok.size() || v < 0 || v > 0xFFFF) return false;
            out.push_back(static_cast<T>(v));
        } catch (...) {
            // std::stol throws both for text that is no number and for one too large for long.
            return false;
        }
    }
    return true;
}

}  // namespace

// Works on p as it stands, without resetting it. A repeated key takes its last value, and after a
// failure the fields set by earlier lines remain changed.
bool parseProfile(const std::string& text, DriveProfile& p, std::string* error) {
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        std::istringstream ls(line);
        std::string key;
        if (!(ls >> key) || key[0] == '#') continue;
        std::string rest;
        std::getline(ls, rest);
        // Extraction of the key stops at the space after it, so the rest begins with that space.
        // Only leading spaces are cut; inner and trailing ones stay in the text fields.
        auto start = rest.find_first_not_of(' ');
        rest = start == std::string::npos ? "" : rest.substr(start);
        std::istringstream rs(rest);
        bool ok = true;
        std::vector<int> ints;
        std::vector<std::uint8_t> bytes;
        if (key == "vendor") {
            p.vendor = rest;
        } else if (key == "product") {
            p.product = rest;
        } else if (key == "revision") {
            p.revision = rest;
        } else if (key == "mmc") {
            ok = ReadInts(rs, ints, 10) && ints.size() == 1;
            if (ok) p.mmc = ints[0];
        } else if (key == "read-flags" || key == "write-flags") {
            ok = ReadInts(rs, ints, 16) && ints.size() == 1 && ints[0] < 256;
            if (ok)
                (key == "read-flags" ? p.readFlags : p.writeFlags) =
                    static_cast<std::uint8_t>(ints[0]);
        } else if (key == "flags4") {
            ok = ReadInts(rs, ints, 16) && ints.size() == 4;
            for (int i = 0; ok && i < 4; ++i)
                p.flags4[i] = static_cast<std::uint8_t>(ints[i]);
        } else if (key == "buffer") {
            ok = ReadInts(rs, ints, 10) && ints.size() == 1;
            if (ok) p.bufferKb = static_cast<std::uint16_t>(ints[0]);
        } else if (key == "read-speeds") {
            ok = ReadInts(rs, p.readSpeeds, 10);
        } else if (key == "write-speeds") {
            ok = ReadInts(rs, p.writeSpeeds, 10);
        } else if (key == "write-types") {
            ok = ReadInts(rs, p.writeTypes, 10);
        } else if (key == "block-types") {
            ok = ReadInts(rs, p.blockTypes, 10);
        } else if (key == "profiles") {
            ok = ReadInts(rs, p.profiles, 16);
        } else if (key == "feature") {
            std::string code;
            // The first word is the feature code and what follows is its data, which may be empty.
            ok = static_cast<bool>(rs >> code);
            std::vector<int> data;
            ok = ok && ReadInts(rs, data, 16);
            if (ok) {
                auto& f = p.features[static_cast<std::uint16_t>(std::stoi(code, nullptr, 16))];
                // Assigning replaces the data of an earlier line with the same code; the bytes are
                // not appended.
                f.assign(data.begin(), data.end());
            }
        } else if (key == "page2a") {
            std::vector<int> data;
            ok = ReadInts(rs, data, 16);
            p.page2a.assign(data.begin(), data.end());
        } else if (key == "vendor-level") {
            ok = ReadInts(rs, ints, 10) && ints.size() == 1;
            if (ok) p.vendorLevel = ints[0] != 0;
        } else if (key == "format-polls") {
            ok = ReadInts(rs, ints, 10) && ints.size() == 1 && ints[0] >= 0;
            if (ok) p.formatPolls = ints[0];
        } else if (key == "cue-needs") {
            std::string word;
            // Words only switch needs on, so several may share a line or be spread over more than
            // one.
            while (ok && rs >> word) {
                if (word == "simple")
                    p.cueNeedsSimple = true;
                else if (word == "gap150")
                    p.cueNeedsGap150 = true;
                else if (word == "edge-forms")
                    p.cueNeedsEdgeForms = true;
                else
                    ok = false;
            }
        } else if (key == "short-header") {
            ok = ReadInts(rs, ints, 10) && ints.size() == 1;
            if (ok) p.shortHeader = ints[0] != 0;
        } else {
            ok = false;
        }
        if (!ok) return Fail(error, "profile line " + std::to_string(lineNo) + ": " + line);
    }
    return true;
}

bool loadProfile(const std::string& name, DriveProfile& out, std::string* error) {
    std::string text;
    // An empty name stands for the default drive; testing it first also makes the look at name[0]
    // further down valid.
    if (name.empty() || name == "mmc3") {
        text = kMmc3;
    } else if (name == "mmc2") {
        text = kMmc2;
    } else if (name == "reader") {
        text = kReader;
    } else if (name[0] == '@') {
        std::ifstream in(name.substr(1));
        if (!in) return Fail(error, "cannot read drive profile " + name.substr(1));
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    } else {
        return Fail(error, "unknown drive profile " + name);
    }
    // Reset only once the text is in hand: an unknown name or an unreadable file leaves the
    // caller's profile untouched, while a parse error does not.
    out = DriveProfile{};
    return parseProfile(text, out, error);
}

}  // namespace talmo::scsi::sim
