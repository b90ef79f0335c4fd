// The agent's settings, tables and player detection without windows: values read from a registry
// of the test's own, the device texts trimmed, and canned storage answers judged (offsets outside
// the answer give no text).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "agent_settings.h"
#include "common/registry_value.h"
#include "option_manager.h"
#include "player_detection.h"
#include "registry_access.h"
#include "support.h"
#include "win/registry.h"

namespace {

using namespace agent;
using shelltest::OwnRegistry;
using shelltest::TempDir;

// Gives each test a registry of its own in a temporary folder, so stored values do not pass from
// one test to the next.
class AgentSettings : public ::testing::Test {
  protected:
    // Declared before the registry, which is built from it; members are destroyed in reverse
    // order, so the folder also outlives the registry.
    TempDir dir;
    OwnRegistry registry{dir};
    // Puts the section line of the hub's key in front, so a test lists only its value lines. Later
    // calls write to the same key and replace a value of the same name.
    void values(std::u16string_view lines) const {
        registry.import(u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\n" +
                        std::u16string(lines));
    }
};

TEST_F(AgentSettings, MissingValuesGiveTheirDefaults) {
    EXPECT_EQ(IsAutoDeviceOn(), 1u);
    EXPECT_EQ(GetProgramPath(), u"");
    EXPECT_EQ(GetDeviceLanguage(), u"");
    EXPECT_EQ(GetDeviceMode(), u"");
    EXPECT_EQ(GetLinkIndex(), 0);
    // Neither preset is 0, so a reader that wrote zeros for a missing value would be noticed.
    unsigned major = 7, minor = 8;
    GetInstalledFirmwareVersion(major, minor);
    EXPECT_EQ(major, 7u);  // left as the caller preset them
    EXPECT_EQ(minor, 8u);
    // productID missing: the model is "TALMO Q5".
    EXPECT_EQ(ModelImageStringId(GetProductID()), 629u);
}

// A number one program writes is read by the others whatever form its writer chose: the main
// program's 4-byte binary switches (its option saving), the agent's and the control's DWORDs, and
// shorter or big-endian numbers of hand-edited stores.
TEST_F(AgentSettings, NumbersReadTheSameWhateverTheirWriterStoredThem) {
    constexpr const char16_t* kKey = u"Software\\Talmo\\Talmo Hub";
    // Stores bytes under exactly the given type and size, past the writers of the programs. A
    // failed ASSERT returns from this lambda only, which is enough to keep the unopened key from
    // being used; the test itself goes on.
    auto raw = [&](const char16_t* name, DWORD type, const void* bytes, DWORD size) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(bytes), size),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    };
    // One way of storing a number: the name labels a failure, and the function stores the number
    // under the given value name.
    struct Writer {
        const char* name;
        std::function<void(const char16_t*, DWORD)> write;
    };
    const Writer writers[] = {
        {"main program's options",
         [&](const char16_t* name, DWORD n) {
             // The options are saved for the link index too. That stores the same number as
             // autodevice again, so the value written just before does not change. Other names
             // than autodevice are then written through the registry settings.
             OPTION_INFO o;
             o.m_bAutoDevice = static_cast<int>(n);
             COptionManager(o).SaveOption();
             if (std::u16string_view(name) != u"autodevice") {
                 CRegistrySettings s;
                 ASSERT_TRUE(s.OpenKey(kKey, TRUE));
                 s.WriteInt(name, static_cast<LONG>(n));
             }
         }},
        {"registry settings' DWORD",
         [&](const char16_t* name, DWORD n) {
             CRegistrySettings s;
             ASSERT_TRUE(s.OpenKey(kKey, TRUE));
             s.WriteDWORD(name, n);
         }},
        {"REG_DWORD",
         [&](const char16_t* name, DWORD n) {
             CRegistryValue v;
             v.SetDWORD(n);
             CRegistryKey().WriteValue(kKey, name, v);
         }},
        {"two bytes", [&](const char16_t* name, DWORD n) { raw(name, REG_BINARY, &n, 2); }},
        {"REG_DWORD_BIG_ENDIAN",
         [&](const char16_t* name, DWORD n) {
             // The highest byte comes first: 7 is stored as 0, 0, 0, 7. A reader that ignored the
             // type on a little-endian machine would get 117440512.
             const BYTE b[4] = {static_cast<BYTE>(n >> 24), static_cast<BYTE>(n >> 16),
                                static_cast<BYTE>(n >> 8), static_cast<BYTE>(n)};
             raw(name, REG_DWORD_BIG_ENDIAN, b, 4);
         }},
    };
    for (const Writer& w : writers) {
        // All three numbers fit into the two-byte form. The 7 shows that the number itself
        // survives and is not reduced to on or off.
        for (DWORD n : {0u, 1u, 7u}) {
            SCOPED_TRACE(std::string(w.name) + " " + std::to_string(n));
            w.write(u"autodevice", n);
            w.write(u"linkindex", n);
            EXPECT_EQ(IsAutoDeviceOn(), n) << "the agent";
            EXPECT_EQ(GetLinkIndex(), static_cast<int>(n)) << "the agent";
            OPTION_INFO back;
            // No writer stores 99, so a load that left the member alone would fail the comparison;
            // `read` below is preset for the same reason.
            back.m_bAutoDevice = 99;
            COptionManager(back).LoadOption();
            EXPECT_EQ(back.m_bAutoDevice, static_cast<int>(n)) << "the main program";
            DWORD read = 99;
            EXPECT_TRUE(ReadRegistryNumber(HKEY_CURRENT_USER, kKey, u"autodevice", read));
            EXPECT_EQ(read, n) << "the plug-ins' and shell's number reader";
        }
    }
}

