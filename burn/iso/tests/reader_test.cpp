// The disc image reader: the sector cache, the checked directory scans and the flat navigation,
// over images built in memory by the library's own session master.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "ImageDrive.h"
#include "Reader.h"
#include "SessionMaster.h"

namespace talmo::iso {
namespace {

using isotool::ImageDrive;

// ---- Images -------------------------------------------------------------------------------------

struct Spec {
    // Paths use '/' as separator and start with it. Parent folders need no entry of their own:
    // "/A/F1" alone is enough for the walk to show \A.
    std::string path;  // a trailing '/' makes a folder
    // Used for files only; Build skips it for a folder. Empty data is allowed and takes no sector.
    std::string data;
    // Adds the file through AddPathXA instead of add_path. The tests that set it also build with
    // the flags 9 | 2.
    bool xa = false;
};

// Lays out a whole image in memory: start zero sectors, then the leading data with descriptors and
// directories, then the file contents. The flags choose the hierarchies: the tests use 1 for an
// image on which a Joliet scan answers 0, 3 for one with both trees, and 9 | 2 where XA files are
// wanted. Sectors are indexed from the start of the disc, so a session at 300 has its first sector
// at byte 300 * 2048.
std::vector<u8> Build(u32 flags, const std::vector<Spec>& specs, u32 start = 0) {
    DM dm;
    dm.SetSessionParms(start, 0, flags);
    SystemTime date{2004, 5, 0, 5, 9, 7, 3, 0};
    // Holds pointers into specs, which stay valid because the caller's vector outlives this call
    // and is not changed.
    std::vector<std::pair<u32, const std::string*>> data;
    // Counts sectors from the end of the leading data, not from the start of the disc, since the
    // length of the lead is not known until every path has been added.
    u32 loc = 0;
    for (const Spec& s : specs) {
        if (!s.path.empty() && s.path.back() == '/') {
            dm.add_path(s.path.c_str(), &date, nullptr);
            continue;
        }
        u32 size = static_cast<u32>(s.data.size());
        if (s.xa)
            dm.AddPathXA(s.path.c_str(), size, loc, 1, &date, 0x0D55, 1, 0, 0);
        else
            dm.add_path(s.path.c_str(), size, loc, 1, &date, nullptr);
        // The location is noted before it is advanced, so the contents are later copied to the
        // very sector given to the directory record.
        data.emplace_back(loc, &s.data);
        // Rounds up to whole sectors: 3000 bytes take 2, 2048 take 1 and 0 take none, so an empty
        // file has the same location as the file after it.
        loc += (size + 2047) / 2048;
    }
    // Asked for after the last path, because the directories that fill the lead grow with each
    // one.
    u32 lead = dm.LeadingSectors();
    // Zero filled, so the tail of a file's last sector and everything below start read as zeros.
    // The widening to u64 keeps the byte count from being computed in 32 bits.
    std::vector<u8> img((u64(start) + lead + loc) * 2048, 0);
    dm.GetLeadingData(0, lead, reinterpret_cast<char*>(img.data()) + u64(start) * 2048);
    for (auto& [l, d] : data)
        std::memcpy(img.data() + (u64(start) + lead + l) * 2048, d->data(), d->size());
    return img;
}

// The first directory record whose identifier is the given bytes.
u8* FindRecord(std::vector<u8>& img, const std::string& ident) {
    // Here i is where the identifier would begin. The byte before it has to hold its length and
    // the record starts 33 bytes earlier, which is why the search begins at 33. The length test
    // keeps "B;1" from matching inside "AB;1". Callers patch the record by offset: 0 record
    // length, 2 extent, 10 size, 25 flags, 32 identifier length, 33 identifier.
    for (std::size_t i = 33; i + ident.size() < img.size(); ++i)
        if (img[i - 1] == ident.size() && std::memcmp(&img[i], ident.data(), ident.size()) == 0)
            return &img[i - 33];
    // Many callers index the result directly, so they must name an identifier that is in the image
    // exactly as stored, version included.
    return nullptr;
}

// Gives the bytes of a Joliet identifier, high byte first: u"a" becomes 00 61. With it FindRecord
// reaches the Joliet record of a file, while the plain upper-case form reaches the ISO one.
std::string Ucs2(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out += static_cast<char>(c >> 8);
        out += static_cast<char>(c & 0xFF);
    }
    return out;
}

// Joins an in-memory drive and the reader under test. The reader is handed the drive's address, so
// a Disc has to stay where it was built.
struct Disc {
    // The image is taken by value: a test may go on patching its own copy without touching a Disc
    // made earlier. The defaults describe a data session whose sectors read as type 2.
    explicit Disc(std::vector<u8> bytes, u32 start = 0, u8 control = 0x14, int type = 2)
        : drive(std::move(bytes), start, control, type), flat(CreateScanDiscFlat()) {
        flat->InitDisc(&drive);
    }
    // Reaches the scanner and its cache behind the interface. The cast is unchecked and relies on
    // CreateScanDiscFlat returning exactly this class.
    ISO_ScanDisc_Flat& impl() { return *static_cast<ISO_ScanDisc_Flat*>(flat.get()); }
    // Collects the paths in tree order. The reset leaves the position before the first entry, so
    // Tree_Next has to come before each read. Each path is copied into a string before the walk
    // moves on.
    std::vector<std::string> Walk() {
        std::vector<std::string> v;
        flat->Tree_Reset();
        while (flat->Tree_Next())
            v.push_back(flat->GetItemPath());
        return v;
    }
    // Path, size and first sector of every entry: by the tree walk after a scan, or by the
    // listing that builds no tree.
    std::vector<std::string> Entries() {
        std::vector<std::string> v;
        flat->Tree_Reset();
        while (flat->Tree_Next())
            v.push_back(std::string(flat->GetItemPath()) + " " +
                        std::to_string(flat->GetItemSize()) + " " +
                        std::to_string(flat->GetItemLocation()));
        return v;
    }
    // Builds its strings in the same form as Entries, "path size sector", so the two vectors can
    // be compared whole, order included.
    std::vector<std::string> Listed(bool joliet) {
        std::vector<std::string> v;
        auto visit = [&](const std::string& path, u32 size, u32 location) {
            v.push_back(path + " " + std::to_string(size) + " " + std::to_string(location));
        };
        ISO_ScanDisc& d = impl().Disc();
        // An answer of 0 means there was no such tree, which would make an empty listing look like
        // a good one. EXPECT is used because ASSERT cannot return from a function that has a
        // result.
        EXPECT_NE(joliet ? d.ListJoliet(visit) : d.ListISO(visit), 0);
        return v;
    }
    // Adds up the pins of all buffers. After a scan, finished or failed, 0 shows that each
    // GetSectors was matched by a ReleaseSectors; a pin left behind would keep its buffer from
    // being refilled.
    int Pinned() {
        int n = 0;
        for (auto& b : impl().Disc().Image().Buffers())
            n += b->pinCount;
        return n;
    }
    // Declared before flat so that it is built first and destroyed last, as flat holds a pointer
    // to it.
    ImageDrive drive;
    std::unique_ptr<I_ISO_ScanDisc_Flat> flat;
};

// Writes each sector's own number into its first four bytes, so a test can tell which sector it
// was given. At least 17 sectors are needed, because sector 16 gets the start of a volume
// descriptor.
std::vector<u8> Pattern(u32 sectors) {
    std::vector<u8> img(u64(sectors) * 2048, 0);
    for (u32 s = 0; s < sectors; ++s)
        std::memcpy(&img[u64(s) * 2048], &s, 4);
    // The type byte 1 and "CD001" are what makes the image pass as an ISO disc. They overwrite the
    // number of sector 16, so SectorOf cannot be used on that one.
    std::memcpy(&img[16 * 2048 + 1], "CD001", 5);
    img[16 * 2048] = 1;
    return img;
}

u32 SectorOf(const u8* p) {
    u32 s;
    std::memcpy(&s, p, 4);
    return s;
}

// ---- Sector cache ---------------------------------------------------------------------------

TEST(IsoCache, RunsPinsAndVictims) {
    // Two buffers of four sectors each: small enough that a run gets clipped and that two pins
    // occupy the whole cache.
    ImageDrive drive(Pattern(40), 0);
    ISO_Image image;
    image.init(2, 4, &drive);
    ASSERT_EQ(image.IsAnISO_Disc(), 1);

    // The count is passed by reference: the number wanted goes in and the number available comes
    // out. Here 10 becomes 4, as the buffer filled from 24 holds 24..27.
    u32 count = 10;
    const u8* p = image.GetSectors(24, count);
    EXPECT_EQ(count, 4u);  // clipped to what the buffer holds
    EXPECT_EQ(SectorOf(p), 24u);
    u32 one = 1;
    EXPECT_EQ(SectorOf(image.GetSectors(26, one)), 26u);
    // Both requests pinned the same buffer, so two releases are due. A release is matched by the
    // sectors it names, not by the pointer.
    image.ReleaseSectors(26, 1);
    image.ReleaseSectors(24, 4);

    // Sector 22 lies below the held run 24..27, so the overlap is no help and the run is read
    // afresh.
    count = 4;
    p = image.GetSectors(22, count);  // buffer 1 now holds 22..25, overlapping buffer 0
    EXPECT_EQ(SectorOf(p), 22u);
    image.ReleaseSectors(22, count);
    // Sector 24 is now in both buffers, 24..27 and 22..25. The release must pick the same buffer
    // as the request did, or the pin counts would drift apart; the two checks on pinCount show
    // that it does.
    count = 1;
    p = image.GetSectors(24, count);
    EXPECT_EQ(p, image.Buffers()[0]->data.get());  // the lower-indexed buffer serves
    EXPECT_EQ(image.Buffers()[0]->pinCount, 1);
    image.ReleaseSectors(24, 1);
    EXPECT_EQ(image.Buffers()[0]->pinCount, 0);

    // Every buffer pinned: a held sector is still served, a miss is refused.
    u32 a = 1, b = 1;
    // 24 pins buffer 0, and 22, which only buffer 1 holds, pins buffer 1.
    image.GetSectors(24, a);
    image.GetSectors(22, b);
    u32 c = 1;
    EXPECT_NE(image.GetSectors(25, c), nullptr);
    image.ReleaseSectors(25, 1);
    // Sector 30 is in neither 24..27 nor 22..25, so it needs a refill, and no buffer is free for
    // one.
    u32 d = 1;
    try {
        image.GetSectors(30, d);
        FAIL();
    } catch (const E_OutOfResources& e) {
        // The comment and the place are compared letter for letter, so the wording counts as part
        // of the library's behaviour.
        EXPECT_STREQ(e.GetComment(), "Couldn't find and unlocked buffer");
        EXPECT_STREQ(e.GetRaisedAt(), "ISO_Image::GetSectors:[GetRelease.cpp:76]");
    }
    image.ReleaseSectors(24, 1);
    image.ReleaseSectors(22, 1);
    try {
        // No buffer holds sector 39, so the release has no pin to drop and is refused rather than
        // ignored.
        image.ReleaseSectors(39, 1);
        FAIL();
    } catch (const E_InvalidRequest& e) {
        EXPECT_STREQ(e.GetComment(), "Neither buffer claimed the data");
    }
}

TEST(IsoCache, NearTheEndOfTheWrittenArea) {
    ImageDrive drive(Pattern(30), 0);
    ISO_Image image;
    image.init(2, 20, &drive);
    u32 count = 2;
    // The image ends at sector 29. The read has to be cut short to what exists, yet still cover
    // the two sectors asked for.
    const u8* p = image.GetSectors(25, count);  // a whole buffer (25..44) is not there
    EXPECT_EQ(SectorOf(p), 25u);
    EXPECT_EQ(count, 2u);
    image.ReleaseSectors(25, 2);
    count = 1;
    try {
        // Sector 31 itself is past the end, so no shorter read can help. The message names the
        // caller's request, not the size of a buffer.
        image.GetSectors(31, count);
        FAIL();
    } catch (const E_IO& e) {
        EXPECT_STREQ(e.GetComment(), "Error reading the disc (requested 1 sectors starting at 31)");
    }
    // The failed refill took buffer 1 and left it empty: nothing it held before is served.
    for (auto& b : image.Buffers())
        EXPECT_FALSE(b->claims(31));
    EXPECT_EQ(image.Buffers()[1]->sectorCount, 0u);
}

// The bit 0x04 of the control byte decides: 0x14 to 0x17 and 0x04 have it and count as data, while
// 0x10, 0x11, 0x12 and 0x18 lack it and are taken as audio. The other bits vary to show that they
// make no difference.
TEST(IsoCache, ControlAndSectorTypes) {
    struct Case {
        u8 control;
        int type;
        int iso;
    } cases[] = {{0x14, 2, 1}, {0x15, 2, 1}, {0x16, 2, 1}, {0x17, 2, 1}, {0x04, 4, 1},
                 {0x10, 2, 0}, {0x12, 2, 0}, {0x11, 2, 0}, {0x18, 2, 0}};
    for (auto& c : cases) {
        ImageDrive drive(Pattern(40), 0, c.control, c.type);
        ISO_Image image;
        image.init(20, 20, &drive);
        EXPECT_EQ(image.IsAnISO_Disc(), c.iso) << int(c.control);
        if (c.iso) {
            // The type is found by the reader itself: init gets only the drive, and the drive was
            // told which type its sectors read as.
            EXPECT_EQ(image.SectorType(), c.type);
            u32 n = 1;
            EXPECT_EQ(SectorOf(image.GetSectors(30, n)), 30u);
            image.ReleaseSectors(30, 1);
        } else {
            // The control byte alone must settle it, before a sector is read or a buffer is set
            // up.
            EXPECT_EQ(drive.Reads(), 0) << "an audio session is not read";
            EXPECT_TRUE(image.Buffers().empty());
        }
    }
    // Without init there is no drive to ask. That is an error of the caller and raises an
    // exception, unlike the plain 0 for a disc that is not ISO.
    ISO_Image unbound;
    try {
        unbound.IsAnISO_Disc();
        FAIL();
    } catch (const E_NullPointer& e) {
        EXPECT_STREQ(
            e.GetComment(),
            "Object not initialized, CDRClass interface wasn't even set before this query");
    }
    EXPECT_THROW(unbound.IsAnISO_XA_Disc(), E_NullPointer);

    struct Silent : ImageDrive {
        using ImageDrive::ImageDrive;
        // A nonzero result stands for a failed query. Init has to raise it at once instead of
        // leaving an image that knows nothing of its session.
        int ReadSessionInfo(std::uint8_t*) override { return 1; }
    } silent(Pattern(40), 0);
    try {
        ISO_Image image;
        image.init(20, 20, &silent);
        FAIL();
    } catch (const E_IO& e) {
        EXPECT_STREQ(e.GetComment(), "Query disc failed");
    }
}

// ---- Scans and navigation ---------------------------------------------------------------------

TEST(IsoScan, WalkOrderAndPaths) {
    // The files are added out of order and \A is never added by itself. The walk still gives
    // sorted names, each folder ahead of its contents.
    Disc disc(Build(3, {{"/F2", "two"}, {"/A/F1", "one"}, {"/X/", ""}}));
    ASSERT_EQ(disc.flat->ScanJoliet(), 2);
    EXPECT_EQ(disc.Walk(), (std::vector<std::string>{"\\A", "\\A\\F1", "\\F2", "\\X"}));
    EXPECT_EQ(disc.Pinned(), 0);

    disc.flat->Tree_Reset();
    EXPECT_THROW(disc.flat->GetItemName(), E_InvalidRequest);  // no current item yet
    ASSERT_TRUE(disc.flat->Tree_Next());
    // The second step lands on \A\F1, the file whose details are checked next.
    ASSERT_TRUE(disc.flat->Tree_Next());
    EXPECT_STREQ(disc.flat->GetItemPath(), "\\A\\F1");
    EXPECT_EQ(std::u16string(disc.flat->GetItemWidePath()), u"\\A\\F1");
    // A folder path ends in a separator and an item path does not, so the two can be told apart
    // and the name appended directly.
    EXPECT_STREQ(disc.flat->GetDirPath(), "\\A\\");
    EXPECT_EQ(disc.flat->GetItemSize(), 3u);
    // The year comes from the fixed date that Build gives every entry.
    EXPECT_EQ(disc.flat->GetItemDate()->wYear, 2004);
    EXPECT_EQ(disc.flat->GetItemDataAux(), 0);
    EXPECT_EQ(disc.flat->ItemIsPlainFile(), 1);
    try {
        // The XA getters raise an error on a plain file instead of returning a value that could be
        // taken for real data.
        disc.flat->GetXA_User();
        FAIL();
    } catch (const E_InvalidRequest& e) {
        EXPECT_STREQ(e.GetComment(), "This request is only valid for a XA file.");
        EXPECT_STREQ(e.GetRaisedAt(), "ISO_ScanDisc_Flat::GetXA_User:[Interface.cpp:23]");
    }

    // With no file at all the image ends right after its leading data; the empty folder must still
    // be found.
    Disc only(Build(3, {{"/X/", ""}}));
    only.flat->ScanJoliet();
    EXPECT_EQ(only.Walk(), std::vector<std::string>{"\\X"});
}

TEST(IsoScan, Navigation) {
    Disc disc(Build(3, {{"/A/B/f.txt", "f"}, {"/A/g.txt", "g"}, {"/top.txt", "t"}}));
    disc.flat->ScanJoliet();
    auto& f = *disc.flat;
    EXPECT_THROW(f.Dir_Next(), E_InvalidRequest);  // no position before an absolute change
    f.Dir_ChangeDir("\\");
    EXPECT_STREQ(f.GetDirPath(), "\\");
    EXPECT_EQ(std::u16string(f.GetDirWidePath()), u"\\");
    // Both kinds of slash separate and a doubled one counts once. A leading slash starts from the
    // root, whatever the position was.
    f.Dir_ChangeDir("/A//B");
    EXPECT_STREQ(f.GetDirPath(), "\\A\\B\\");
    // Dir_Next steps through one folder and does not descend. \A\B holds one file, so the second
    // call has nothing left.
    ASSERT_TRUE(f.Dir_Next());
    EXPECT_STREQ(f.GetItemPath(), "\\A\\B\\f.txt");
    EXPECT_FALSE(f.Dir_Next());
    EXPECT_TRUE(f.Dir_Up());
    EXPECT_STREQ(f.GetDirPath(), "\\A\\");
    // Relative to \A\: up to the root, down to A, down to B, and up again, which ends where it
    // began.
    f.Dir_ChangeDir("..\\A\\B\\..");
    EXPECT_STREQ(f.GetDirPath(), "\\A\\");
    // This step reaches the root; the next finds no parent and answers false, where the path "/.."
    // raises an exception.
    f.Dir_Up();
    EXPECT_FALSE(f.Dir_Up());

    // Each call must raise E_NoSuchPath with this exact place and text. Unlike "..", a "." is not
    // understood as a step. The ISO lookup of g.txt fails because the stored identifier is
    // G.TXT;1. The last case fails on the way to its folder, and the checks after the loop rely on
    // the state this leaves, so keep such a case at the end.
    struct Case {
        std::function<void()> call;
        const char* location;
        const char* comment;
    } cases[] = {
        {[&] { f.Dir_ChangeDir("/.."); },
         "ISO_ScanDisc_Flat::Dir_ChangeDir:[DirectorySubsystem.cpp:55]",
         "The path: /.. was not found (.. didn't exist"},
        {[&] { f.Dir_ChangeDir("/A/."); },
         "ISO_ScanDisc_Flat::Dir_ChangeDir:[DirectorySubsystem.cpp:63]",
         "The path: /A/. was not found (. didn't exist"},
        {[&] { f.SwitchToFile("/A/"); }, "ISO_ScanDisc_Flat::SwitchToFile:[SwitchToFile.cpp:89]",
         "Problems extratcting the base filename from the path /A/"},
        {[&] { f.SwitchToFile("/A/nope"); },
         "ISO_ScanDisc_Flat::SwitchToFile:[SwitchToFile.cpp:85]",
         "Couldn't find a file 'nope' in the directory '/A'"},
        {[&] { f.SwitchToFileISO("/A/g.txt"); },
         "ISO_ScanDisc_Flat::SwitchToFileISO:[SwitchToFile.cpp:141]",
         "Couldn't find a file 'g.txt' in the directory '/A'"},
        {[&] { f.SwitchToFile("/Q/x"); }, "ISO_ScanDisc_Flat::SwitchToFile:[SwitchToFile.cpp:68]",
         "The path: /Q was not found (Q didn't exist"},
    };
    for (auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.comment;
        } catch (const E_NoSuchPath& e) {
            EXPECT_STREQ(e.GetRaisedAt(), c.location);
            EXPECT_STREQ(e.GetComment(), c.comment);
        }
    }
    // After a failed walk the navigation has no directory: relative moves are refused.
    EXPECT_THROW(f.Dir_ChangeDir("A"), E_InvalidRequest);
    EXPECT_THROW(f.Dir_Rewind(), E_InvalidRequest);
    // An absolute path works without a position and sets one: the folder becomes \A\, from which
    // the relative path after it is resolved.
    f.SwitchToFile("/A/g.txt");
    EXPECT_STREQ(f.GetItemName(), "g.txt");
    f.SwitchToFile("B\\f.txt");
    EXPECT_STREQ(f.GetItemPath(), "\\A\\B\\f.txt");
    // ISO lookups compare the stored identifiers: a file with its version, a folder as short form.
    f.SwitchToFileISO("/A/G.TXT;1");
    EXPECT_STREQ(f.GetItemISOName(), "G.TXT;1");
    // The version is part of the stored identifier, so leaving it out finds nothing.
    EXPECT_THROW(f.SwitchToFileISO("/A/G.TXT"), E_NoSuchPath);
    f.Dir_ChangeDirISO("\\A\\B");
    EXPECT_STREQ(f.GetDirISOPath(), "\\A\\B\\");
}

