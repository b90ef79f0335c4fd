// The image builder: placement, data stream, path tables, record blocks, walks and the session
// master.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "SessionMaster.h"

namespace talmo::iso {
namespace {

using Manager = ISO9660_FilesystemManager;

struct Extent {
    u32 first, last;
    bool operator==(const Extent&) const = default;
};

std::vector<Extent> Extents(Manager& m) {
    std::vector<Extent> v;
    u32 f, l;
    while (m.GetNextExtent(&f, &l))
        v.push_back({f, l});
    return v;
}

const u8* Pvd(Manager& m) {
    return m.Primary().Image();
}

TEST(IsoPlacement, Layouts) {
    struct Case {
        u32 flags, start;
        u32 pvd, svd, term, isoL, isoM, jolL, jolM, isoRoot, jolRoot, dataStart, vss;
        std::vector<Extent> chunks;
    } cases[] = {
        {1, 0, 16, 0, 17, 19, 20, 0, 0, 21, 0, 22, 22, {{16, 17}, {19, 21}}},
        {3, 0, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 25, {{16, 18}, {19, 24}}},
        {3,
         1000,
         1016,
         1017,
         1018,
         1019,
         1020,
         1021,
         1022,
         1023,
         1024,
         1025,
         25,
         {{1016, 1018}, {1019, 1024}}},
    };
    for (auto& c : cases) {
        Manager m;
        m.SetSessionParms(c.start, c.flags);
        m.PlaceImage();
        EXPECT_EQ(Extents(m), c.chunks) << c.flags << "/" << c.start;
        EXPECT_EQ(m.Primary().GetLocation(), c.pvd);
        if (c.svd) {
            EXPECT_EQ(m.Joliet().GetLocation(), c.svd);
        }
        EXPECT_EQ(ISO_GetLE32(Pvd(m) + 140), c.isoL);
        EXPECT_EQ(ISO_GetBE32(Pvd(m) + 148), c.isoM);  // type M location: most significant first
        EXPECT_EQ(ISO_GetLE32(Pvd(m) + 156 + 2), c.isoRoot);
        EXPECT_EQ(ISO_GetLE32(Pvd(m) + 156 + 10), 2048u);
        if (c.svd) {
            EXPECT_EQ(ISO_GetLE32(m.Joliet().Image() + 140), c.jolL);
            EXPECT_EQ(ISO_GetBE32(m.Joliet().Image() + 148), c.jolM);
            EXPECT_EQ(ISO_GetLE32(m.Joliet().Image() + 156 + 2), c.jolRoot);
        }
        EXPECT_EQ(m.DataStart(), c.dataStart);
        EXPECT_EQ(ISO_GetLE32(Pvd(m) + 80), c.vss);
        EXPECT_EQ(ISO_GetLE32(m.Joliet().Image() + 80), c.vss);
        EXPECT_EQ(m.GetNextExtent(nullptr, nullptr), 0);
    }
}

TEST(IsoPlacement, VolumeSpaceCountsThisSession) {
    Manager m;
    m.SetSessionParms(1000, 3);
    m.add_path("/new/a.bin", 4096, 0, 1, nullptr, nullptr);
    m.add_path("/new/b.bin", 3000, 5, 1, nullptr, nullptr);
    // Carried over from an earlier session: absolute sectors before this session.
    m.add_path("/old/c.bin", 10000, 40, 0, nullptr, nullptr);
    m.PlaceImage();
    u32 leading = m.DataStart() - 1000;
    EXPECT_EQ(ISO_GetLE32(Pvd(m) + 80), leading + 5 + 2);
    // A refused add changes nothing.
    EXPECT_THROW(m.add_path("/new/a.bin", 1, 900, 1, nullptr, nullptr), E_DuplicateObject);
    m.PlaceImage();
    EXPECT_EQ(ISO_GetLE32(Pvd(m) + 80), leading + 5 + 2);
    // A file placed relative to the data start and one at mode 0.
    EXPECT_EQ(m.GetFile("/new/b.bin")->GetDataLocation(), 5u);
}

TEST(IsoPlacement, FileExtentsFollowTheirMode) {
    Manager m;
    m.SetSessionParms(0, 1);
    m.add_file("rel.bin", 100, 10, 1, nullptr, nullptr);
    m.add_file("abs.bin", 100, 10, 0, nullptr, nullptr);
    m.PlaceImage();
    auto* root = m.IsoStructs().root_structure();
    EXPECT_EQ(ISO_GetLE32(root->RecordFor(m.GetFile("rel.bin"))->LocationOfExtent),
              m.DataStart() + 10);
    EXPECT_EQ(ISO_GetLE32(root->RecordFor(m.GetFile("abs.bin"))->LocationOfExtent), 10u);
    m.UpdateISO_Entries(300);
    EXPECT_EQ(ISO_GetLE32(root->RecordFor(m.GetFile("rel.bin"))->LocationOfExtent), 310u);
    EXPECT_EQ(ISO_GetLE32(root->RecordFor(m.GetFile("abs.bin"))->LocationOfExtent), 10u);
}

TEST(IsoDataStream, Ranges) {
    Manager m;
    m.PlaceImage();
    std::vector<char> buf(25 * 2048, 'x');
    m.GetData(buf.data(), 0, 25);
    EXPECT_EQ(std::string(buf.data(), 16 * 2048), std::string(16 * 2048, 'x'));
    EXPECT_EQ(std::memcmp(buf.data() + 16 * 2048, Pvd(m), 2048), 0);
    EXPECT_EQ(std::memcmp(buf.data() + 17 * 2048, m.Joliet().Image(), 2048), 0);
    EXPECT_EQ(static_cast<u8>(buf[18 * 2048]), 255);
    EXPECT_EQ(buf[19 * 2048], 1);   // the root's path-table record
    EXPECT_EQ(buf[23 * 2048], 34);  // the ISO root's "." record

    std::vector<char> part(3 * 2048, 'x');
    m.GetData(part.data(), 17, 3);
    EXPECT_EQ(std::memcmp(part.data(), m.Joliet().Image(), 2048), 0);
    EXPECT_EQ(static_cast<u8>(part[2048]), 255);
    EXPECT_EQ(part[2 * 2048], 1);
    std::vector<char> mid(2048, 'x');
    m.GetData(mid.data(), 18, 1);
    EXPECT_EQ(static_cast<u8>(mid[0]), 255);
    std::vector<char> none(2048, 'x');
    m.GetData(none.data(), 200, 1);
    EXPECT_EQ(none, std::vector<char>(2048, 'x'));

    DM dm;
    dm.SetSessionParms(1000, 0, 3);
    EXPECT_EQ(dm.LeadingSectors(), 25u);
    std::vector<char> lead(25 * 2048, 0);
    dm.GetLeadingData(0, 25, lead.data());
    EXPECT_EQ(std::string(lead.data(), 16 * 2048), std::string(16 * 2048, '\0'));
    EXPECT_EQ(std::memcmp(lead.data() + 16 * 2048, dm.Manager().Primary().Image(), 2048), 0);
    EXPECT_EQ(lead[24 * 2048], 34);  // the Joliet root, read from the second chunk in full
    EXPECT_EQ(ISO_GetLE32(reinterpret_cast<u8*>(lead.data()) + 23 * 2048 + 2), 1023u);
}

TEST(IsoDataStream, WriteDataRefusals) {
    Manager m;
    u8 data[512] = {7};
    struct Case {
        u32 sector, offset, length;
        const char* comment;
    } cases[] = {
        {17, 0, 1, "Only PVD can be written (16), the requested address was 17"},
        {16, 2040, 9,
         "Only PVD can be written to, offset(2040) and buffer length (9) exceed PVD size (2048)"},
        {16, 4000, 1,
         "Only PVD can be written to, offset(4000) and buffer length (1) exceed PVD size (2048)"},
        {16, 1, 0xFFFFFFFF,
         "Only PVD can be written to, offset(1) and buffer length (4294967295) exceed PVD size "
         "(2048)"},
    };
    for (auto& c : cases) {
        try {
            m.WriteData(c.sector, c.offset, data, c.length);
            ADD_FAILURE() << c.comment;
        } catch (const E_UnsuppRequest& e) {
            EXPECT_STREQ(e.GetComment(), c.comment);
        }
    }
    m.WriteData(16, 883, data, 512);
    EXPECT_EQ(Pvd(m)[883], 7);
}

TEST(IsoPathTables, Bytes) {
    {
        Manager m;
        m.SetSessionParms(0, 1);
        m.PlaceImage();
        auto& fs = m.IsoStructs();
        EXPECT_EQ(fs.ptable_size(), 10u);
        EXPECT_EQ(fs.ptable_sectors(), 1u);
        std::vector<u8> l(2048), mm(2048);
        fs.gen_path_table_L(l.data());
        fs.gen_path_table_M(mm.data());
        EXPECT_EQ(std::vector<u8>(l.begin(), l.begin() + 10),
                  (std::vector<u8>{1, 0, 21, 0, 0, 0, 1, 0, 0, 0}));
        EXPECT_EQ(std::vector<u8>(mm.begin(), mm.begin() + 10),
                  (std::vector<u8>{1, 0, 0, 0, 0, 21, 0, 1, 0, 0}));
    }
    // Records by level, parent number and identifier, whatever the creation order.
    Manager m;
    m.SetSessionParms(0, 3);
    m.create_dir("/BC", nullptr, nullptr);
    m.create_dir("/BC/Z", nullptr, nullptr);
    m.create_dir("/A", nullptr, nullptr);
    m.create_dir("/A/Y", nullptr, nullptr);
    m.PlaceImage();
    auto& fs = m.IsoStructs();
    EXPECT_EQ(fs.ptable_size(), 10u + 10 + 10 + 10 + 10);
    std::vector<u8> l(2048);
    fs.gen_path_table_L(l.data());
    struct Rec {
        std::string id;
        u16 parent;
    };
    std::vector<Rec> recs;
    for (std::size_t off = 0; off < fs.ptable_size();) {
        u8 n = l[off];
        recs.push_back({std::string(reinterpret_cast<char*>(&l[off + 8]), n),
                        static_cast<u16>(l[off + 6] | (l[off + 7] << 8))});
        off += 8 + n + (n % 2);
    }
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[1].id, "A");
    EXPECT_EQ(recs[2].id, "BC");
    EXPECT_EQ(recs[3].id, "Y");
    EXPECT_EQ(recs[3].parent, 2);
    EXPECT_EQ(recs[4].id, "Z");
    EXPECT_EQ(recs[4].parent, 3);
    // A structure leaves its registry once.
    {
        Manager u;
        auto& reg = u.IsoStructs();
        ISO_DirStructure* root = reg.root_structure();
        reg.UnregisterDirectory(root, 0);
        try {
            reg.UnregisterDirectory(root, 0);
            ADD_FAILURE();
        } catch (const E_InvalidObject& e) {
            EXPECT_EQ(std::string(e.GetRaisedAt()),
                      "ISO9660_FilesystemManager::filesystem_structures::UnregisterDirectory:["
                      "filesystem_structures.cpp:214]");
        }
        reg.RegisterDirectory(root, 0);  // the manager frees what its registries hold
    }
    // The Joliet registry lists a directory only with bit 1.
    Manager j;
    j.SetSessionParms(0, 1 | 2);
    I_Directory* d = j.create_dir("/isoonly", nullptr, nullptr);
    d->Set_FS_Flags(1);
    j.PlaceImage();
    EXPECT_EQ(j.JolietStructs().ptable_size(), 10u);
    EXPECT_EQ(j.IsoStructs().ptable_size(), 10u + 8 + 8);
}

TEST(IsoRecordBlock, SectorBoundary) {
    // 45 records of 44 bytes fill the first sector's 1980 free bytes exactly.
    for (int files : {45, 46}) {
        Manager m;
        m.SetSessionParms(0, 1);
        for (int i = 0; i < files; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "F%06d", i);
            I_File* f = m.add_file(name, 1, 0, 1, nullptr, nullptr);
            f->Set_FS_Flags(FS_LONGISO);  // identifier F000000;1, nine characters
            f->SetISOName(name);
        }
        m.PlaceImage();
        ISO_DirStructure* root = m.IsoStructs().root_structure();
        EXPECT_EQ(root->GetSectorCount(), files == 45 ? 1u : 2u);
        const u8* block = root->Block();
        EXPECT_EQ(ISO_GetLE32(block + 10), root->GetSize());
        if (files == 46) {
            EXPECT_EQ(reinterpret_cast<const u8*>(root->RecordFor(m.GetFile("F000045"))) - block,
                      2048);
            u32 used = 68 + 44 * 45;
            EXPECT_EQ(used, 2048u);
        }
    }
}