TEST_F(AgentSettings, StoredValuesAreRead) {
    // Backslashes are escaped twice, once for C++ and once for the registry text: four here are
    // two in the imported text and one in the stored path.
    values(
        u"\"autodevice\"=dword:00000000\n"
        u"\"ProgramPath\"=\"C:\\\\Talmo\\\\tHub\"\n"
        u"\"devicelanguage\"=\"Jap\"\n"
        u"\"devicemode\"=\"UMS\"\n"
        u"\"linkindex\"=dword:00000002\n"
        u"\"productID\"=\"q5 20xb\"\n"
        u"\"q5 20xb_Bootloader\"=\"3.4\"\n");
    EXPECT_EQ(IsAutoDeviceOn(), 0u);
    EXPECT_EQ(GetProgramPath(), u"C:\\Talmo\\tHub");
    EXPECT_EQ(DeviceLanguageFolder(GetDeviceLanguage()), u"jpn");
    EXPECT_EQ(GetDeviceMode(), u"UMS");
    EXPECT_EQ(GetLinkIndex(), 2);
    // Replaces the imported 2, so the next line can pass only if the setter reached the store that
    // the getter reads.
    SetLinkIndex(5);
    EXPECT_EQ(GetLinkIndex(), 5);
    // The stored product ID is in small letters, yet it finds its model: 630, not the default 629.
    EXPECT_EQ(ModelImageStringId(GetProductID()), 630u);
    unsigned major = 0, minor = 0;
    // The value's name begins with the product ID, so the ID read from the store has to lead to
    // "q5 20xb_Bootloader". Its text "3.4" gives 3 and 4.
    GetInstalledBootloaderVersion(GetProductID(), major, minor);
    EXPECT_EQ(major, 3u);
    EXPECT_EQ(minor, 4u);
}

TEST_F(AgentSettings, FirmwareVersionTexts) {
    const struct {
        const char16_t* text;
        unsigned major, minor;
    } cases[] = {{u"1.23", 1, 23}, {u"1,23", 1, 0}, {u"2", 2, 0}, {u"", 0, 0}, {u"x.5", 0, 5}};
    // Only a dot separates the parts: "1,23" gives 1 and 0. A part that is missing or does not
    // start with a digit gives 0, so "x.5" is 0 and 5.
    for (const auto& c : cases) {
        SCOPED_TRACE(shelltest::n(c.text));
        values(u"\"FirmwareVersion\"=\"" + std::u16string(c.text) + u"\"\n");
        // An empty text must overwrite both presets with 0, unlike a missing value, which leaves
        // the caller's numbers as they were.
        unsigned major = 99, minor = 99;
        GetInstalledFirmwareVersion(major, minor);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
    }
}

