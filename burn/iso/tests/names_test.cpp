// ISO 9660 identifier derivation: short and long forms, and unique numbered identifiers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "Tree.h"
#include "Utils.h"

namespace talmo::iso {
namespace {

I_File* Add(Directory& d, const char* name, u32 flags = 3, bool dir = false, const char* iso = "") {
    I_File* f = dir ? static_cast<I_File*>(new Directory(name, nullptr, iso))
                    : static_cast<I_File*>(new PlainFile(name, 0, 0, 0, nullptr, iso));
    f->Set_FS_Flags(flags);
    d.AddFile(f);
    return f;
}

std::map<std::string, std::string> Ids(Directory& d) {
    std::map<std::string, std::string> m;
    d.ResetToFirst();
    while (I_File* f = d.GetNext())
        m[f->GetName()] = f->GetISOName();
    return m;
}

// Each identifier of a directory is unique, made of d-characters and '~', with at most one '.'
// and, for a file, the version suffix.
void ExpectWellFormed(Directory& d) {
    std::set<std::string> seen;
    d.ResetToFirst();
    while (I_File* f = d.GetNext()) {
        const std::string& id = f->GetISOName();
        EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
        std::string body = id;
        if (!f->IsDirectory()) {
            ASSERT_GE(id.size(), 2u);
            EXPECT_EQ(id.substr(id.size() - 2), ";1") << id;
            body = id.substr(0, id.size() - 2);
        }
        int dots = 0;
        for (char c : body) {
            if (c == '.') {
                ++dots;
                continue;
            }
            EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '~')
                << id;
        }
        EXPECT_LE(dots, f->IsDirectory() ? 0 : 1) << id;
        if (f->GetFS_Flags() & FS_ISO9660) {
            auto dot = body.find('.');
            EXPECT_LE(dot == std::string::npos ? body.size() : dot, 8u) << id;
            if (dot != std::string::npos) {
                EXPECT_LE(body.size() - dot - 1, 3u) << id;
            }
        } else {
            EXPECT_LE(body.size(), f->IsDirectory() ? 31u : 30u) << id;
        }
    }
}

TEST(IsoNames, AddedEntries) {
    struct Case {
        const char* name;
        bool dir;
        u32 flags;
        const char* iso;
        const char* expected;
    } cases[] = {
        {"readme.txt", false, 3, "", "README.TXT;1"},
        {"makefile", false, 3, "", "MAKEFILE;1"},
        {"My Document.html", false, 3, "", "MY_DOCUM.HTM;1"},
        {"archive.tar.gz", false, 3, "", "ARCHIVE.GZ;1"},
        {".profile", false, 3, "", ".PRO;1"},
        {"my.folder", true, 3, "", "MY_FOL"},
        {"my long file name.txt", false, 0x22, "", "MY_LONG_FILE_NAME.TXT;1"},
        {"abcdefghijklmnopqrstuvwxyz0123456789abcd.txt", false, 0x22, "",
         "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123;1"},
        {"abc;2", false, 3, "", "ABC;1"},
        {"whatever", false, 3, "readme.txt", "README.TXT;1"},
    };
    for (auto& c : cases) {
        Directory d("d", nullptr, "");
        I_File* f = Add(d, c.name, c.flags, c.dir, c.iso);
        EXPECT_EQ(f->GetISOName(), c.expected) << c.name;
        d.ResetToFirst();
        EXPECT_EQ(f->GetISOName(), c.expected) << c.name << " after settling";
    }
}

TEST(IsoNames, ShortNames) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"readme.txt", "README.TXT"},
                 {"a.b.c", "A.C"},
                 {"long-file-name.html", "LONG_FIL.HTM"},
                 {"x~1.doc", "X.DOC"},
                 {"noext", "NOEXT"},
                 {"a.bc", "A.BC"},
                 {"a.", "A."}};
    for (auto& c : cases) {
        char out[64];
        int n = ISO_MakeShortName(out, sizeof out, c.in);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.out)));
    }
}