TEST(IsoScan, BothHierarchiesPairIntoOneTree) {
    // The names are too long for the ISO tree, so the two hierarchies spell them differently and
    // the records cannot be paired by comparing names.
    std::vector<Spec> specs = {{"/Long Folder Name/My Document.txt", "doc"},
                               {"/Long Folder Name/Sub/deep file.mp3", "deep"},
                               {"/Empty Folder/", ""},
                               {"/Other/", ""},
                               {"/readme.txt", "r"}};
    Disc disc(Build(3, specs));
    ASSERT_EQ(disc.flat->ScanISO(), 1);
    ASSERT_EQ(disc.flat->ScanJoliet(), 2);
    // Seven entries, not fourteen: each ISO record has joined its Joliet partner, and the walk
    // shows the long name.
    auto walk = disc.Walk();
    EXPECT_EQ(walk, (std::vector<std::string>{
                        "\\Empty Folder", "\\Long Folder Name",
                        "\\Long Folder Name\\My Document.txt", "\\Long Folder Name\\Sub",
                        "\\Long Folder Name\\Sub\\deep file.mp3", "\\Other", "\\readme.txt"}));
    disc.flat->SwitchToFile("/Long Folder Name/My Document.txt");
    // The short form is in capitals, with spaces turned into underscores and the base cut to eight
    // characters: "My Document.txt" gives MY_DOCUM.TXT;1.
    EXPECT_STREQ(disc.flat->GetItemISOPath(), "\\LONG_FOL\\MY_DOCUM.TXT;1");

    // Joliet alone: every entry still has the short form of its name.
    Disc joliet(Build(3, specs));
    joliet.flat->ScanJoliet();
    joliet.flat->SwitchToFile("/Long Folder Name/My Document.txt");
    EXPECT_STREQ(joliet.flat->GetItemISOName(), "MY_DOCUM.TXT;1");

    // No supplementary descriptor: no Joliet scan.
    Disc iso(Build(1, specs));
    EXPECT_EQ(iso.flat->ScanJoliet(), 0);
    // Scan answers 0 here as well, so a caller that wants the ISO names of such a disc has to ask
    // for ScanISO.
    EXPECT_EQ(iso.flat->Scan(), 0);
    EXPECT_EQ(iso.flat->ScanISO(), 1);
}