TEST(IsoRecordBlock, EmptyDirectoryAndRebuild) {
    Manager m;
    m.PlaceImage();
    ISO_DirStructure* root = m.IsoStructs().root_structure();
    const u8* b = root->Block();
    EXPECT_EQ(root->GetSectorCount(), 1u);
    EXPECT_EQ(b[0], 34);
    EXPECT_EQ(b[34], 34);
    EXPECT_EQ(ISO_GetLE32(b + 10), 2048u);
    EXPECT_EQ(ISO_GetLE32(b + 34 + 10), 2048u);
    EXPECT_EQ(ISO_GetLE32(b + 34 + 2), ISO_GetLE32(b + 2));  // the root's ".." is itself
    for (int i = 68; i < 2048; ++i)
        ASSERT_EQ(b[i], 0) << i;
    m.add_file("x", 1, 0, 1, nullptr, nullptr);
    m.PlaceImage();
    m.GetFile("x");
    ASSERT_EQ(root->GetSectorCount(), 1u);
}

// Entries left out of the Joliet tree get no record and no sector there; the ISO 9660 tree
// lists them.
TEST(IsoRecordBlock, EntriesOutsideTheJolietTree) {
    Manager m;
    m.SetSessionParms(0, 3);
    I_File* both = m.add_file("both.txt", 1, 0, 1, nullptr, nullptr);
    I_File* isoOnly = m.add_file("isoonly.txt", 1, 1, 1, nullptr, nullptr);
    isoOnly->Set_FS_Flags(FS_ISO9660);
    I_Directory* dir = m.create_dir("isodir", nullptr, nullptr);
    dir->Set_FS_Flags(FS_ISO9660);
    I_File* inside = m.add_file("isodir/inside.txt", 1, 2, 1, nullptr, nullptr);
    m.PlaceImage();
    ISO_DirStructure* iso = m.IsoStructs().root_structure();
    ISO_DirStructure* jol = m.JolietStructs().root_structure();
    for (I_File* e : {both, isoOnly, static_cast<I_File*>(dir)})
        EXPECT_NE(iso->RecordFor(e), nullptr) << e->GetName();
    EXPECT_NE(jol->RecordFor(both), nullptr);
    EXPECT_EQ(jol->RecordFor(isoOnly), nullptr);
    EXPECT_EQ(jol->RecordFor(dir), nullptr);
    // Two ISO 9660 folders, one Joliet folder: the Joliet part holds the root's sector alone.
    EXPECT_EQ(m.IsoStructs().ordered().size(), 2u);
    EXPECT_EQ(m.JolietStructs().ordered().size(), 1u);
    EXPECT_EQ(m.DataStart(), 19u + 4 + 2 + 1);
    EXPECT_EQ(m.JolietStructs().ptable_size(), 10u);
    EXPECT_NE(m.GetFile("isodir/inside.txt"), nullptr);
    EXPECT_EQ(inside->GetParent()->GetName(), "isodir");
}