TEST(IsoNames, CollisionsAreNumbered) {
    Directory d("d", nullptr, "");
    Add(d, "longfilename1.txt");
    Add(d, "longfilename2.txt");
    EXPECT_EQ(d.GetFile("longfilename1.txt")->GetISOName(), "LONGFILE.TXT;1");
    auto ids = Ids(d);
    EXPECT_EQ(ids["longfilename1.txt"], "LONGFI~1.TXT;1");
    EXPECT_EQ(ids["longfilename2.txt"], "LONGFI~2.TXT;1");
    EXPECT_EQ(Ids(d), ids);  // settled: a second walk changes nothing

    Add(d, "longfilename3.txt");
    ids = Ids(d);
    EXPECT_EQ(ids["longfilename1.txt"], "LONGFI~1.TXT;1");
    EXPECT_EQ(ids["longfilename2.txt"], "LONGFI~2.TXT;1");
    EXPECT_EQ(ids["longfilename3.txt"], "LONGFILE.TXT;1");
    ExpectWellFormed(d);

    Directory e("e", nullptr, "");
    for (const char* n : {"longfilename1.txt", "longfilename2.txt", "longfilename3.txt"})
        Add(e, n);
    ids = Ids(e);
    EXPECT_EQ(ids["longfilename3.txt"], "LONGFI~3.TXT;1");

    Directory c("c", nullptr, "");
    Add(c, "A.TXT");
    Add(c, "a.txt");
    ids = Ids(c);
    EXPECT_EQ(ids["A.TXT"], "A~1.TXT;1");
    EXPECT_EQ(ids["a.txt"], "A~2.TXT;1");
    ExpectWellFormed(c);
}

// Two groups whose short forms share six characters and the extension.
TEST(IsoNames, TwoGroupsSharingSixCharacters) {
    Directory d("d", nullptr, "");
    for (const char* n :
         {"longfilename1.txt", "longfilename2.txt", "longfixed-a.txt", "longfixed-b.txt"})
        Add(d, n);
    ExpectWellFormed(d);
    auto ids = Ids(d);
    EXPECT_EQ(ids["longfilename1.txt"], "LONGFI~1.TXT;1");
    EXPECT_EQ(ids["longfilename2.txt"], "LONGFI~2.TXT;1");
    EXPECT_EQ(ids["longfixed-a.txt"], "LONGFI~3.TXT;1");
    EXPECT_EQ(ids["longfixed-b.txt"], "LONGFI~4.TXT;1");
}

TEST(IsoNames, LargeGroupsStayEightThree) {
    Directory d("d", nullptr, "");
    for (int i = 1; i <= 12; ++i)
        Add(d, ("longfilename" + std::to_string(i) + ".txt").c_str());
    for (int i = 1; i <= 120; ++i)
        Add(d, ("collide " + std::to_string(i)).c_str(), 3, true);
    ExpectWellFormed(d);
    auto ids = Ids(d);
    EXPECT_EQ(ids["longfilename1.txt"], "LONGFI~1.TXT;1");
    // Numbers past 9 shorten the base (list order: 1, 10, 11, 12, 2, ...).
    EXPECT_EQ(ids["longfilename9.txt"], "LONGF~12.TXT;1");
    EXPECT_EQ(ids["collide 99"].size(), 8u);
}

TEST(IsoNames, LongIdentifiersAreToldApart) {
    Directory d("d", nullptr, "");
    std::string a(40, 'x'), b(40, 'x');
    b.back() = 'y';
    Add(d, (a + ".txt").c_str(), 0x22);
    Add(d, (b + ".txt").c_str(), 0x22);
    Add(d, std::string(45, 'q').c_str(), 0x22, true);
    Add(d, (std::string(45, 'q') + "2").c_str(), 0x22, true);
    ExpectWellFormed(d);
    auto ids = Ids(d);
    EXPECT_EQ(ids[a + ".txt"], std::string(28, 'X') + "~1;1");
    EXPECT_EQ(ids[std::string(45, 'q')], std::string(29, 'Q') + "~1");
    EXPECT_EQ(ids[b + ".txt"], std::string(28, 'X') + "~2;1");
    EXPECT_EQ(Ids(d), ids);
}

TEST(IsoNames, OversizedSourcesAreCut) {
    Directory d("d", nullptr, "");
    std::string longName(300, 'a');
    I_File* f = new PlainFile("x", 0, 0, 0, nullptr, "");
    f->Set_FS_Flags(0);
    f->SetISOName(longName.c_str());
    EXPECT_EQ(f->GetISOName().size(), 255u + 2);
    delete f;
    Directory dir("dd", nullptr, "");
    dir.Set_FS_Flags(0);
    dir.SetISOName(longName.c_str());
    EXPECT_EQ(dir.GetISOName().size(), 257u);
}

TEST(IsoNames, EntriesOutsideTheIsoTreeKeepTheirNames) {
    Directory d("d", nullptr, "");
    I_File* j = Add(d, "joliet only.txt", FS_JOLIET);
    EXPECT_EQ(j->GetISOName(), "");
    Add(d, "JOLIET_O.TXT");
    d.ResetToFirst();
    EXPECT_EQ(j->GetISOName(), "");
}

}  // namespace
}  // namespace talmo::iso