// The listing without a tree gives what a scan and its walk give, entry for entry, and fails
// where the scan fails, before its first entry.
TEST(IsoScan, ListingWithoutTheTreeAgreesWithTheWalk) {
    std::vector<Spec> big;
    for (int i = 0; i < 300; ++i)
        big.push_back({"/big/file number " + std::to_string(i), "x"});
    big.push_back({"/big/sub/inner", "i"});
    // Equal names in one folder: the tree keeps the later record first.
    auto twins = Build(3, {{"/d/a", "1"}, {"/d/b", "22"}, {"/d/c", "333"}});
    // Only the first character changes, so B;1 becomes a second A;1 and the record keeps its
    // length. The sizes 1, 2 and 3 still tell the entries apart in the compared strings.
    std::memcpy(FindRecord(twins, "B;1") + 33, "A", 1);
    std::memcpy(FindRecord(twins, Ucs2(u"b;1")) + 33, Ucs2(u"a").data(), 2);
    // Each hierarchy has its own record for a file, so the flag byte is set in both. 0x01 marks a
    // hidden file and 0x04 an associated one.
    auto flagged = Build(3, {{"/hidden.txt", "h"}, {"/assoc.txt", "a"}, {"/plain.txt", "p"}});
    FindRecord(flagged, "HIDDEN.TXT;1")[25] = 0x01;
    FindRecord(flagged, Ucs2(u"hidden.txt;1"))[25] = 0x01;
    FindRecord(flagged, "ASSOC.TXT;1")[25] = 0x04;
    FindRecord(flagged, Ucs2(u"assoc.txt;1"))[25] = 0x04;
    auto loneSurrogate = Build(3, {{"/ab.txt", "1"}, {"/cd.txt", "2"}});
    // Replaces the high byte of the first character: 0061 becomes D861, a high surrogate, and the
    // 0062 after it is no low one. The ISO record stays as it was.
    FindRecord(loneSurrogate, Ucs2(u"ab.txt;1"))[33] = 0xD8;
    const std::vector<std::pair<const char*, std::vector<u8>>> images = {
        {"nested", Build(3, {{"/F2", "two"}, {"/A/F1", "one"}, {"/X/", ""}, {"/A/B/C/d", "d"}})},
        {"names of other scripts", Build(3, {{"/\xEC\x9D\x8C\xEC\x95\x85/z", "z"},
                                             {"/Zeta", "1"},
                                             {"/alpha", "2"},
                                             {"/caf\xC3\xA9", "3"},
                                             {"/\xF0\x9F\x8E\xB5 song", "4"}})},
        {"a lone surrogate", loneSurrogate},
        {"a large folder", Build(3, big)},
        {"equal names", twins},
        {"hidden and associated files", flagged},
        {"XA files", Build(9 | 2, {{"/movie.dat", std::string(3000, 'v'), true},
                                   {"/\xED\x95\x9C.dat", "h", true},
                                   {"/plain.txt", "p"}})},
    };
    for (const auto& [what, img] : images) {
        for (bool joliet : {true, false}) {
            // The scan and the listing get separate Discs, so the listing cannot draw on a tree or
            // on buffers that the scan left behind.
            Disc scanned(img);
            ASSERT_NE(joliet ? scanned.flat->ScanJoliet() : scanned.flat->ScanISO(), 0) << what;
            Disc listed(img);
            EXPECT_EQ(listed.Listed(joliet), scanned.Entries())
                << what << (joliet ? " Joliet" : "");
            EXPECT_EQ(listed.Pinned(), 0) << what;
        }
    }
    // An image without a Joliet tree lists nothing by Joliet names.
    Disc plain(Build(1, {{"/a", "1"}}));
    int calls = 0;
    EXPECT_EQ(plain.impl().Disc().ListJoliet([&](const std::string&, u32, u32) { ++calls; }), 0);
    EXPECT_EQ(calls, 0);

    // Damage anywhere in the hierarchy raises what the scan raises, before any entry is given.
    auto deep = Build(3, {{"/aaa.txt", "1"}, {"/dir/sub/file.txt", "f"}});
    // Byte 36 is the fourth character of the name, giving FIL/.TXT;1. The damage sits in the
    // deepest folder while aaa.txt lies in the root, so a listing that reported entries as it read
    // them would already have made a call.
    FindRecord(deep, "FILE.TXT;1")[36] = '/';
    Disc scan(deep), list(deep);
    std::string scanError, listError;
    try {
        scan.flat->ScanISO();
    } catch (const E_IO& e) {
        scanError = e.GetComment();
    }
    calls = 0;
    try {
        list.impl().Disc().ListISO([&](const std::string&, u32, u32) { ++calls; });
    } catch (const E_IO& e) {
        listError = e.GetComment();
    }
    // Two empty strings would be equal too, so this check is what proves that both calls failed.
    EXPECT_NE(scanError, "");
    EXPECT_EQ(listError, scanError);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(list.Pinned(), 0);
}

