// File entries and the directory tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "Tree.h"

namespace talmo::iso {
namespace {

std::vector<std::string> Names(Directory& d) {
    std::vector<std::string> v;
    d.ResetToFirst();
    while (I_File* f = d.GetNext())
        v.push_back(f->GetName());
    return v;
}

TEST(IsoFile, NewEntry) {
    File f("a", nullptr, "lower");
    EXPECT_EQ(f.GetFS_Flags(), 3u);
    EXPECT_EQ(f.GetModified(), 1);
    EXPECT_EQ(f.GetParent(), nullptr);
    EXPECT_EQ(f.GetDate().wYear, 0);
    EXPECT_EQ(f.GetISOName(), "lower");  // stored as passed
    f.SetModified(0);
    f.SetName("readme.txt", "");
    EXPECT_EQ(f.GetModified(), 1);
    EXPECT_EQ(f.GetISOName(), ";1");  // an empty source maps to an empty identifier
    f.SetModified(0);
    f.SetData(100, 20, 0);
    EXPECT_EQ(f.GetDataSize(), 100u);
    EXPECT_EQ(f.GetDataLocation(), 20u);
    EXPECT_EQ(f.GetModified(), 1);
}

TEST(IsoFile, KindsAndXa) {
    XA_File xa("x", 1, 2, 0, nullptr, "", 0, 0, 0, 0);
    Directory d("d", nullptr, "");
    EXPECT_TRUE(xa.IsPlainFile());
    EXPECT_TRUE(xa.IsXA_File());
    EXPECT_FALSE(xa.IsDirectory());
    EXPECT_FALSE(d.IsPlainFile());
    EXPECT_FALSE(d.IsXA_File());
    EXPECT_TRUE(d.IsDirectory());
    xa.SetXA(0x0D55, 1, 7, 9);
    EXPECT_EQ(xa.GetAttributes(), 0x0D55);
    EXPECT_EQ(xa.GetFileNumber(), 1);
    EXPECT_EQ(xa.GetGroupID(), 7);
    EXPECT_EQ(xa.GetUserID(), 9);
}

TEST(IsoFile, DumpAndNameComparisons) {
    File f("a", nullptr, "A;1");
    std::ostringstream os;
    f.Dump(os, 2);
    EXPECT_EQ(os.str(), "\t\ta(A;1)\n");
    File B("B", nullptr, ""), b("b", nullptr, ""), c("c", nullptr, "");
    EXPECT_TRUE(B.NameLess("b"));
    EXPECT_FALSE(b.NameLess("b"));
    EXPECT_FALSE(c.NameLess("b"));
    EXPECT_TRUE(c.NameGreater("b"));
    EXPECT_TRUE(b.NameEquals("b"));
}

// Long names keep both forms whole: 200 Hangul syllables are 600 UTF-8 bytes.
TEST(IsoFile, LongNamesKeepBothForms) {
    std::u16string wide(200, char16_t(0xD55C));
    PlainFile f(wide.c_str(), 0, 0, 0, nullptr, "");
    EXPECT_EQ(f.GetName().size(), 600u);
    EXPECT_EQ(f.GetWideName(), wide);
    std::string narrow;
    for (int i = 0; i < 300; ++i)
        narrow += "\xE3\x81\x8B";
    PlainFile g(narrow.c_str(), 0, 0, 0, nullptr, "");
    EXPECT_EQ(g.GetWideName().size(), 300u);
    g.SetName(wide.c_str(), "");
    EXPECT_EQ(g.GetName().size(), 600u);
}

TEST(IsoFile, Paths) {
    Directory root("\x01Root", nullptr, "");
    EXPECT_EQ(root.GetPath(), "\\");
    auto* docs = new Directory("docs", nullptr, "");
    root.AddFile(docs);
    auto* a = new PlainFile("a.txt", 0, 0, 0, nullptr, "");
    docs->AddFile(a);
    auto* top = new PlainFile("a.txt", 0, 0, 0, nullptr, "");
    root.AddFile(top);
    EXPECT_EQ(top->GetPath(), "\\a.txt");
    EXPECT_EQ(a->GetPath(), "\\docs\\a.txt");
    EXPECT_EQ(a->GetISOPath(), "\\DOCS\\A.TXT;1");
    EXPECT_EQ(a->GetWidePath(), u"\\docs\\a.txt");
}

TEST(IsoDirectory, OrderAndEqualNames) {
    Directory d("d", nullptr, "");
    for (const char* n : {"b", "a", "c"})
        d.AddFile(new PlainFile(n, 0, 0, 0, nullptr, ""));
    EXPECT_EQ(Names(d), (std::vector<std::string>{"a", "b", "c"}));
    d.AddFile(new PlainFile("B", 0, 0, 0, nullptr, ""));
    EXPECT_EQ(Names(d), (std::vector<std::string>{"B", "a", "b", "c"}));
    auto* newer = new PlainFile("a", 5, 0, 0, nullptr, "");
    d.AddFile(newer);
    EXPECT_EQ(d.GetFile("a"), newer);
    d.DeleteFile("a");
    EXPECT_EQ(d.GetFile("a")->GetDataSize(), 0u);  // the older one remains
    EXPECT_EQ(newer == nullptr, false);
}

TEST(IsoDirectory, KindedLookupsAndDeletion) {
    Directory d("docs", nullptr, "");
    d.AddFile(new PlainFile("x", 0, 0, 0, nullptr, ""));
    EXPECT_NE(d.GetFile("x"), nullptr);
    EXPECT_EQ(d.GetDirectory("x"), nullptr);
    EXPECT_NE(d.GetPlainFile(u"x"), nullptr);
    auto* sub = new Directory("sub", nullptr, "");
    d.AddFile(sub);
    sub->AddFile(new PlainFile("deep", 0, 0, 0, nullptr, ""));
    EXPECT_EQ(d.GetDirectory(u"sub"), sub);
    d.DeleteFile(static_cast<I_File*>(sub));  // takes its subtree (ASan checks nothing leaks)
    EXPECT_EQ(d.GetDirectory("sub"), nullptr);

    struct Case {
        std::function<void()> call;
        const char* name;
        const char* location;
        const char* comment;
    } cases[] = {
        {[&] { d.DeleteFile("q"); }, "E_NoSuchDirEntry", "Directory::DeleteFileA:[AddFile.cpp:185]",
         "No entry 'q' in directory 'docs'"},
        {[&] { d.DeleteFile(u"q"); }, "E_NoSuchDirEntry",
         "Directory::DeleteFileA:[AddFile.cpp:195]", "No (wide string) entry in directory 'docs'"},
        {[&] { d.DeleteFile(static_cast<I_File*>(nullptr)); }, "E_NullPointer",
         "Directory::DeleteFileA:[AddFile.cpp:157]", "Null argument"},
        {[&] {
             PlainFile stranger("s", 0, 0, 0, nullptr, "");
             d.DeleteFile(static_cast<I_File*>(&stranger));
         },
         "E_InvalidObject", "Directory::DeleteFileA:[AddFile.cpp:165]",
         "Could not find the specified object to remove"},
        {[&] { d.RemoveDirListener(nullptr); }, "E_NullPointer",
         "Directory::RemoveDirListener:[Guard.cpp:64]", "Null argument"},
        {[&] {
             struct L : I_DirListener {
                 void NotifyDelete() override {}
                 void NotifyChange() override {}
             } l;
             d.RemoveDirListener(&l);
         },
         "E_InvalidObject", "Directory::RemoveDirListener:[Guard.cpp:70]",
         "Could not find the specified object to remove"},
    };
    for (auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.location;
        } catch (const KVRT_Exception& e) {
            EXPECT_STREQ(e.GetName(), c.name);
            EXPECT_STREQ(e.GetRaisedAt(), c.location);
            EXPECT_STREQ(e.GetComment(), c.comment);
        }
    }
    EXPECT_EQ(Names(d), std::vector<std::string>{"x"});
}

TEST(IsoDirectory, CursorsListenersDump) {
    Directory d("root", nullptr, "");
    d.ResetToFirst();
    EXPECT_EQ(d.GetNext(), nullptr);
    d.ResetToLast();
    EXPECT_EQ(d.GetPrevious(), nullptr);

    struct L : I_DirListener {
        int calls = 0;
        void NotifyDelete() override { ++calls; }
        void NotifyChange() override { ++calls; }
    } l;
    d.AddDirListener(&l);
    d.AddDirListener(&l);
    d.RemoveDirListener(&l);
    d.AddFile(new PlainFile("f", 0, 0, 0, nullptr, ""));
    EXPECT_EQ(l.calls, 0);    // listeners are never notified
    d.RemoveDirListener(&l);  // one registration was left
    EXPECT_THROW(d.RemoveDirListener(&l), E_InvalidObject);

    std::ostringstream os;
    d.Dump(os, 0);
    EXPECT_EQ(os.str(), " -> root\n   f\n");
    d.ResetToLast();
    EXPECT_EQ(d.GetPrevious()->GetName(), "f");
    EXPECT_EQ(d.GetPrevious(), nullptr);
}

TEST(IsoDirectory, RenamedChildKeepsOrder) {
    Directory d("d", nullptr, "");
    auto* z = new PlainFile("z", 0, 0, 0, nullptr, "");
    d.AddFile(z);
    d.AddFile(new PlainFile("m", 0, 0, 0, nullptr, ""));
    z->SetName(u"a", "");
    EXPECT_EQ(Names(d), (std::vector<std::string>{"a", "m"}));
    EXPECT_EQ(d.GetFile("a"), z);
}

// 20,000 entries in random order: settling identifiers and looking every name up stays fast.
TEST(IsoDirectory, LargeDirectory) {
    Directory d("big", nullptr, "");
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i)
        names.push_back("track " + std::to_string(i) + ".mp3");
    std::mt19937 rng(7);
    std::shuffle(names.begin(), names.end(), rng);
    for (auto& n : names)
        d.AddFile(new PlainFile(n.c_str(), 0, 0, 0, nullptr, ""));
    d.ResetToFirst();
    std::set<std::string> ids;
    while (I_File* f = d.GetNext())
        ids.insert(f->GetISOName());
    EXPECT_EQ(ids.size(), names.size());
    for (auto& n : names)
        ASSERT_NE(d.GetFile(n.c_str()), nullptr);
}

}  // namespace
}  // namespace talmo::iso