// Names that share their first 64 units get numbered Joliet identifiers, unique in the folder,
// within 64 units, and never taking the identifier another name has of its own.
TEST(IsoRecordBlock, JolietIdentifiersAreUnique) {
    Manager m;
    m.SetSessionParms(0, 3);
    const std::string prefix(70, 'p');
    std::vector<I_File*> files;
    for (int i = 0; i < 300; ++i)
        files.push_back(
            m.add_file((prefix + std::to_string(i)).c_str(), 1, 0, 1, nullptr, nullptr));
    // Its own name is what the first numbered identifier would be.
    I_File* own = m.add_file((std::string(62, 'p') + "~1").c_str(), 1, 0, 1, nullptr, nullptr);
    m.PlaceImage();
    ISO_DirStructure* jol = m.JolietStructs().root_structure();
    std::set<std::string> seen;
    files.push_back(own);
    for (I_File* f : files) {
        const std::string* id = jol->IdentifierFor(f);
        ASSERT_NE(id, nullptr);
        EXPECT_LE(id->size(), 2u * 64 + 4) << f->GetName();  // the units and ";1"
        EXPECT_TRUE(seen.insert(*id).second) << f->GetName();
    }
    std::string ownId;
    for (char c : std::string(62, 'p') + "~1;1")
        ownId += std::string{'\0', c};
    EXPECT_EQ(*jol->IdentifierFor(own), ownId);
}