TEST(IsoScan, RecordsOfOneScanNeverMerge) {
    // Two empty files and a 2-byte file at one sector, as genisoimage lays them out.
    auto img = Build(3, {{"/a", ""}, {"/b", ""}, {"/c", "xy"}});
    for (const char* id : {"A;1", "B;1"}) {
        u8* r = FindRecord(img, id);
        ASSERT_NE(r, nullptr);
        // Copies the extent in both of its byte orders, 4 + 4 bytes, and leaves the size at 0. All
        // three records now name the same sector.
        std::memcpy(r + 2, FindRecord(img, "C;1") + 2, 8);
    }
    // The same change in the Joliet tree, where the identifiers keep their lower case.
    for (const char16_t* id : {u"a;1", u"b;1"}) {
        u8* r = FindRecord(img, Ucs2(id));
        ASSERT_NE(r, nullptr);
        std::memcpy(r + 2, FindRecord(img, Ucs2(u"c;1")) + 2, 8);
    }
    Disc disc(img);
    disc.flat->ScanISO();
    disc.flat->ScanJoliet();
    // If the sector alone identified a file, the three records would fall together into one entry.
    EXPECT_EQ(disc.Walk(), (std::vector<std::string>{"\\a", "\\b", "\\c"}));
    disc.flat->SwitchToFile("/c");
    // The two empty files at the same sector must not pass their size of 0 on to this one.
    EXPECT_EQ(disc.flat->GetItemSize(), 2u);
}

