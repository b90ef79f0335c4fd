// Reading and writing MP3 and WMA tags through the identification service's tag objects (the
// module registered for the test), judged by mutagen, id3v2 and the bytes of the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "asf_item.h"
#include "cd_identify.h"
#include "identify.h"
#include "loopback_server.h"
#include "print_builder.h"
#include "songinfo/mp3_tag.h"
#include "songinfo/wma_tag.h"
#include "win/comutil.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/wmsdk.h"
#include "zip_test_support.h"

namespace {

using talmo::songinfo::CMp3Tag;
using talmo::songinfo::CWmaTag;
namespace ziptest = talmo::ziptest;

// Builds a shell-quoted path below TALMO_SOURCE_DIR, which must be set, for the two script
// commands that follow: one peer for MP3 files, one for ASF files.
std::string source(const std::string& rel) {
    return ziptest::quote(std::string(std::getenv("TALMO_SOURCE_DIR")) + "/" + rel);
}
std::string songPeer() {
    return "/usr/bin/python3 " + source("songinfo/tests/song_peer.py");
}
std::string asfPeer() {
    return "/usr/bin/python3 " + source("platform/asf/tests/asf_peer.py");
}

// key -> value lines of a peer's dump.
std::map<std::string, std::string> lines(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Only the first tab splits the line, so a value may hold tabs itself: "Author", tab,
        // "STRING", tab, "0" and so on keeps everything after "Author" as the value. Lines without
        // a tab are dropped, and a repeated key keeps its last value.
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
}

// A disc of another service: the tag maker does not take it.
class ForeignDisc : public IIdentifyDisc {
  public:
    // Only IUnknown and IIdentifyDisc are answered. Any other interface, such as one private to
    // the service, gets a null pointer and E_NOINTERFACE.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IIdentifyDisc)) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are fixed and Release deletes nothing, because the object lives on the test's
    // stack and its scope ends its life.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    // The getters refuse and leave their out-parameters untouched, so no value can be taken from
    // this disc.
    HRESULT get_Title(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_Artist(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_Label(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_Year(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_TrackCount(LONG*) override { return E_NOTIMPL; }
    HRESULT get_ReleaseId(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_DiscId(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_Disambiguation(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_GenreId(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_Tracks(IIdentifyTrackList**) override { return E_NOTIMPL; }
    HRESULT get_Labels(IIdentifyLabel**) override { return E_NOTIMPL; }
    HRESULT get_SecondCategoryId(BSTR*) override { return E_NOTIMPL; }
    HRESULT GetTrack(LONG, IIdentifyTrack**) override { return E_NOTIMPL; }
};

// Each test gets its own folder, its own registry store and a freshly registered CDIdentify
// module. The helpers make sample files and read them back through outside programs, so that a
// mistake shared by the reader and the writer under test would still show.
class TagWriting : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = ziptest::scratch("songinfo-tags-" + name);
        // Set before reopenStore, so that the registration further down goes into the test's own
        // store and not into one opened earlier in the process.
        setenv("TALMO_REGISTRY", (folder + "/registry.db").c_str(), 1);
        // TALMO_BUILD_DIR must be set, as setenv cannot take a null value.
        setenv("TALMO_HOME", std::getenv("TALMO_BUILD_DIR"), 1);
        talmo::registry::reopenStore();
        CoInitialize(nullptr);
        module = LoadLibraryW(u"CDIdentify");
        ASSERT_NE(module, nullptr);
        // The module registers itself through its exported entry point. CoCreateInstance finds the
        // service's classes only after this has succeeded. A fatal failure in SetUp keeps the test
        // body from running, though TearDown still runs.
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
    }
    // Balances CoInitialize. The test body has returned by now, so the ComPtr locals in it have
    // already released their objects.
    void TearDown() override { CoUninitialize(); }

    // The peer script writes the sample song with its frames. The padding argument lets a test ask
    // for spare room in the tag. The status is checked with EXPECT since the path has to be
    // returned.
    std::string mp3(const std::string& name, int padding = 0) {
        const std::string path = folder + "/" + name;
        int status = 0;
        ziptest::run(songPeer() + " mp3 " + ziptest::quote(path) + " " + std::to_string(padding),
                     &status);
        EXPECT_EQ(status, 0);
        return path;
    }
    std::string wma(const std::string& name) {
        const std::string path = folder + "/" + name;
        int status = 0;
        ziptest::run(asfPeer() + " make " + ziptest::quote(path) + " 1 1 44100 32k", &status);
        EXPECT_EQ(status, 0);
        // The old title and the text-typed track number are there to be replaced. The picture is
        // an attribute that Write has no parameter for, so it shows whether foreign attributes
        // survive.
        ziptest::run(asfPeer() + " tag " + ziptest::quote(path) +
                         " Title=s:Old WM/TrackNumber=s:3 WM/Picture=x:00112233",
                     &status);
        EXPECT_EQ(status, 0);
        return path;
    }
    // Dumps the file anew on each call, so a map taken before a write does not follow the change
    // and can serve as the old state.
    std::map<std::string, std::string> frames(const std::string& path) {
        return lines(ziptest::run(songPeer() + " dump " + ziptest::quote(path)));
    }
    // Gives one raw line and not a map: title, artist, album, year, comment, track and genre
    // number, separated by tabs and ended by a newline.
    std::string v1(const std::string& path) {
        return ziptest::run(songPeer() + " v1 " + ziptest::quote(path));
    }
    // A value has the form type, tab, 0, tab, data. Data of strings and numbers is the hex of
    // their text, so the number 12 appears as the hex of "12", which is 3132.
    std::map<std::string, std::string> attributes(const std::string& path) {
        return lines(ziptest::run(asfPeer() + " dump " + ziptest::quote(path)));
    }
    static std::string hex(const std::string& s) {
        static const char* d = "0123456789abcdef";
        std::string out;
        for (unsigned char c : s) {
            out += d[c >> 4];
            out += d[c & 15];
        }
        return out;
    }
    // The track position of the WMA tag server's music item for a file.
    static ULONG tagServerTrack(const std::string& path) {
        IWMMetadataEditor* editor = nullptr;
        // 0 stands for any failure as well as for a file without a track, so callers should
        // compare with a track number other than 0.
        if (FAILED(WMCreateEditor(&editor))) return 0;
        ULONG track = 0;
        IWMHeaderInfo* info = nullptr;
        if (SUCCEEDED(editor->Open(ziptest::windows(path).c_str())) &&
            SUCCEEDED(editor->QueryInterface(IID_PPV_ARGS(&info)))) {
            // The item is an array with one slot for each MusicItem field. readItem fills it from
            // the open file's header, and detach hands it over inside a VARIANT.
            talmo::tags::MusicItemBuilder item(talmo::tags::MusicItem::kCount);
            talmo::tags::asf::readItem(info, {ziptest::windows(path), 0, 0, 0}, item);
            VARIANT v;
            VariantInit(&v);
            if (SUCCEEDED(item.detach(&v))) {
                // The array's elements are VARIANTs themselves, indexed by the MusicItem
                // constants.
                const auto* values = static_cast<const VARIANT*>(v.parray->pvData);
                // Read before VariantClear, which destroys the array that values points into.
                track = values[talmo::tags::MusicItem::track].ulVal;
                VariantClear(&v);
            }
            // The header interface is released before the editor closes the file, and the editor's
            // own reference goes last.
            info->Release();
            editor->Close();
        }
        editor->Release();
        return track;
    }
    std::string folder;
    HMODULE module = nullptr;
};

TEST_F(TagWriting, Mp3WriteReplacesTheFieldsAndKeepsEveryOtherFrame) {
    // The same result is expected from a tag made with no padding and from one made with 4096, so
    // the write may not depend on spare room in the old tag.
    for (int padding : {0, 4096}) {
        const std::string path = mp3("song" + std::to_string(padding) + ".mp3", padding);
        const auto before = frames(path);
        CMp3Tag tag;
        ASSERT_EQ(tag.Write(ziptest::windows(path), u"New Title", u"New Artist", u"New Album",
                            u"Jazz", u"2001", u"new comment", nullptr, 7, u"new-id"),
                  0);
        // Not const, because operator[] inserts a missing key. A lost frame then compares as an
        // empty text and fails the check, without throwing.
        auto after = frames(path);
        EXPECT_EQ(after["TIT2"], "New Title");
        EXPECT_EQ(after["TPE1"], "New Artist");
        EXPECT_EQ(after["TALB"], "New Album");
        EXPECT_EQ(after["TCON"], "Jazz");
        EXPECT_EQ(after["TDRC"], "2001");
        // The frame holds two digits, while the reader below gives "7" and ID3v1 stores the plain
        // number 7.
        EXPECT_EQ(after["TRCK"], "07");
        // Comment frames are told apart by their description: the one without a description is
        // replaced, the one described as "keep" stays. The UFID frames below are told apart by
        // owner in the same way.
        EXPECT_EQ(after["COMM::eng"], "new comment");
        EXPECT_EQ(after["COMM:keep:eng"], "described comment");
        EXPECT_EQ(after["UFID:http://musicbrainz.org"], "new-id");
        EXPECT_EQ(after["UFID:http://example.org/other"], "other-id");
        // at() throws when the sample never had the frame, so two missing frames cannot pass as
        // equal.
        EXPECT_EQ(after["APIC:"], before.at("APIC:"));
        EXPECT_EQ(after["USLT:LyricStore:eng"], before.at("USLT:LyricStore:eng"));
        // The last number is the genre's place in the ID3v1 table: 8 is Jazz.
        EXPECT_EQ(v1(path), "New Title\tNew Artist\tNew Album\t2001\tnew comment\t7\t8\n");
        // A second, independent program must be able to list the tag. It shows the year as TYER,
        // the ID3v2.3 frame, where mutagen translates it to TDRC.
        const std::string listed = ziptest::run("id3v2 -l " + ziptest::quote(path));
        for (const char* want : {"TIT2", "TPE1", "TALB", "TCON", "TYER", "TRCK", "COMM", "UFID",
                                 "APIC", "USLT", "New Title", "http://musicbrainz.org"})
            EXPECT_NE(listed.find(want), std::string::npos) << want;

        CMp3Tag read;
        // Read answers 1 on success, whereas Write answers 0.
        ASSERT_EQ(read.Read(ziptest::windows(path)), 1);
        EXPECT_EQ(read.GetTitle(), u"New Title");
        EXPECT_EQ(read.GetTrack(), u"7");
        EXPECT_EQ(read.GetGenre(), u"Jazz");
        EXPECT_EQ(read.GetComment(), u"new comment");
        EXPECT_EQ(read.GetUniqueFileId(), u"new-id");
        EXPECT_EQ(read.HasId3v1Tag(), 1);

        // An emptied field leaves no frame, and ID3v1 does not bring it back.
        ASSERT_EQ(tag.Write(ziptest::windows(path), u"", u"New Artist", u"New Album", u"Jazz", u"",
                            u"", nullptr, 0, u""),
                  0);
        // The new dump replaces the whole map, including keys that operator[] added above, so
        // count() below speaks only of frames in the file.
        after = frames(path);
        for (const char* gone :
             {"TIT2", "TDRC", "TRCK", "COMM::eng", "UFID:http://musicbrainz.org"})
            EXPECT_EQ(after.count(gone), 0u) << gone;
        EXPECT_EQ(after["UFID:http://example.org/other"], "other-id");
        // The block is still there, with the emptied fields blank and the track 0. The genre stays
        // 8 because Jazz was passed again.
        EXPECT_EQ(v1(path), "\tNew Artist\tNew Album\t\t\t0\t8\n");
        ASSERT_EQ(read.Read(ziptest::windows(path)), 1);
        // Had the write left the old ID3v1 title in place, the fallback would return "New Title"
        // here.
        EXPECT_EQ(read.GetTitle(), u"");
        EXPECT_EQ(read.GetYear(), u"");
        EXPECT_EQ(read.GetTrack(), u"");
    }
}

TEST_F(TagWriting, Mp3WriteWithADisc) {
    const std::string path = mp3("song.mp3");
    // Declared before the tag object, so it outlives anything the tag might still hold when the
    // scope ends.
    ForeignDisc disc;
    CMp3Tag tag;
    // Track 0: the file's own tag object writes, not the tag maker.
    ASSERT_EQ(tag.Write(ziptest::windows(path), u"T", u"A", u"B", u"Rock", u"1999", u"c", &disc, 0,
                        u"id"),
              0);
    EXPECT_EQ(frames(path)["TIT2"], "T");
    // A track of a disc the maker cannot take: no tag is made and the file stays as it was.
    const std::string bytes = ziptest::readText(path);
    EXPECT_EQ(tag.Write(ziptest::windows(path), u"X", u"A", u"B", u"Rock", u"1999", u"c", &disc, 4,
                        u"id"),
              1);
    EXPECT_EQ(ziptest::readText(path), bytes);
}

// A disc of the service itself, found by a wave-form look-up against the scripted server: the
// tag maker makes the tag, the file's own reader must load the file first.
TEST_F(TagWriting, Mp3WriteWithAFoundDisc) {
    // Declared first and so destroyed last, after the COM objects that were given its address.
    talmo::httptest::LoopbackServer server(folder + "/server");
    const std::string release = "0f0e0d0c-0000-4000-8000-000000000001";
    std::string tracks;
    // Builds ten tracks with the ids rec-1 to rec-10. Only rec-3, at position 3, is also named in
    // the look-up answer below.
    for (int i = 1; i <= 10; ++i) {
        const std::string n = std::to_string(i);
        tracks += "<track id=\"t" + n + "\"><position>" + n + "</position><recording id=\"rec-" +
                  n + "\"><title>Song " + n + "</title></recording></track>";
    }
    // Two answers joined by the release id: the look-up names recording rec-3 on that release, and
    // the release document then supplies the album, the artist, the year and the track titles.
    server.setRoutes(
        {{"/v2/lookup",
          "<?xml version=\"1.0\"?><response><status>ok</status><results><result><id>t</id>"
          "<score>0.95</score><recordings><recording><id>rec-3</id><title>Song 3</title>"
          "<releases><release><id>" +
              release +
              "</id><mediums><medium><position>1</position><track_count>10</track_count>"
              "<tracks><track><position>3</position></track></tracks></medium></mediums>"
              "</release></releases></recording></recordings></result></results></response>"},
         {"/ws/2/release/" + release,
          "<?xml version=\"1.0\"?><metadata xmlns=\"http://musicbrainz.org/ns/mmd-2.0#\">"
          "<release id=\"" +
              release +
              "\"><title>Found Album</title><artist-credit><name-credit><artist id=\"a\"><name>"
              "Singer</name></artist></name-credit></artist-credit><date>2001</date>"
              "<medium-list count=\"1\"><medium><position>1</position><track-list count=\"10\">" +
              tracks + "</track-list></medium></medium-list></release></metadata>"}});
    const std::u16string host = talmo::toUtf16("http://" + server.host());
    // Both services are pointed at the loopback server, so no request has to leave the machine.
    // The size is in bytes and counts the closing zero, hence (length + 1) * 2.
    for (const char16_t* name : {u"IdentifyServer", u"AcoustIdHost"})
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", name, REG_SZ,
                                  host.c_str(), static_cast<DWORD>((host.size() + 1) * 2)),
                  ERROR_SUCCESS);
    const std::u16string key = u"key";
    // Three characters and the closing zero make 4 units of 2 bytes, which is the 8 passed here. A
    // longer key needs a larger size.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub",
                              u"AcoustIdClientKey", REG_SZ, key.c_str(), 8),
              ERROR_SUCCESS);
    talmo::com::ComPtr<IIdentifyControl> control;
    talmo::com::ComPtr<ICDDBControl> extended;
    talmo::com::ComPtr<ICDDBMusicIDManager> manager;
    ASSERT_EQ(CoCreateInstance(CLSID_IdentifyControl, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IIdentifyControl, control.putVoid()),
              S_OK);
    // A second interface on the same control. The manager is given that control below, which is
    // how its match can later be fetched through this pointer.
    ASSERT_EQ(control.queryInterface(extended), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_MusicIDManager, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICDDBMusicIDManager, manager.putVoid()),
              S_OK);
    // Comes before the look-up, since the manager has to know the control that receives the
    // result.
    ASSERT_EQ(manager->Initialize(control.get()), S_OK);
    talmo::com::ComPtr<IFingerprintData> print;
    // The print need not belong to a real song, because the server's answers are fixed.
    ASSERT_EQ(talmo::identify::createFingerprintData("AQADtE", 130, print.put()), S_OK);
    LONG status = 0;
    ASSERT_EQ(manager->LookupFile(print.get(), nullptr, nullptr, kLookupWaveForm, 0, &status),
              S_OK);
    // S_OK only says that the call went through. The status must say one match before GetMatch can
    // be expected to give a disc.
    ASSERT_EQ(status, kIdentifyOneMatch);
    talmo::com::ComPtr<IIdentifyDisc> disc;
    ASSERT_EQ(extended->GetMatch(disc.put()), S_OK);

    // The found values reach the file; every other frame stays.
    const std::string path = mp3("found.mp3");
    // Taken before the write, to compare the picture and the lyrics afterwards.
    const auto before = frames(path);
    CMp3Tag tag;
    ASSERT_EQ(tag.Write(ziptest::windows(path), u"Song 3", u"Singer", u"Found Album", u"Pop",
                        u"2001", u"", disc.get(), 3, u"rec-3"),
              0);
    auto after = frames(path);
    EXPECT_EQ(after["TIT2"], "Song 3");
    EXPECT_EQ(after["TPE1"], "Singer");
    EXPECT_EQ(after["TALB"], "Found Album");
    EXPECT_EQ(after["TCON"], "Pop");
    EXPECT_EQ(after["TDRC"], "2001");
    EXPECT_EQ(after["TRCK"], "03");
    // The empty comment removes the frame without a description, while the described one is left
    // alone.
    EXPECT_EQ(after.count("COMM::eng"), 0u);
    EXPECT_EQ(after["COMM:keep:eng"], "described comment");
    EXPECT_EQ(after["UFID:http://musicbrainz.org"], "rec-3");
    EXPECT_EQ(after["UFID:http://example.org/other"], "other-id");
    EXPECT_EQ(after["APIC:"], before.at("APIC:"));
    EXPECT_EQ(after["USLT:LyricStore:eng"], before.at("USLT:LyricStore:eng"));
    // The ID3v1 block is brought up to date on this path too: an empty comment, track 3, and genre
    // 13, which is Pop.
    EXPECT_EQ(v1(path), "Song 3\tSinger\tFound Album\t2001\t\t3\t13\n");

    // A file its own reader cannot load (a damaged tag) is not written over, nor is a missing
    // one made.
    const std::string damaged = folder + "/damaged.mp3";
    // The length 10 must be given because the literal contains zero bytes, and without it the
    // string would end after four bytes. ID3v2 size bytes keep their top bit clear, so four times
    // 0xFF is no valid tag size.
    ziptest::writeText(
        damaged, std::string("ID3\x03\x00\x00\xff\xff\xff\xff", 10) + std::string(2000, '\0'));
    const std::string bytes = ziptest::readText(damaged);
    // The same disc and track succeeded above, so only the state of the file can make this call
    // fail.
    EXPECT_EQ(tag.Write(ziptest::windows(damaged), u"Song 3", u"Singer", u"Found Album", u"Pop",
                        u"2001", u"", disc.get(), 3, u"rec-3"),
              1);
    EXPECT_EQ(ziptest::readText(damaged), bytes);
    EXPECT_EQ(tag.Write(ziptest::windows(folder + "/missing.mp3"), u"Song 3", u"", u"", u"", u"",
                        u"", disc.get(), 3, u"rec-3"),
              1);
    EXPECT_FALSE(std::filesystem::exists(folder + "/missing.mp3"));
    // Ends the manager's session while the control and the server still exist. The pointers are
    // released afterwards, at the end of the scope.
    manager->Shutdown();
}

TEST_F(TagWriting, Mp3ReadGenresYearFallbackAndUniqueId) {
    // These are rules that genreOfFrameText is tested for on plain texts, followed here through a
    // real file and the tag object.
    const struct {
        std::string frame;
        std::u16string genre;
    } cases[] = {{"(17)", u"Rock"},
                 {"(17)Rock Music", u"Rock Music"},
                 {"(1234)", u"(1234)"},
                 {"(255)", u""}};
    int i = 0;
    for (const auto& c : cases) {
        const std::string path = folder + "/genre" + std::to_string(i++) + ".mp3";
        int status = 0;
        ziptest::run(songPeer() + " genre " + ziptest::quote(path) + " " + ziptest::quote(c.frame),
                     &status);
        // Fatal, because without the file the read below would say nothing about genres.
        ASSERT_EQ(status, 0);
        CMp3Tag tag;
        ASSERT_EQ(tag.Read(ziptest::windows(path)), 1);
        EXPECT_EQ(tag.GetGenre(), c.genre) << c.frame;
    }
    // No year in ID3v2, 1999 in ID3v1; the unique id has no ID3v1 fallback.
    const std::string path = folder + "/v1.mp3";
    ziptest::run(songPeer() + " genre " + ziptest::quote(path) + " Jazz");
    // Adds an ID3v1 block to a file whose ID3v2 tag was made with only a genre. The two '' are the
    // empty album and comment, 5 is the track and 17 is Rock.
    ziptest::run(songPeer() + " v1make " + ziptest::quote(path) + " " + hex("V1 Title") + " " +
                 hex("V1 Artist") + " '' " + hex("1999") + " '' 5 17");
    CMp3Tag tag;
    ASSERT_EQ(tag.Read(ziptest::windows(path)), 1);
    EXPECT_EQ(tag.GetYear(), u"1999");
    EXPECT_EQ(tag.GetTitle(), u"V1 Title");
    // The frame wins over the ID3v1 genre, which would be Rock. Title and track have no frame here
    // and so come from ID3v1.
    EXPECT_EQ(tag.GetGenre(), u"Jazz");
    EXPECT_EQ(tag.GetTrack(), u"5");
    EXPECT_EQ(tag.GetUniqueFileId(), u"");
    // An empty path and a missing file both answer 0, the opposite of the 1 given for a file that
    // was read.
    EXPECT_EQ(tag.Read(u""), 0);
    EXPECT_EQ(tag.Read(ziptest::windows(folder + "/missing.mp3")), 0);
}

TEST_F(TagWriting, WmaWriteSetsTheNineAttributesInOneEdit) {
    const std::string path = wma("song.wma");
    CWmaTag tag;
    // Unlike the MP3 call, this one takes no disc. The title is left empty on purpose, to see what
    // becomes of the old one.
    ASSERT_EQ(tag.Write(ziptest::windows(path), u"", u"Artist", u"Album", u"Jazz", u"2001",
                        u"comment", 12, u"the-id"),
              0);
    auto a = attributes(path);
    EXPECT_EQ(a["Author"], "STRING\t0\t" + hex("Artist"));
    EXPECT_EQ(a["WM/AlbumTitle"], "STRING\t0\t" + hex("Album"));
    EXPECT_EQ(a["WM/Genre"], "STRING\t0\t" + hex("Jazz"));
    EXPECT_EQ(a["WM/Year"], "STRING\t0\t" + hex("2001"));
    // WM/Track counts from 0 and WM/TrackNumber from 1, so track 12 is stored as 11 and 12. The
    // latter also replaces the sample's text value "3" with a number.
    EXPECT_EQ(a["WM/Track"], "DWORD\t0\t" + hex("11"));
    EXPECT_EQ(a["WM/TrackNumber"], "DWORD\t0\t" + hex("12"));
    EXPECT_EQ(a["Description"], "STRING\t0\t" + hex("comment"));
    EXPECT_EQ(a["GN/UniqueFileIdentifier"], "STRING\t0\t" + hex("the-id"));
    // The picture is unchanged, so the edit touches only the attributes it has values for.
    EXPECT_EQ(a["WM/Picture"], "BINARY\t0\t00112233");
    // The old title is gone: the empty text stands in its place.
    EXPECT_TRUE(a.count("Title") == 0 || a["Title"] == "STRING\t0\t") << a["Title"];

    CWmaTag read;
    ASSERT_EQ(read.Read(ziptest::windows(path)), 1);
    EXPECT_EQ(read.GetTrack(), u"12");
    EXPECT_EQ(read.GetUniqueFileId(), u"the-id");
    EXPECT_EQ(read.GetTitle(), u"");
    // The WMA tag server's reader sees track 12 too (it reads the 1-based number first).
    EXPECT_EQ(tagServerTrack(path), 12u);

    // Track 0 removes both track attributes.
    ASSERT_EQ(tag.Write(ziptest::windows(path), u"T", u"Artist", u"Album", u"Jazz", u"2001",
                        u"comment", 0, u"the-id"),
              0);
    // A new dump, so the count() checks see the file after the second write and not keys left from
    // the first.
    a = attributes(path);
    EXPECT_EQ(a.count("WM/Track"), 0u);
    EXPECT_EQ(a.count("WM/TrackNumber"), 0u);
    EXPECT_EQ(a["Title"], "STRING\t0\t" + hex("T"));
    EXPECT_EQ(read.Read(ziptest::windows(folder + "/missing.wma")), 0);
    // An empty path is reported as a failure by the return value 1.
    EXPECT_EQ(tag.Write(u"", u"T", u"", u"", u"", u"", u"", 1, u""), 1);
}

// Every failure leaves the file byte for byte as it was, and no temporary file beside it.
TEST_F(TagWriting, FailuresLeaveTheFileAsItWas) {
    const std::string mount = folder + "/small";
    std::filesystem::create_directory(mount);
    int status = 0;
    // Mounting needs privileges the test run may not have. If it fails, the full-volume and
    // read-only-volume parts are left out and the rest still runs.
    ziptest::run("mount -t tmpfs -o size=600k tmpfs " + ziptest::quote(mount) + " 2>/dev/null",
                 &status);
    const bool mounted = status == 0;
    // prepare gets the path of the copied song and brings about the condition that must make the
    // write fail. It runs after the copy, since the copy itself needs a writable place with room.
    struct Case {
        const char* name;
        std::string dir;
        std::function<void(const std::string& file)> prepare;
    };
    std::vector<Case> cases = {
        {"read-only file", folder + "/ro", [](const std::string& f) { chmod(f.c_str(), 0444); }},
    };
    if (mounted) {
        cases.push_back({"full volume", mount + "/full", [&](const std::string& f) {
                             const std::string dir = f.substr(0, f.rfind('/'));
                             // Asks for 2,000,000 bytes on a 600k volume, so head stops when no
                             // space is left. Its complaint about that is expected and hidden.
                             ziptest::run("head -c 2000000 /dev/zero > " +
                                          ziptest::quote(dir + "/filler") + " 2>/dev/null");
                         }});
    }
    for (const Case& c : cases) {
        std::filesystem::create_directories(c.dir);
        for (const std::string kind : {"mp3", "wma"}) {
            // Made in the test's own folder and then copied, so the peers' work does not depend on
            // the space or the permissions of the place under test.
            const std::string made = kind == "mp3" ? mp3("made.mp3") : wma("made.wma");
            const std::string file = c.dir + "/song." + kind;
            std::filesystem::copy_file(made, file);
            c.prepare(file);
            // Read after prepare, so that only the effect of the write is compared.
            const std::string before = ziptest::readText(file);
            int result = 0;
            if (kind == "mp3")
                result = CMp3Tag().Write(ziptest::windows(file), std::u16string(200, u'x'), u"A",
                                         u"B", u"Rock", u"1999", u"c", nullptr, 3, u"id");
            else
                result = CWmaTag().Write(ziptest::windows(file), std::u16string(200, u'x'), u"A",
                                         u"B", u"Rock", u"1999", u"c", 3, u"id");
            EXPECT_NE(result, 0) << c.name << " " << kind;
            EXPECT_EQ(ziptest::readText(file), before) << c.name << " " << kind;
            std::string left;
            for (const auto& e : std::filesystem::directory_iterator(c.dir)) {
                const std::string n = e.path().filename().string();
                // Both kinds share the folder, so in the WMA round song.mp3 is still there. Names
                // starting with "song." are therefore passed over, as is the filler. Anything else
                // is collected and reported.
                if (n != "song." + kind && n != "filler" && n.rfind("song.", 0) != 0)
                    left += n + " ";
            }
            EXPECT_EQ(left, "") << c.name << " " << kind;
            // Frees the volume again so that the next kind can be copied there. With -f it also
            // succeeds where no filler was made.
            ziptest::run("rm -f " + ziptest::quote(c.dir) + "/filler");
        }
    }
    if (mounted) {
        // A volume mounted read-only.
        const std::string mp3File = mount + "/ro.mp3", wmaFile = mount + "/ro.wma";
        // Copied while the volume can still be written. After the remount below no file could be
        // put there.
        std::filesystem::copy_file(mp3("made2.mp3"), mp3File);
        std::filesystem::copy_file(wma("made2.wma"), wmaFile);
        const std::string mp3Before = ziptest::readText(mp3File);
        const std::string wmaBefore = ziptest::readText(wmaFile);
        // The echo runs only when the remount worked, so the output tells success. The check is
        // fatal because on a writable volume the writes below would succeed.
        ASSERT_EQ(ziptest::run("mount -o remount,ro " + ziptest::quote(mount) + " && echo ok"),
                  "ok\n");
        // Differs from the 0444 case: root may write to a file without write permission, but a
        // read-only mount refuses root as well.
        EXPECT_NE(CMp3Tag().Write(ziptest::windows(mp3File), u"T", u"A", u"B", u"Rock", u"1999",
                                  u"c", nullptr, 3, u"id"),
                  0);
        EXPECT_NE(CWmaTag().Write(ziptest::windows(wmaFile), u"T", u"A", u"B", u"Rock", u"1999",
                                  u"c", 3, u"id"),
                  0);
        EXPECT_EQ(ziptest::readText(mp3File), mp3Before);
        EXPECT_EQ(ziptest::readText(wmaFile), wmaBefore);
        // Makes the volume writable again for whatever follows.
        ziptest::run("mount -o remount,rw " + ziptest::quote(mount));
    }
    // A file gone before the write.
    EXPECT_NE(CMp3Tag().Write(ziptest::windows(folder + "/gone.mp3"), u"T", u"", u"", u"", u"", u"",
                              nullptr, 1, u""),
              0);
    EXPECT_NE(CWmaTag().Write(ziptest::windows(folder + "/gone.wma"), u"T", u"", u"", u"", u"", u"",
                              1, u""),
              0);
    // A failed write must not create the missing file either.
    EXPECT_FALSE(std::filesystem::exists(folder + "/gone.mp3"));
    // Unmounted at the end, since a folder with a volume mounted in it cannot be deleted.
    if (mounted) ziptest::run("umount " + ziptest::quote(mount));
}

}  // namespace