TEST(AgentTables, ModelsAndPlayerLanguages) {
    const std::pair<const char16_t*, UINT> models[] = {
        {u"TALMO Q5", 629}, {u"talmo q5", 629}, {u"Q5 6X LITE", 631}, {u"q5 20xb", 630},
        {u"Q5 20XA", 629},  {u"", 629},         {u"Q5 20XB ", 629}};
    // Letter case does not matter but the rest must match: "Q5 20XB" with a blank at its end is
    // not trimmed and falls back to 629, as do an unknown model and an empty one.
    for (const auto& [model, id] : models) {
        SCOPED_TRACE(shelltest::n(model));
        EXPECT_EQ(ModelImageStringId(model), id);
    }
    const std::pair<const char16_t*, const char16_t*> languages[] = {
        {u"Jap", u"jpn"}, {u"JAP", u"jpn"}, {u"jpn", u"kor"}, {u"GER", u"ger"}, {u"ukr", u"ukr"},
        {u"AFR", u"afr"}, {u"xyz", u"kor"}, {u"", u"kor"},    {u"en", u"kor"},  {u"KOR", u"kor"}};
    // The left side is the player's code, not the folder: "Jap" leads to "jpn", while "jpn" is
    // itself no known code and gets the default "kor". An empty or shortened code gets "kor" too.
    for (const auto& [code, folder] : languages) {
        SCOPED_TRACE(shelltest::n(code));
        EXPECT_EQ(DeviceLanguageFolder(code), folder);
    }
}

TEST(AgentTables, AddressPartsLoseCaseAndOneFinalSlash) {
    shelltest::Strings strings(
        {{168, u"Update.Example.COM/"}, {169, u"update.example.com"}, {545, u"eng//"}});
    // Texts 168 and 169 differ in case and in the final slash but must give the same part. Of the
    // two slashes of 545 only one goes.
    EXPECT_EQ(AddressPart(168), u"update.example.com");
    EXPECT_EQ(AddressPart(169), u"update.example.com");
    EXPECT_EQ(AddressPart(545), u"eng/");
    // The table above has no text 170, and a missing text gives an empty part.
    EXPECT_EQ(AddressPart(170), u"");
}

TEST(AgentDetection, TrimDeviceString) {
    const std::pair<std::string, std::string> cases[] = {
        {"Talmo   ", "Talmo"},
        {"  Q5 20XB        ", "Q5 20XB"},
        {"\tQ5", "\tQ5"},  // only spaces lead
        {"Q5\t\r\n", "Q5"},
        {std::string("Q5\x01\x1f", 4), "Q5"},
        {"Q5\xc3\xa9 ", "Q5\xc3\xa9"},  // codes above 127 are text
        {"    ", ""},
        {"", ""},
        {"!", "!"},
    };
    // The two ends follow different rules: a leading tab stays, while a trailing tab, line end or
    // control code goes. "!" has code 33, the lowest that the trimming at the end keeps.
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(TrimDeviceString(in), out);
    }
}

// A storage device descriptor as a device answers: the 40-byte head, then the texts.
std::vector<BYTE> descriptor(bool removable, const std::string& vendor,
                             const std::string& product) {
    // The texts are appended after these 40 bytes, so the vendor starts at offset 40.
    std::vector<BYTE> block(40, 0);
    block[10] = removable ? 1 : 0;
    // Takes the block's size before appending, which is where the text will start, and stores it
    // at `at`. With vendor "Talmo" the text lies at 40 and its zero at 45, so the product starts
    // at 46. The product's zero is then the last byte of the block.
    const auto put = [&](std::size_t at, const std::string& text) {
        const DWORD offset = static_cast<DWORD>(block.size());
        std::memcpy(block.data() + at, &offset, 4);
        block.insert(block.end(), text.begin(), text.end());
        block.push_back(0);
    };
    put(12, vendor);
    put(16, product);
    return block;
}