// A block rebuilt at the same size keeps nothing of its earlier records.
TEST(IsoRecordBlock, RebuildLeavesNothingBehind) {
    Manager m;
    m.SetSessionParms(0, 3);
    m.add_file("a much longer name than the other.txt", 1, 0, 1, nullptr, nullptr);
    m.add_file("b.txt", 1, 1, 1, nullptr, nullptr);
    m.PlaceImage();
    for (ISO_DirStructure* s :
         {m.IsoStructs().root_structure(), m.JolietStructs().root_structure()}) {
        ASSERT_EQ(s->GetSectorCount(), 1u);
    }
    m.Root()->DeleteFile("a much longer name than the other.txt");
    m.PlaceImage();
    for (ISO_DirStructure* s :
         {m.IsoStructs().root_structure(), m.JolietStructs().root_structure()}) {
        ASSERT_EQ(s->GetSectorCount(), 1u);
        const u8* b = s->Block();
        u32 end = 68 + b[68];  // ".", ".." and the one record left
        for (u32 i = end; i < 2048; ++i)
            ASSERT_EQ(b[i], 0) << i;
    }
}

TEST(IsoWalks, GetFileAndTheCurrentDirectory) {
    Manager m;
    m.add_path("/A/B/f", 1, 0, 1, nullptr, nullptr);
    m.add_path("/A/f", 2, 0, 1, nullptr, nullptr);
    m.ChangeDir("/A");
    Directory* a = m.Cwd();
    EXPECT_EQ(m.GetFile("/A/B/f")->GetDataSize(), 1u);
    EXPECT_EQ(m.GetFile("f")->GetDataSize(), 2u);
    EXPECT_EQ(m.GetFile("B\\f")->GetDataSize(), 1u);
    EXPECT_EQ(m.GetFile("/A//f")->GetDataSize(), 2u);
    EXPECT_EQ(m.Cwd(), a);

    struct Case {
        std::function<void()> call;
        const char* name;
        const char* location;
        const char* comment;
    } cases[] = {
        {[&] { m.GetFile("/X/f"); }, "E_NoSuchPath",
         "ISO9660_FilesystemManager::GetFile:[GetFile.cpp:53]", "/X/f(X)"},
        {[&] { m.GetFile("/A/g"); }, "E_NoSuchPath",
         "ISO9660_FilesystemManager::GetFile:[GetFile.cpp:66]", "/A/g(g)"},
        {[&] { m.add_file("x/y.txt", 1, 0, 1, nullptr, nullptr); }, "E_NoSuchPath",
         "ISO9660_FilesystemManager::add_file<S>:[ISO9660_FilesystemManager-Templates.cpp:57]",
         "x/y.txt(x)"},
        {[&] { m.AddFile("/music/a.mp3", 1, 0, 1, nullptr); }, "E_NoSuchPath",
         "ISO9660_FilesystemManager::AddFile:[BuildTree.cpp:66]", "/music/a.mp3(music)"},
        {[&] { m.add_path("/docs/", 1, 0, 1, nullptr, nullptr); }, "E_InvalidPath",
         "ISO9660_FilesystemManager::add_path<S>:[ISO9660_FilesystemManager-Templates.cpp:147]",
         "/docs/ doesn't contain a filename at the end."},
        {[&] { m.AddPath("docs/", 1, 0, 1, nullptr); }, "E_InvalidPath",
         "ISO9660_FilesystemManager::AddPath:[BuildTree.cpp:159]",
         "docs/ doesn't contain a filename at the end."},
        {[&] { m.add_path("/A/f", 1, 0, 1, nullptr, nullptr); }, "E_DuplicateObject",
         "ISO9660_FilesystemManager::add_path<S>:[ISO9660_FilesystemManager-Templates.cpp:147]",
         "/A/f(f) already exists"},
        {[&] { m.create_dir("/A/B", nullptr, nullptr); }, "E_DuplicateObject",
         "ISO9660_FilesystemManager::create_dir<S>:[ISO9660_FilesystemManager-Templates.cpp:231]",
         "/A/B(B) already exists"},
        {[&] { m.CreateDir("/A/f", nullptr); }, "E_DuplicateObject",
         "ISO9660_FilesystemManager::CreateDir:[BuildTree.cpp:272]", "/A/f(f) already exists"},
        {[&] { m.add_path("/A/f/g", 1, 0, 1, nullptr, nullptr); }, "E_DuplicateObject",
         "ISO9660_FilesystemManager::add_path<S>:[ISO9660_FilesystemManager-Templates.cpp:147]",
         "/A/f/g(f) already exists"},
        {[&] { m.add_path("/A/../etc/passwd", 1, 0, 1, nullptr, nullptr); }, "E_InvalidPath",
         "ISO9660_FilesystemManager::add_path<S>:[ISO9660_FilesystemManager-Templates.cpp:147]",
         "/A/../etc/passwd(..) is not a valid name"},
        {[&] { m.add_path(u"/A/.", 1, 0, 1, nullptr, nullptr); }, "E_InvalidPath",
         "ISO9660_FilesystemManager::add_path<S>:[ISO9660_FilesystemManager-Templates.cpp:147]",
         "/A/.(.) is not a valid name"},
        {[&] { m.create_dir("./x", nullptr, nullptr); }, "E_InvalidPath",
         "ISO9660_FilesystemManager::create_dir<S>:[ISO9660_FilesystemManager-Templates.cpp:231]",
         "./x(.) is not a valid name"},
        {[&] { m.ChangeDirISO("/A"); }, "E_UnsuppMethod",
         "ISO9660_FilesystemManager::ChangeDirISO:[BuildTree.cpp:322]", "Changing ISO dir to /A"},
        {[&] { m.ChangeDirISO(nullptr); }, "E_UnsuppMethod",
         "ISO9660_FilesystemManager::ChangeDirISO:[BuildTree.cpp:325]", "Changing ISO dir"},
    };
    for (auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.comment;
        } catch (const KVRT_Exception& e) {
            EXPECT_STREQ(e.GetName(), c.name) << c.comment;
            EXPECT_STREQ(e.GetRaisedAt(), c.location) << c.comment;
            EXPECT_STREQ(e.GetComment(), c.comment);
        }
        EXPECT_EQ(m.Cwd(), a) << c.comment;  // unchanged after every failure
    }
    EXPECT_EQ(m.Root()->GetDirectory("docs"), nullptr);  // a refused path adds nothing
    EXPECT_EQ(m.Root()->GetDirectory("etc"), nullptr);

    // ChangeDir keeps what it entered before the failure.
    m.ChangeDir("/A");
    EXPECT_THROW(m.ChangeDir("B/x"), E_NoSuchPath);
    EXPECT_EQ(m.Cwd()->GetName(), "B");
    m.ResetToRoot();
    EXPECT_EQ(m.LeaveDirectory(), m.Root());
    m.PushDir();
    m.EnterDirectory(a);
    m.PushDir();
    m.ResetToRoot();
    EXPECT_EQ(m.PopDir(), a);
}