TEST(IsoScan, XaFiles) {
    // MOVIE.DAT;1 has an odd identifier length, AB.DAT;1 an even one (a padding byte first).
    Disc disc(Build(9 | 2, {{"/movie.dat", std::string(3000, 'v'), true},
                            {"/ab.dat", "x", true},
                            {"/plain.txt", "p"}}));
    EXPECT_EQ(disc.flat->IsAnISO_XA_Disc(), 1);
    disc.flat->ScanISO();
    // The ordinary lookup uses the name without its version, unlike SwitchToFileISO, which needs
    // the ";1".
    disc.flat->SwitchToFile("/MOVIE.DAT");
    EXPECT_EQ(disc.flat->ItemIsXA_File(), 1);
    EXPECT_EQ(disc.flat->GetXA_User(), 0);
    EXPECT_EQ(disc.flat->GetXA_Attributes(), 0);
    EXPECT_EQ(disc.flat->GetXA_FileID(), 0);
    disc.flat->SwitchToFile("/AB.DAT");
    EXPECT_EQ(disc.flat->ItemIsXA_File(), 1);
    disc.flat->SwitchToFile("/PLAIN.TXT");
    // The disc counts as XA, yet the question is answered for each file by its own record.
    EXPECT_EQ(disc.flat->ItemIsXA_File(), 0);
    // In the Joliet tree the XA record takes the UTF-8 form of its wide name.
    Disc j(Build(9 | 2, {{"/\xED\x95\x9C.dat", "h", true}}));
    j.flat->ScanJoliet();
    // The literal is an escaped backslash followed by the three bytes ED 95 9C; the dot ends the
    // last hex escape.
    EXPECT_EQ(j.Walk(), std::vector<std::string>{"\\\xED\x95\x9C.dat"});
}

