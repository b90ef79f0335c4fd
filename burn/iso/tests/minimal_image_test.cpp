// A minimal image assembled from the record and descriptor operations alone, read by the peers.
#include <gtest/gtest.h>

#include <cstring>

#include "Utils.h"
#include "VolumeDescriptors.h"
#include "peer.h"

namespace talmo::iso {
namespace {

TEST(IsoMinimalImage, PeersReadIt) {
    // 16 system sectors, PVD 16, SVD 17, terminator 18, path tables L 19, M 20 (ISO 9660) and
    // L 21, M 22 (Joliet), the ISO 9660 root at 23 and the Joliet root at 24.
    const u32 total = 25;
    std::string img(total * 2048, '\0');
    u8* base = reinterpret_cast<u8*>(img.data());

    PrimaryVolumeDescriptor p;
    SupplementaryVolumeDescriptor s;
    p.SetVolumeIdentifier("TALMO_TEST");
    s.SetVolumeIdentifierW(u"\uD55C\uAE00 \uC74C\uC545");
    u32 table = 19, root = 23;
    for (PrimaryVolumeDescriptor* d : {&p, static_cast<PrimaryVolumeDescriptor*>(&s)}) {
        d->SetVolumeSpaceSize(total);
        d->SetPathTableSize(10);
        d->SetL_PathTableLocation(table);
        d->SetM_PathTableLocation(ISO_Swap32(table + 1));
        d->SetRootDirectoryData(root, 2048);
        auto* l = reinterpret_cast<_ISO_PathTable*>(base + table * 2048);
        ISO_Path_InitRoot(l);
        ISO_Path_SetLocation(l, root);
        auto* m = reinterpret_cast<_ISO_PathTable*>(base + (table + 1) * 2048);
        ISO_Path_InitRoot(m);
        ISO_Path_SetLocation(m, ISO_Swap32(root));
        ISO_Path_SetParent(m, ISO_Swap16(1));
        auto* self = reinterpret_cast<_ISO_Directory*>(base + root * 2048);
        ISO_Dir_InitThisDir(self);
        ISO_Dir_SetData(self, root, 2048);
        auto* parent = reinterpret_cast<_ISO_Directory*>(base + root * 2048 + 34);
        ISO_Dir_InitParentDir(parent);
        ISO_Dir_SetData(parent, root, 2048);
        table += 2;
        root += 1;
    }
    VolumeDescriptor term;
    InitTerminator(term);
    std::memcpy(base + 16 * 2048, p.Image(), 2048);
    std::memcpy(base + 17 * 2048, s.Image(), 2048);
    std::memcpy(base + 18 * 2048, term.Image(), 2048);

    test::ScratchDir dir("minimal");
    std::string path = (dir.path() / "min.iso").string();
    test::WriteFile(path, img);

    auto d = test::Run("isoinfo -d -i " + test::Quote(path));
    ASSERT_EQ(d.exitCode, 0);
    EXPECT_NE(d.out.find("Volume id: TALMO_TEST"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("Logical block size is: 2048"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("Volume size is: 25"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("Joliet with UCS level 1 found"), std::string::npos) << d.out;

    // An empty root in both trees: one listing each, holding "." and ".." at the root's sector.
    for (const char* tree : {"", "-J "}) {
        auto ls = test::Run(std::string("isoinfo -l ") + tree + "-i " + test::Quote(path));
        ASSERT_EQ(ls.exitCode, 0);
        std::vector<std::string> rows;
        for (auto& l : test::Lines(ls.out))
            if (!l.empty()) rows.push_back(l);
        ASSERT_EQ(rows.size(), 3u) << ls.out;
        EXPECT_EQ(rows[0], "Directory listing of /");
        const std::string at = *tree ? "[     24 02]" : "[     23 02]";
        EXPECT_NE(rows[1].find(at + "  . "), std::string::npos) << rows[1];
        EXPECT_NE(rows[2].find(at + "  .. "), std::string::npos) << rows[2];
    }

    auto x = test::Run("xorriso -no_rc -indev " + test::Quote(path) + " -find / 2>/dev/null");
    ASSERT_EQ(x.exitCode, 0);
    EXPECT_EQ(test::Lines(x.out), std::vector<std::string>{"'/'"}) << x.out;

    std::string script =
        "import pycdlib,sys\n"
        "iso=pycdlib.PyCdlib()\n"
        "iso.open(sys.argv[1])\n"
        "print(iso.pvd.volume_identifier.decode('ascii').rstrip())\n"
        "print(iso.joliet_vd.volume_identifier.decode('utf-16-be').rstrip())\n"
        "print(len(list(iso.list_children(joliet_path='/'))))\n"
        "iso.close()\n";
    auto py = test::Run("/usr/bin/python3 -c " + test::Quote(script) + " " + test::Quote(path));
    ASSERT_EQ(py.exitCode, 0) << py.out;
    auto lines = test::Lines(py.out);
    ASSERT_EQ(lines.size(), 3u) << py.out;
    EXPECT_EQ(lines[0], "TALMO_TEST");
    EXPECT_EQ(lines[1], "\xED\x95\x9C\xEA\xB8\x80 \xEC\x9D\x8C\xEC\x95\x85");
    EXPECT_EQ(lines[2], "2");  // "." and ".."
}

}  // namespace
}  // namespace talmo::iso