TEST(IsoWalks, AddPathReusesAndIsoSources) {
    Manager m;
    I_File* f = m.add_path("\\docs\\sub\\a.txt", 1, 0, 1, nullptr, "\\DOCUMENT\\SUB\\A.TXT");
    EXPECT_EQ(f->GetPath(), "\\docs\\sub\\a.txt");
    EXPECT_EQ(m.Cwd(), m.Root());
    m.add_path("\\docs\\b.txt", 1, 0, 1, nullptr, nullptr);
    EXPECT_EQ(m.Root()->ChildCount(), 1u);
    m.Root()->ResetToFirst();
    EXPECT_EQ(m.GetFile("/docs")->GetISOName(), "DOCUMENT");
}

TEST(IsoWalks, DirectoriesOnlyAndDates) {
    Manager m;
    SystemTime d{2004, 5, 0, 5, 9, 7, 3, 0};
    EXPECT_NE(m.add_path("a/b", &d, nullptr), nullptr);
    EXPECT_EQ(m.add_path("a/b", &d, nullptr), nullptr);  // every directory existed
    EXPECT_EQ(m.CreatePath("a/b", nullptr), nullptr);
    EXPECT_EQ(m.GetFile("a")->GetDate().wYear, 2004);
    I_File* x = m.AddPathXA("a/c/b.dat", 5, 0, 1, &d, 1, 2, 3, 4);
    EXPECT_TRUE(x->IsXA_File());
    EXPECT_EQ(x->GetDate().wDay, 5);
    EXPECT_EQ(m.GetFile("a/c")->GetDate().wYear, 2004);
}