TEST(IsoScan, LargeFolderAndSectorEnds) {
    std::vector<Spec> specs;
    for (int i = 0; i < 1000; ++i)
        specs.push_back({"/big/file number " + std::to_string(i), "x"});
    // 45 records of 44 bytes end exactly at the first sector's end.
    for (int i = 0; i < 46; ++i) {
        // The arithmetic: the folder's own record and its parent's take 34 bytes each, and 68 + 45
        // * 44 = 2048. No zero byte marks the end of that sector, so the reader has to notice the
        // boundary itself to find the 46th record in the next one.
        char name[16];
        std::snprintf(name, sizeof name, "F%06d", i);
        specs.push_back({std::string("/fill/") + name, "y"});
    }
    Disc disc(Build(3, specs));
    disc.flat->ScanISO();
    disc.flat->ScanJoliet();
    // Two folders and 1046 files, each counted once although both hierarchies were scanned.
    EXPECT_EQ(disc.Walk().size(), 2u + 1000 + 46);
    EXPECT_EQ(disc.Pinned(), 0);
}

TEST(IsoScan, FlagsOtherThanDirectory) {
    auto img = Build(3, {{"/hidden.txt", "h"}, {"/assoc.txt", "a"}, {"/plain.txt", "p"}});
    FindRecord(img, "HIDDEN.TXT;1")[25] = 0x01;
    FindRecord(img, Ucs2(u"hidden.txt;1"))[25] = 0x01;
    FindRecord(img, "ASSOC.TXT;1")[25] = 0x04;
    FindRecord(img, Ucs2(u"assoc.txt;1"))[25] = 0x04;
    Disc disc(img);
    disc.flat->ScanISO();
    disc.flat->ScanJoliet();
    // A hidden file is still listed, while an associated one is left out.
    EXPECT_EQ(disc.Walk(), (std::vector<std::string>{"\\hidden.txt", "\\plain.txt"}));

    // 0x80 says that the file goes on in a further record. The scan refuses it instead of showing
    // a part as the whole file. The Disc above has its own copy of the image and is not affected.
    FindRecord(img, "PLAIN.TXT;1")[25] = 0x80;
    Disc multi(img);
    try {
        multi.flat->ScanISO();
        FAIL();
    } catch (const E_IO& e) {
        EXPECT_NE(std::string(e.GetComment()).find("multi-extent file PLAIN.TXT"),
                  std::string::npos)
            << e.GetComment();
    }
    EXPECT_EQ(multi.Pinned(), 0);
}