void setOffset(std::vector<BYTE>& block, std::size_t at, DWORD offset) {
    std::memcpy(block.data() + at, &offset, 4);
}

TEST(AgentDetection, DescriptorsJudged) {
    const struct {
        const char* what;
        std::vector<BYTE> block;
        int player;
        int brand;
    } cases[] = {
        {"padded product", descriptor(true, "Talmo   ", "Q5 20XB         "), 1, 1},
        {"vendor in capitals", descriptor(true, "TALMO", "talmo q5"), 1, 1},
        {"other vendor", descriptor(true, "Generic", "Q5 20XB"), 0, 0},
        {"model not detected", descriptor(true, "Talmo", "Q5 20XA"), 0, 1},
        {"fixed", descriptor(false, "Talmo", "Q5 20XB"), 0, 0},
        {"vendor with a prefix", descriptor(true, "XTalmo", "Q5 20XB"), 0, 0},
    };
    // Each block is put to both judges. "Q5 20XA" sets them apart: it is the brand's device, but
    // its model is not among the names, so the player answer is 0 and the brand answer 1. The
    // prefix row shows that the whole vendor text is compared, not a part of it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const DWORD size = static_cast<DWORD>(c.block.size());
        EXPECT_EQ(PlayerInDescriptor(c.block.data(), size, 2, kDetectionModels), c.player);
        EXPECT_EQ(BrandInDescriptor(c.block.data(), size), c.brand);
    }
}