TEST(IsoManager, SessionParameters) {
    Manager m;
    EXPECT_EQ(m.GetSessionFlags(), 3u);
    EXPECT_EQ(m.GetSessionStart(), 0u);
    EXPECT_EQ(m.Root()->GetName(), "\x01Root");
    m.SetSessionParms(5, 0);
    EXPECT_EQ(m.GetSessionFlags(), 3u);
    try {
        m.SetSessionParms(77, 8);
        FAIL();
    } catch (const E_InvalidParameter& e) {
        EXPECT_STREQ(e.GetComment(), "XA extension requires ISO9660 format");
        EXPECT_STREQ(e.GetRaisedAt(), "ISO9660_FilesystemManager::SetSessionParms:[init.cpp:93]");
    }
    EXPECT_EQ(m.GetSessionStart(), 5u);  // the refused call kept the earlier values
    EXPECT_EQ(m.GetSessionFlags(), 3u);
    EXPECT_NE(std::memcmp(m.Primary().Image() + 1024, "CD-XA001", 8), 0);
    m.SetSessionParms(0, 9);
    EXPECT_EQ(std::memcmp(m.Primary().Image() + 1024, "CD-XA001", 8), 0);
    EXPECT_EQ(std::memcmp(m.Joliet().Image() + 1024, "CD-XA001", 8), 0);

    SystemTime t{2001, 2, 0, 3, 4, 5, 6, 0}, back{};
    m.SetVolumeCreationDT(&t);
    m.GetVolumeCreationDT(&back);
    EXPECT_EQ(back.wYear, 2001);
    // The getters read the Joliet descriptor when the session has one, else the primary.
    SystemTime p{1999, 1, 0, 1, 0, 0, 0, 0}, j{2011, 1, 0, 1, 0, 0, 0, 0};
    m.Primary().SetVolumeModificationDT(p);
    m.Joliet().SetVolumeModificationDT(j);
    for (u32 flags : {1u, 3u}) {
        m.SetSessionParms(0, flags);
        m.GetVolumeModificationDT(&back);
        EXPECT_EQ(back.wYear, flags == 1 ? 1999 : 2011);
    }
    m.SetVolumeIdentifier("LABEL");
    m.SetJolietVolumeIdentifier(u"\uD55C");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Primary().Image()) + 40, 5), "LABEL");
    EXPECT_EQ(m.Joliet().Image()[40], 0xD5);
}