// Damaged images: each gives a library error naming the place, never a crash.
TEST(IsoScan, DamagedImages) {
    const std::vector<Spec> specs = {{"/dir/sub/file.txt", std::string(5000, 'f')},
                                     {"/top.txt", "t"}};
    // Each case patches a sound image and names a piece of text that the E_IO comment must
    // contain. Fields of the root are reached through the descriptor in sector 16, whose root
    // record begins at byte 156; the others through FindRecord.
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> damage;
        const char* expect;
    } cases[] = {
        {"record length 1", [](auto& img) { FindRecord(img, "TOP.TXT;1")[0] = 1; },
         "record length 1"},
        {"identifier past its record", [](auto& img) { FindRecord(img, "TOP.TXT;1")[32] = 200; },
         "identifier past its record"},
        {"a folder pointing at its parent",
         [](auto& img) {
             u8* sub = FindRecord(img, "SUB");
             u8* dir = FindRecord(img, "DIR");
             // The 16 bytes are extent and size, each in both byte orders. SUB now leads back to
             // the folder it lies in, so a scan that did not remember its extents would go round
             // without end.
             std::memcpy(sub + 2, dir + 2, 16);
         },
         "reached a second time"},
        {"root size 0xFFFFFFFF",
         [](auto& img) { ISO_SetBoth32(&img[16 * 2048 + 156 + 10], 0xFFFFFFFF); },
         "Error reading the disc"},
        {"an extent past the end",
         [](auto& img) { ISO_SetBoth32(FindRecord(img, "DIR") + 2, 100000); },
         "Error reading the disc"},
        {"a name holding a separator", [](auto& img) { FindRecord(img, "TOP.TXT;1")[36] = '/'; },
         "the name is not usable"},
        {"the root's own record of length 1",
         [](auto& img) { img[u64(ISO_GetLE32(&img[16 * 2048 + 156 + 2])) * 2048] = 1; },
         "record length 1"},
        {"a directory extent of length 0",
         [](auto& img) { ISO_SetBoth32(FindRecord(img, "DIR") + 10, 0); },
         "directory extent of 0 bytes"},
        {"an identifier of length 0", [](auto& img) { FindRecord(img, "TOP.TXT;1")[32] = 0; },
         "identifier"},
        {"a name that is ..",
         [](auto& img) {
             u8* r = FindRecord(img, "TOP.TXT;1");
             // ASSERT leaves only this lambda. The image then stays undamaged, and the case fails
             // in the loop as well, because its scan succeeds.
             ASSERT_NE(r, nullptr);
             // Nine bytes, the length of TOP.TXT;1, so the old name is wholly overwritten. With
             // the identifier length set to 4 and the version dropped, ".." remains.
             std::memcpy(r + 33, "..;1\0\0\0\0\0", 9);
             r[32] = 4;
         },
         "the name is not usable"},
    };
    for (auto& c : cases) {
        auto img = Build(3, specs);
        c.damage(img);
        Disc disc(img);
        try {
            disc.flat->ScanISO();
            // The walk belongs to the attempt: damage that the scan let through would have to show
            // here.
            disc.Walk();
            ADD_FAILURE() << c.what;
        } catch (const E_IO& e) {
            EXPECT_NE(std::string(e.GetComment()).find(c.expect), std::string::npos)
                << c.what << ": " << e.GetComment();
        } catch (const KVRT_Exception& e) {
            // A library error of another type is reported by name and the loop goes on to the
            // remaining cases.
            ADD_FAILURE() << c.what << ": " << e.GetName() << " " << e.GetComment();
        }
        // The exception leaves the scan halfway, and the sectors it held must have been released
        // on the way out.
        EXPECT_EQ(disc.Pinned(), 0) << c.what;
    }
}

// A Joliet name that holds a separator or a null, or that is empty, "." or ".." once its ";1" is
// dropped, stops the scan and the listing alike; names that only resemble them are kept.
TEST(IsoScan, JolietNamesThatCannotStand) {
    const std::vector<Spec> specs = {{"/dir/file.txt", "f"}, {"/top.txt", "t"}};
    struct Case {
        const char* what;
        // For the null the length 9 is given explicitly, as the string would otherwise end at
        // "to". The ";1" is dropped only at the very end of a name, which is why "a;1b" is kept
        // whole.
        std::u16string name;  // replaces "top.txt;1" in the Joliet tree
        const char* listed;   // nullptr: the name is refused
    } cases[] = {
        {"a slash", u"to/.txt;1", nullptr},
        {"a backslash", u"to\\.txt;1", nullptr},
        {"a null", std::u16string(u"to\0.txt;1", 9), nullptr},
        {"a slash last", u"top.txt/", nullptr},
        {"..", u"..;1", nullptr},
        {".", u".;1", nullptr},
        {"nothing before its version", u";1", nullptr},
        {"three dots", u"...;1", "\\..."},
        {"a leading dot", u".a;1", "\\.a"},
        {"two dots and more", u"..a", "\\..a"},
        {"a version inside", u"a;1b", "\\a;1b"},
    };
    for (const auto& c : cases) {
        auto img = Build(3, specs);
        u8* r = FindRecord(img, Ucs2(u"top.txt;1"));
        ASSERT_NE(r, nullptr);
        const std::string id = Ucs2(c.name);
        // The old identifier has 9 characters of 2 bytes. A longer one would run beyond it and
        // could damage what follows.
        ASSERT_LE(id.size(), 18u);
        std::memcpy(r + 33, id.data(), id.size());
        // A shorter name leaves old bytes behind it; the length byte keeps them out of the
        // identifier.
        r[32] = static_cast<u8>(id.size());
        Disc scanned(img), listed(img);
        std::string scanError, listError;
        std::vector<std::string> walk, list;
        try {
            scanned.flat->ScanJoliet();
            walk = scanned.Walk();
        } catch (const E_IO& e) {
            scanError = e.GetComment();
        }
        try {
            listed.impl().Disc().ListJoliet(
                [&](const std::string& path, u32, u32) { list.push_back(path); });
        } catch (const E_IO& e) {
            listError = e.GetComment();
        }
        if (!c.listed) {
            EXPECT_NE(scanError.find("the name is not usable"), std::string::npos)
                << c.what << ": " << scanError;
            // The same text from both shows that they refuse the same name for the same reason.
            // The list must be empty even though \dir and its file are sound.
            EXPECT_EQ(listError, scanError) << c.what;
            EXPECT_TRUE(list.empty()) << c.what;
        } else {
            EXPECT_EQ(scanError, "") << c.what;
            EXPECT_EQ(listError, "") << c.what;
            EXPECT_NE(std::find(walk.begin(), walk.end(), c.listed), walk.end()) << c.what;
            EXPECT_EQ(list, walk) << c.what;
        }
        EXPECT_EQ(scanned.Pinned(), 0) << c.what;
        EXPECT_EQ(listed.Pinned(), 0) << c.what;
    }
}