// Offsets the device gives outside the bytes it returned are no text; a text without its zero
// ends with the answer. Each block is exactly as long as returned, so ASan sees any read beyond.
TEST(AgentDetection, OffsetsOutsideTheAnswerGiveNoText) {
    std::vector<BYTE> good = descriptor(true, "Talmo", "Q5 20XB");
    // 54 bytes: the head of 40, "Talmo" with its zero (6) and "Q5 20XB" with its zero (8).
    const DWORD size = static_cast<DWORD>(good.size());
    {
        std::vector<BYTE> b = good;
        setOffset(b, 12, 0);  // no vendor
        EXPECT_EQ(BrandInDescriptor(b.data(), size), 0);
    }
    // `size` is the first offset outside the answer. 551 is the length of the block a real query
    // is given, so it stands for an offset just past that block. The two highest values would wrap
    // around in 32 bits if a length were added to them.
    for (const DWORD offset : {size, size + 1, 551u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(offset);
        std::vector<BYTE> b = good;
        setOffset(b, 12, offset);
        EXPECT_EQ(BrandInDescriptor(b.data(), size), 0);
        b = good;
        // Only the product's offset is bad here: the vendor still makes it the brand's device, but
        // the empty product text matches no name.
        setOffset(b, 16, offset);
        EXPECT_EQ(BrandInDescriptor(b.data(), size), 1);
        EXPECT_EQ(PlayerInDescriptor(b.data(), size, 2, kDetectionModels), 0);
    }
    // The product runs to the end of the answer without its zero.
    std::vector<BYTE> cut(good.begin(), good.end() - 1);
    // The cut answer has 53 bytes, so the product at 46 has room for exactly its 7 characters and
    // must still be recognised.
    EXPECT_EQ(PlayerInDescriptor(cut.data(), static_cast<DWORD>(cut.size()), 2, kDetectionModels),
              1);
    // Answers too short to hold the offsets are nobody's.
    for (DWORD n : {0u, 10u, 19u}) {
        // 19 is one byte less than the two offsets need. For a length of 0 a null block is passed,
        // so that case is covered as well.
        std::vector<BYTE> b(good.begin(), good.begin() + n);
        EXPECT_EQ(BrandInDescriptor(n ? b.data() : nullptr, n), 0);
    }
}

// Version numbers of a program: a copy of this test program given a version note by objcopy.
TEST(AgentVersions, NumbersOfAProgramsVersionNote) {
    TempDir dir;
    // Builds a note in ELF form, which is three numbers, the padded name and the four version
    // parts, adds it to a copy of a program and gives the path of that copy in Windows form.
    const auto note = [&](const std::string& name, std::initializer_list<unsigned> parts) {
        std::string bytes;
        const auto put = [&](unsigned n) {
            // Writes the lowest byte first whatever the machine's own order: 7 becomes 7, 0, 0, 0.
            for (int i = 0; i < 4; ++i)
                bytes += static_cast<char>((n >> (8 * i)) & 0xFF);
        };
        // The length of the name with its zero: "Talmo" and one more byte. The padding to 8 is not
        // counted.
        put(6);
        // The length of the content: four version parts of 4 bytes each.
        put(16);
        put(1);
        // The explicit length keeps the zeros, because a string made from the literal alone would
        // end at the first one.
        bytes += std::string("Talmo\0\0\0", 8);
        for (unsigned n : parts)
            put(n);
        dir.write(name + ".note", bytes);
        const auto r = shelltest::run("objcopy --add-section .note.talmo.version=" +
                                      shelltest::quote(dir.path(name + ".note")) +
                                      " /proc/self/exe " + shelltest::quote(dir.path(name)));
        EXPECT_EQ(r.status, 0) << r.out;
        return shelltest::win(dir.path(name));
    };
    const struct {
        const char* name;
        std::initializer_list<unsigned> parts;
        unsigned number, revision;
    } cases[] = {{"v2017", {2, 0, 1, 7}, 2010, 7},
                 {"v1201", {1, 2, 0, 1}, 1200, 1},
                 {"v6", {6, 0, 0, 0}, 6000, 0}};
    // The first three parts make up the number as thousands, hundreds and tens, and the fourth is
    // the revision: 2, 0, 1, 7 gives 2000 + 0 + 10 = 2010 and revision 7.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned number = 1, revision = 1;
        WORD parts[4] = {};
        ASSERT_TRUE(GetProgramVersionNumbers(note(c.name, c.parts), number, revision, parts));
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(revision, c.revision);
        EXPECT_EQ(std::vector<WORD>(parts, parts + 4),
                  std::vector<WORD>(c.parts.begin(), c.parts.end()));
    }
    // This program carries no note; an empty path and a missing file have no version: the
    // outputs stay as they were.
    for (const std::u16string& path :
         {shelltest::win("/proc/self/exe"), std::u16string(), shelltest::win(dir.path("none"))}) {
        // The presets differ from each other and from 0, so outputs that were cleared or swapped
        // would be noticed. The call also leaves out the parts, which are optional.
        unsigned number = 5, revision = 6;
        EXPECT_FALSE(GetProgramVersionNumbers(path, number, revision));
        EXPECT_EQ(number, 5u);
        EXPECT_EQ(revision, 6u);
    }
}

TEST(AgentStart, CommandLinesAreQuotedAsWindowsQuotesThem) {
    const struct {
        std::vector<std::u16string> args;
        const char16_t* line;
    } cases[] = {
        {{u"C:\\bin\\tHubSentry"}, u"C:\\bin\\tHubSentry"},
        {{u"C:\\Program Files\\tHubSentry", u"-a"}, u"\"C:\\Program Files\\tHubSentry\" -a"},
        {{u"x", u""}, u"x \"\""},
        {{u"x", u"say \"hi\""}, u"x \"say \\\"hi\\\"\""},
        {{u"x", u"C:\\a b\\"}, u"x \"C:\\a b\\\\\""},
        {{u"x", u"a\\\\\"b"}, u"x \"a\\\\\\\\\\\"b\""},
    };
    // An argument gets quotes when it is empty or holds a blank or a quote. Backslashes are
    // doubled only before a quote: the one ending "C:\a b\" becomes two because the closing quote
    // follows, and two before an inner quote become four, plus one for the quote itself. Other
    // backslashes stay single.
    for (const auto& c : cases) {
        SCOPED_TRACE(shelltest::n(c.line));
        EXPECT_EQ(QuoteCommandLine(c.args), c.line);
    }
}

}  // namespace