TEST(IsoManager, AttachedTreeAndSecondSession) {
    Directory root("\x01Root", nullptr, "");
    auto* a = new Directory("A", nullptr, "");
    root.AddFile(a);
    a->AddFile(new Directory("B", nullptr, ""));
    root.AddFile(new Directory("C", nullptr, ""));
    root.AddFile(new PlainFile("f", 10, 0, 1, nullptr, ""));
    for (int round = 0; round < 2; ++round) {  // a destroyed session frees the root for another
        std::unique_ptr<I_CD_SessionMaster> dm(CreateDMObject(&root));
        auto& levels = static_cast<DM*>(dm.get())->Manager().IsoStructs().levels();
        ASSERT_EQ(levels.at(1).size(), 2u);
        EXPECT_EQ(levels.at(1)[0]->GetDir()->GetName(), "A");
        EXPECT_EQ(levels.at(2).size(), 1u);
        EXPECT_GT(dm->LeadingSectors(), 0u);
        EXPECT_EQ(dm->GetFile("/A/B")->GetName(), "B");
    }
    EXPECT_EQ(root.ChildCount(), 3u);
}

TEST(IsoSessionMaster, UnsupportedOperations) {
    std::unique_ptr<I_CD_SessionMaster> dm(CreateDMObject(nullptr));
    struct Case {
        std::function<void()> call;
        const char* prefix;
    } cases[] = {
        {[&] { dm->GetSectCount(); }, "DM::GetSectCount:[DM.cpp:"},
        {[&] { dm->ChangeDir(); }, "DM::ChangeDir:[DM.cpp:"},
        {[&] { dm->ItemsInDir(); }, "DM::ItemsInDir:[DM.cpp:"},
        {[&] { dm->Release(); }, "DM::Release:[DM.cpp:"},
        {[&] { dm->DeleteFile(); }, "DM::DeleteFileA:[DM.cpp:"},
        {[&] { dm->TrailingSectors(); }, "DM::TrailingSectors:[DM.cpp:"},
        {[&] { dm->GetTrailingData(); }, "DM::GetTrailingData:[DM.cpp:"},
    };
    for (auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.prefix;
        } catch (const E_UnsuppMethod& e) {
            EXPECT_EQ(std::string(e.GetRaisedAt()).rfind(c.prefix, 0), 0u) << e.GetRaisedAt();
            EXPECT_STREQ(e.GetComment(), "");
        }
    }
    dm->SetSessionParms(1000, 77, 3);
    EXPECT_EQ(dm->GetSessionStart(), 1000u);
    EXPECT_EQ(dm->GetSessionFlags(), 3u);
    EXPECT_EQ(dm->add_file_xa("x", 1, 0, 1, nullptr, nullptr, 0, 0, 0, 0), nullptr);
    dm->add_path("\\a\\b\\c.txt", 1, 0, 1, nullptr, nullptr);
    EXPECT_STREQ(dm->GetCurrentDirName(), "\x01Root");
}

}  // namespace
}  // namespace talmo::iso