// Descriptor fields the scans do not rely on, and a supplementary descriptor that is not Joliet.
TEST(IsoScan, DescriptorFieldsOutsideTheTree) {
    // The tree itself stays whole in each case, so a scan that follows the directory records finds
    // these three entries.
    const std::vector<Spec> specs = {{"/dir/file.txt", "f"}, {"/top.txt", "t"}};
    const std::vector<std::string> walk = {"\\dir", "\\dir\\file.txt", "\\top.txt"};
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> damage;
        int joliet;  // what ScanJoliet answers
    } cases[] = {
        {"path tables pointing outside the volume",
         [](auto& img) {
             // Sectors 16 and 17 hold the primary and the supplementary descriptor. The path table
             // size and both table locations become 0x7FFFFFFF, low byte first at 140 and high
             // byte first at 148.
             for (u32 d : {16u, 17u}) {
                 ISO_SetBoth32(&img[d * 2048 + 132], 0x7FFFFFFF);
                 std::memcpy(&img[d * 2048 + 140], "\xFF\xFF\xFF\x7F", 4);
                 std::memcpy(&img[d * 2048 + 148], "\x7F\xFF\xFF\xFF", 4);
             }
         },
         2},
        {"a volume size smaller than the root extent",
         [](auto& img) {
             // The volume now claims to end at sector 17, before the directories begin. The scan
             // must go by the extents and not by this field.
             ISO_SetBoth32(&img[16 * 2048 + 80], 17);
             ISO_SetBoth32(&img[17 * 2048 + 80], 17);
         },
         2},
        // The enhanced descriptor of ISO 9660:1999 (genisoimage -iso-level 4) has no escape
        // sequence and 8-bit names: read as UCS-2 they would be garbage.
        {"a supplementary descriptor without the Joliet escape sequence",
         [](auto& img) { std::memset(&img[17 * 2048 + 88], 0, 32); }, 0},
        {"an unknown escape sequence",
         [](auto& img) { std::memcpy(&img[17 * 2048 + 88], "%/F", 3); }, 0},
    };
    for (auto& c : cases) {
        auto img = Build(3, specs);
        c.damage(img);
        Disc disc(img);
        // A descriptor that is not Joliet gives the answer 0, not an exception, and the ISO scan
        // on the same Disc must still work afterwards.
        EXPECT_EQ(disc.flat->ScanJoliet(), c.joliet) << c.what;
        EXPECT_EQ(disc.flat->ScanISO(), 1) << c.what;
        auto names = disc.Walk();
        if (c.joliet) {
            EXPECT_EQ(names, walk) << c.what;
        } else {
            // Only the ISO tree was read, so the walk shows its upper-case names, without their
            // versions.
            EXPECT_EQ(names, (std::vector<std::string>{"\\DIR", "\\DIR\\FILE.TXT", "\\TOP.TXT"}))
                << c.what;
        }
        EXPECT_EQ(disc.Pinned(), 0) << c.what;
    }
}

TEST(IsoScan, DepthIsBounded) {
    std::string deep;
    // 300 nested folders go beyond the limit of 255 that the error names.
    for (int i = 0; i < 300; ++i)
        deep += "/d";
    Disc disc(Build(3, {{deep + "/f", "x"}}));
    try {
        disc.flat->ScanJoliet();
        FAIL();
    } catch (const E_IO& e) {
        EXPECT_NE(std::string(e.GetComment()).find("deeper than 255"), std::string::npos);
    }
    EXPECT_EQ(disc.Pinned(), 0);
    std::string fine;
    for (int i = 0; i < 200; ++i)
        fine += "/d";
    Disc ok(Build(3, {{fine + "/f", "x"}}));
    EXPECT_EQ(ok.flat->ScanJoliet(), 2);
    // 200 folders and the one file at the bottom.
    EXPECT_EQ(ok.Walk().size(), 201u);
}

// A disc whose sectors read only as Mode 2 form 1 is scanned and walked with that type.
TEST(IsoScan, ModeTwoFormOneDisc) {
    // The file fills 25 sectors, as 50000 / 2048 is a little over 24.
    Disc disc(Build(9 | 2, {{"/a/b.txt", std::string(50000, 'b')}, {"/c.txt", "c"}}), 0, 0x14, 4);
    // The type is known before any scan, because it was settled when the Disc was set up.
    EXPECT_EQ(disc.impl().Disc().Image().SectorType(), 4);
    EXPECT_EQ(disc.flat->IsAnISO_XA_Disc(), 1);
    ASSERT_EQ(disc.flat->ScanISO(), 1);
    ASSERT_EQ(disc.flat->ScanJoliet(), 2);
    EXPECT_EQ(disc.Walk(), (std::vector<std::string>{"\\a", "\\a\\b.txt", "\\c.txt"}));
    EXPECT_EQ(disc.Pinned(), 0);
}

// A sector of zeros inside a folder's extent is passed over.
TEST(IsoScan, ZeroSectorInsideAnExtent) {
    std::vector<Spec> specs;
    for (int i = 0; i < 100; ++i)
        specs.push_back({"/big/file number " + std::to_string(i), "x"});
    auto img = Build(3, specs);
    u8* big = FindRecord(img, "BIG");
    ASSERT_NE(big, nullptr);
    const u32 loc = ISO_GetLE32(big + 2), size = ISO_GetLE32(big + 10);
    // At least three sectors, so the blanked second one has records both before and after it.
    ASSERT_GE(size, 3u * 2048);
    // Blank the extent's second sector: its records are lost, the others are read.
    std::vector<u8> copy = img;
    std::memset(&img[(u64(loc) + 1) * 2048], 0, 2048);
    Disc disc(img);
    ASSERT_EQ(disc.flat->ScanISO(), 1);
    std::size_t lost = 0;
    // Counts the lost records in the untouched copy by stepping from one length byte to the next.
    // A record does not cross a sector's end, so a zero length means the rest of the sector is
    // padding.
    for (std::size_t off = 0; off < 2048;) {
        u8 len = copy[(u64(loc) + 1) * 2048 + off];
        if (!len) break;
        ++lost;
        off += len;
    }
    // Without this the next check could pass although nothing had been blanked.
    ASSERT_GT(lost, 0u);
    // The folder itself and the files whose records lay in the other sectors.
    EXPECT_EQ(disc.Walk().size(), 1 + 100 - lost);
    EXPECT_EQ(disc.Pinned(), 0);
}

TEST(IsoScan, LaterSessionsAndFactories) {
    // Start 300 goes to both Build and Disc: the one places the session there, the other tells the
    // drive where it begins.
    auto img = Build(3, {{"/a.txt", "a"}}, 300);
    Disc disc(img, 300);
    EXPECT_EQ(disc.flat->ScanJoliet(), 2);
    disc.flat->SwitchToFile("/a.txt");
    // Locations count from the start of the disc and not from the start of the session.
    EXPECT_GT(disc.flat->GetItemLocation(), 300u);
    std::unique_ptr<I_ISO_ScanDisc_Flat> fresh(CreateScanDiscFlat());  // freed unused
    // A reader that was never given a disc refuses the question, just as the bare image does.
    EXPECT_THROW(fresh->IsAnISO_Disc(), E_NullPointer);
}

}  // namespace
}  // namespace talmo::iso
