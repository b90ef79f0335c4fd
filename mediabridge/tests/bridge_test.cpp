// QsMediaBridge as a media program meets it: registered in a registry of the test's own, created
// by the media device layer from its plug-in key, with folders mapped as drives whose devices
// answer canned identities through the SCSI transport seam, and player nodes from a .reg fixture.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "bridge.h"
#include "disk_mender.h"
#include "identity_cases.h"
#include "talmo/testkit/command.h"
#include "win/comserver.h"
#include "win/drives.h"
#include "win/ioctl.h"
#include "win/mdsp.h"
#include "win/module.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using talmo::com::ComPtr;
using talmo::testkit::run;
using talmo::testkit::shellQuote;

// Kept without a root key, because it serves two ways: as the subkey for the registry calls on
// HKEY_CURRENT_USER, and spliced after "[HKEY_CURRENT_USER\" in .reg text.
const std::u16string kDevices = u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices";
// The path carries vendor and product numbers but no drive letter, so a device made from it has to
// find its drive by searching.
const std::u16string kPlayerPath =
    u"\\\\?\\usbstor#disk&ven_talmo&prod_q5#vid_0b70&pid_0005#{f33fdc04-d1ac-4e8e-9a30-"
    u"19bbd4b108ae}";

// What one fake device says of itself. The transport pads each text with spaces to 8, 16 and 20
// bytes, and would cut a longer one at those widths.
struct Identity {
    std::string vendor, product, serial;
};
// As the vendor is padded to 8 bytes and the product follows it directly, the answer reads
// "TALMO", three spaces, then "Q5 Player". A DeviceID that spans both fields must contain those
// three spaces.
const Identity kPlayer{"TALMO", "Q5 Player", "SN0001"};
const Identity kCardReader{"Generic", "Card Reader", "CR0001"};

// Records the layer's notifications in order of arrival. Both the callback and the test that reads
// the list take the mutex, so delivery may happen on another thread.
class Sink final : public talmo::com::SimpleUnknown<Sink, IWMDMNotification> {
  public:
    Sink() : SimpleUnknown(1) {}
    HRESULT WMDMMessage(DWORD type, LPCWSTR name) override {
        std::lock_guard lock(mutex);
        messages.emplace_back(type, name);
        return S_OK;
    }
    std::mutex mutex;
    std::vector<std::pair<DWORD, std::u16string>> messages;
};

// Gives each test a temporary folder with its own registry, state folder, drive list and one
// folder per drive. Tests change the world through two separate levers: plug() changes which
// drives exist, answer() changes what the device behind a letter says. Environment variables and
// the SCSI transport are process-wide, so two of these tests cannot run at once in one process.
class MediaBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/talmo-bridge-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // One folder per letter the tests plug, in lower case to match drive(). A test that uses
        // another letter must add its folder here.
        for (const char* d : {"a", "e", "f", "z", "d"})
            std::filesystem::create_directories(dir_ + "/" + d);
        setenv("TALMO_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
        // The store has to be reopened after TALMO_REGISTRY is set; one opened by an earlier test
        // would still belong to that test's folder. The imports and registrations below then land
        // in the new one.
        talmo::registry::reopenStore();
        importFile("/mediabridge/tests/fixtures/bridge_nodes.reg");
        drivesFile_ = dir_ + "/drives.txt";
        // The file must exist, empty, before the drive table is told to read it: the test starts
        // with no drives.
        std::ofstream(drivesFile_) << "";
        // With "@" the variable names a file holding the list, so plug() can change the drives
        // later by replacing the file, leaving the environment alone.
        setenv("TALMO_DRIVES", ("@" + drivesFile_).c_str(), 1);
        talmo::fs::refreshDrives();
        // Stands in for the hardware: each SCSI command to a drive is answered from identities_.
        // The lambda captures this, so it must be removed before the fixture is destroyed, which
        // TearDown does.
        talmo::fs::setScsiTransport([this](const talmo::fs::DriveInfo& d,
                                           const talmo::fs::ScsiCommand& c,
                                           talmo::fs::ScsiAnswer& a) -> BOOL {
            std::lock_guard lock(identityMutex_);
            // Counted before the look-up, so a drive with no device behind it counts as asked too.
            ++asked_[static_cast<char>(d.letter)];
            auto it = identities_.find(static_cast<char>(d.letter));
            if (it == identities_.end()) return FALSE;  // a drive without a device behind it
            // Laid out as a SCSI INQUIRY answer: vendor in bytes 8 to 15, product in 16 to 31,
            // serial in 36 to 55, which makes 56 in all. Bytes 32 to 35, the revision, stay zero.
            std::vector<std::uint8_t> data(56, 0);
            auto put = [&](std::size_t at, std::string s, std::size_t n) {
                // Pads with spaces, or cuts, to exactly n bytes, so one field cannot run into the
                // next.
                s.resize(n, ' ');
                std::copy(s.begin(), s.end(), data.begin() + at);
            };
            put(8, it->second.vendor, 8);
            put(16, it->second.product, 16);
            put(36, it->second.serial, 20);
            // The answer is no longer than the caller asked for. A request for 36 bytes, for
            // example, would get vendor and product but no serial.
            data.resize(std::min<std::size_t>(data.size(), c.transferLength));
            a = {true, 0, data, {}};
            return TRUE;
        });
        // Done last, as registration writes into the registry opened above. The two helper modules
        // are needed beside the bridge: trace lines go through one, and the recovery of a player's
        // disk through the other.
        for (const char16_t* name : {u"QsMediaBridge", u"TraceLogger", u"DiskMender"})
            registerModule(name);
    }

    // Undoes SetUp from the outside in: first the notifications still under way, then the
    // transport that points into this object, then the drives, and last the folder they were
    // mapped to.
    void TearDown() override {
        talmo::mediadev::drainNotifications();
        talmo::fs::setScsiTransport(nullptr);
        // The table is read again after the variable is gone, so that no drive keeps pointing into
        // the folder deleted below.
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        // The error_code form reports a failed delete instead of throwing, so a leftover file does
        // not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A failed ASSERT returns from this function alone; SetUp goes on with the next module and the
    // test is still marked as failed.
    static void registerModule(const char16_t* name) {
        HMODULE module = LoadLibraryW(name);
        ASSERT_NE(module, nullptr);
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_EQ(reg(), S_OK);
        FreeLibrary(module);
    }
    // Needs TALMO_SOURCE_DIR in the environment. The relative part begins with a slash, as nothing
    // is put between the two.
    static std::string source(const std::string& rel) {
        return std::string(getenv("TALMO_SOURCE_DIR")) + rel;
    }
    // Reads bytes unchanged. A file that cannot be opened gives an empty string, so a missing file
    // shows up in the caller's comparison.
    static std::string readAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void importFile(const std::string& rel) {
        ASSERT_EQ(talmo::registry::importText(talmo::toUtf16(readAll(source(rel)))), ERROR_SUCCESS);
    }
    void importText(const std::u16string& text) {
        ASSERT_EQ(talmo::registry::importText(text), ERROR_SUCCESS);
    }

    // Rewrites the drive list (whole, as a plug or an unplug does) and lets the table see it.
    void plug(const std::string& drives) {
        // The new list goes to a side file that is closed at the end of this statement; the rename
        // then swaps it in whole. A reader sees the old list or the new one, not half of one.
        std::ofstream(drivesFile_ + ".new") << drives;
        std::filesystem::rename(drivesFile_ + ".new", drivesFile_);
        talmo::fs::refreshDrives();
    }
    // Every drive out, and the provider asked, so that it forgets the player it had.
    void unplugAll() {
        plug("");
        // The look-up is part of the job and not just a check: asking for devices makes the
        // provider notice that its player has gone.
        EXPECT_TRUE(bridgeDevices().empty());
    }
    std::string drive(char letter, const char* type = "removable") {
        // Adding 32 turns an ASCII capital into its small letter: 'E' (69) becomes 'e' (101). The
        // entry then reads "E=<dir>/e:removable;", and its closing semicolon lets entries be
        // joined with +.
        std::string folder(1, static_cast<char>(letter + 32));
        return std::string(1, letter) + "=" + dir_ + "/" + folder + ":" + type + ";";
    }
    // Changes what the device answers without touching the drive table. Tests call it before
    // plug(), so the first search after the plug already meets the right device.
    void answer(char letter, const Identity& identity) {
        std::lock_guard lock(identityMutex_);
        identities_[letter] = identity;
    }

    static ComPtr<IWMDeviceManager2> manager() {
        ComPtr<IWMDeviceManager2> m;
        EXPECT_EQ(talmo::mediadev::getDeviceManager(m.put()), S_OK);
        return m;
    }
    // Takes the getter as a member pointer, so one helper serves name and manufacturer. A failed
    // call yields "<failed>", which matches no expected text and so shows in the comparison.
    static std::u16string text(IWMDMDevice* d, HRESULT (IWMDMDevice::*get)(LPWSTR, UINT)) {
        char16_t buffer[260] = {};
        return SUCCEEDED((d->*get)(buffer, 260)) ? std::u16string(buffer) : u"<failed>";
    }
    // The layer's devices that the provider offers (its manufacturer text is "QS").
    static std::vector<ComPtr<IWMDMDevice>> bridgeDevices() {
        std::vector<ComPtr<IWMDMDevice>> out;
        ComPtr<IWMDMEnumDevice> e;
        EXPECT_EQ(manager()->EnumDevices2(e.put()), S_OK);
        for (;;) {
            // Declared inside the loop so that each round starts with an empty pointer for Next to
            // fill; devices of other providers are released at the end of the round.
            ComPtr<IWMDMDevice> d;
            ULONG n = 0;
            if (e->Next(1, d.put(), &n) != S_OK || n != 1) break;
            if (text(d.get(), &IWMDMDevice::GetManufacturer) == u"QS") out.push_back(d);
        }
        return out;
    }
    // Creates the provider straight through COM, past the device layer, for tests that need its
    // own counts, enumerators and result codes.
    static ComPtr<IMDServiceProvider2> provider() {
        ComPtr<IMDServiceProvider2> p;
        EXPECT_EQ(CoCreateInstance(talmo::mediabridge::CLSID_QSServiceProvider6_CE001, nullptr,
                                   CLSCTX_INPROC_SERVER, IID_IMDServiceProvider2, p.putVoid()),
                  S_OK);
        return p;
    }
    // The parameter-folder reply of a device: the text, and the result.
    static std::pair<HRESULT, std::u16string> parmsFolder(IUnknown* device, DWORD dataLength = 4) {
        // dataLength is what the command claims to carry; the block itself is 4 bytes in any case.
        // Passing 0 therefore tests the length check with a valid pointer.
        OPAQUECOMMAND c{};
        c.guidCommand = talmo::mediabridge::kCommandParmsFolder;
        c.dwDataLen = dataLength;
        // The device may put another block in pData, so the memory comes from the COM task
        // allocator, and whatever pData holds after the call is freed below.
        c.pData = static_cast<BYTE*>(CoTaskMemAlloc(4));
        HRESULT hr = E_NOINTERFACE;
        // Accepts a device from the layer or one from the provider, whichever interface it offers.
        // One with neither leaves E_NOINTERFACE as the result.
        if (auto wmdm = ComPtr<IWMDMDevice>::from(device))
            hr = wmdm->SendOpaqueCommand(&c);
        else if (auto sp = ComPtr<IMDSPDevice>::from(device))
            hr = sp->SendOpaqueCommand(&c);
        std::u16string reply;
        // A reply is told by its size: 520 bytes, which is 260 UTF-16 units. A refused command
        // keeps its old length, and the reply stays empty.
        if (c.pData && c.dwDataLen == 520) reply = reinterpret_cast<const char16_t*>(c.pData);
        EXPECT_TRUE(c.dwDataLen == 520 || c.dwDataLen == dataLength);
        CoTaskMemFree(c.pData);
        return {hr, reply};
    }

    // How often each drive's device was asked for its identity.
    int asked(char letter) {
        // A letter that was never asked gives 0, since the map creates the missing entry with that
        // value.
        std::lock_guard lock(identityMutex_);
        return asked_[letter];
    }

    std::string dir_, drivesFile_;
    // Guards identities_ and asked_, which the transport reads and writes while a test may be
    // changing them.
    std::mutex identityMutex_;
    std::map<char, Identity> identities_;
    std::map<char, int> asked_;
};

TEST_F(MediaBridge, RegistrationIsReadBackAndUndoneKeepingTheParentKeys) {
    const std::string db = dir_ + "/registry.db";
    const std::string dump = "sqlite3 " + shellQuote(db) + " < " +
                             shellQuote(source("/mediabridge/tests/registry_dump.sql"));
    // The database is dumped by the sqlite3 program instead of being read through the registry
    // calls, so the test sees what was really stored, value types included.
    const std::string before = run(dump);
    const std::string plugin =
        "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows Media Device Manager\\Plugins\\SP\\"
        "QsMediaBridge_CE001";
    // ProgID: REG_SZ (1) of the whole text with its terminator; PnPAware: REG_DWORD (4) 1.
    std::string progIdHex;
    // Builds the text as stored in UTF-16LE, in hex: each ASCII character is its code followed by
    // a zero byte, so 'Q' (0x51) becomes "5100". The terminator adds the "0000" in the check
    // below.
    for (char c : std::string("QsMediaBridge.QSServiceProvider6_CE001")) {
        char b[8];
        std::snprintf(b, sizeof b, "%02X00", static_cast<unsigned char>(c));
        progIdHex += b;
    }
    EXPECT_NE(before.find(plugin + "|ProgID|1|" + progIdHex + "0000\n"), std::string::npos)
        << before;
    EXPECT_NE(before.find(plugin + "|PnPAware|4|01000000\n"), std::string::npos) << before;
    for (const char* key :
         {"\\QsMediaBridge.QSServiceProvider6_CE001\\CurVer||1|",
          "\\QsMediaBridge.QSServiceProvider6_CE001.1\\CLSID||1|",
          "\\CLSID\\{8B4318A1-2D60-466d-941C-08BF0F109836}\\InprocServer32|ThreadingModel|1|"
          "41007000610072007400"})
        EXPECT_NE(before.find(key), std::string::npos) << key << "\n" << before;

    // Loaded again because registerModule freed it after registering.
    HMODULE module = LoadLibraryW(u"QsMediaBridge");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllUnregisterServer"))(),
              S_OK);
    FreeLibrary(module);
    // After unregistering, neither the module's name nor its class id may occur anywhere in the
    // dump, while the parent key that other plug-ins share must still be there.
    const std::string after = run(dump);
    EXPECT_EQ(after.find("QsMediaBridge"), std::string::npos) << after;
    EXPECT_EQ(after.find("8B4318A1"), std::string::npos) << after;
    EXPECT_NE(after.find("Windows Media Device Manager\\Plugins\\SP||"), std::string::npos)
        << after;
}

// The player through the layer: one device, named by its node, superseding the mass-storage
// device of the same drive.
TEST_F(MediaBridge, ThePlayerIsOneDeviceNamedByItsNode) {
    answer('E', kPlayer);
    plug(drive('E'));
    auto m = manager();
    DWORD count = 0;
    ASSERT_EQ(m->GetDeviceCount(&count), S_OK);
    EXPECT_EQ(count, 1u);  // the mass-storage device of E: is superseded
    auto devices = bridgeDevices();
    ASSERT_EQ(devices.size(), 1u);
    IWMDMDevice* d = devices[0].get();
    EXPECT_EQ(text(d, &IWMDMDevice::GetName), u"TALMO Q5 Player");
    auto d2 = ComPtr<IWMDMDevice2>::from(d);
    ASSERT_TRUE(d2);
    char16_t canonical[260] = {};
    EXPECT_EQ(d2->GetCanonicalName(canonical, 260), S_OK);
    EXPECT_EQ(std::u16string(canonical), u"TALMO Q5 Player");
    DWORD version = 0, type = 0;
    EXPECT_EQ(d->GetVersion(&version), S_OK);
    EXPECT_EQ(version, 7u);
    EXPECT_EQ(d->GetType(&type), S_OK);
    EXPECT_EQ(type, 0x4D0u);
    WMDMID serial{};
    BYTE mac[8] = {};
    // The serial arrives as the full 20-byte field, "SN0001" and 14 spaces, with no terminator.
    // That is why the text below is built with an explicit length.
    ASSERT_EQ(d->GetSerialNumber(&serial, mac), S_OK);
    EXPECT_EQ(serial.dwVendorID, 0xFFFFu);
    EXPECT_EQ(serial.SerialNumberLength, 20u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial.pID), 20), "SN0001              ");
    DWORD status = 0;
    EXPECT_EQ(d->GetStatus(&status), S_OK);
    EXPECT_EQ(status, WMDM_STATUS_READY);
    ULONG icon = 0;
    EXPECT_EQ(d->GetDeviceIcon(&icon), S_OK);
    EXPECT_NE(icon, 0u);
    const void* image = nullptr;
    std::size_t size = 0;
    // The layer hands the icon over as a ULONG, which is widened back to a handle here to reach
    // the image bytes.
    ASSERT_TRUE(talmo::thread::iconImage(reinterpret_cast<HICON>(static_cast<ULONG_PTR>(icon)),
                                         &image, &size));
    // An icon file: reserved 0, type 1, one image.
    ASSERT_GE(size, 6u);
    // The expected text needs its length given, because it begins with a zero byte and would
    // otherwise be empty.
    EXPECT_EQ(std::string(static_cast<const char*>(image), 6), std::string("\0\0\1\0\1\0", 6));
}

TEST_F(MediaBridge, OnlyARemovableDriveAnsweringAConfiguredIdentityIsThePlayer) {
    struct Case {
        const char* name;
        std::string drives;
        std::map<char, Identity> identities;
        const char16_t* extraNodes;  // .reg text added to the fixture's nodes
        const char16_t* expected;    // the device's name; empty: no device
    };
    const std::u16string dev1 = u"[HKEY_CURRENT_USER\\" + kDevices + u"\\Dev1]\r\n";
    // Each row but the first and the last changes one condition that should rule the player out.
    // The last shows that a drive with the wrong identity does not end the search: D: is passed
    // over and E: is found.
    const Case cases[] = {
        {"the player", drive('E'), {{'E', kPlayer}}, u"", u"TALMO Q5 Player"},
        {"a card reader", drive('E'), {{'E', kCardReader}}, u"", u""},
        {"a fixed drive", drive('E', "fixed"), {{'E', kPlayer}}, u"", u""},
        {"an empty DeviceID", drive('E'), {{'E', kPlayer}}, u"\"DeviceID\"=\"\"\r\n", u""},
        {"A:", drive('A'), {{'A', kPlayer}}, u"", u""},
        {"Z:", drive('Z'), {{'Z', kPlayer}}, u"", u""},
        {"the card reader first, then the player",
         drive('D') + drive('E'),
         {{'D', kCardReader}, {'E', kPlayer}},
         u"",
         u"TALMO Q5 Player"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the nodes back to the fixture's values, so the DeviceID emptied by one case does
        // not hide the player from the later ones.
        importFile("/mediabridge/tests/fixtures/bridge_nodes.reg");
        if (*c.extraNodes)
            importText(u"Windows Registry Editor Version 5.00\r\n\r\n" + dev1 + c.extraNodes);
        // Starts each case with no drives and no remembered player. Plugging the same letter again
        // then counts as a change of the table.
        unplugAll();
        {
            std::lock_guard lock(identityMutex_);
            // Replaces the whole map, so a letter used by an earlier case stops answering.
            identities_ = c.identities;
        }
        plug(c.drives);
        auto devices = bridgeDevices();
        if (*c.expected) {
            ASSERT_EQ(devices.size(), 1u);
            EXPECT_EQ(text(devices[0].get(), &IWMDMDevice::GetName), c.expected);
        } else {
            EXPECT_TRUE(devices.empty());
        }
    }
}

// Of two nodes whose DeviceIDs both occur in the identity, the one whose text sorts first wins.
TEST_F(MediaBridge, OfTwoMatchingNodesTheFirstInDeviceIdOrderWins) {
    // Only the DeviceID is given here; the import merges it into the key, and the values that make
    // up the name checked below come from the fixture.
    importText(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\" + kDevices +
               u"\\Dev0]\r\n\"DeviceID\"=\"Q5 Player\"\r\n");
    answer('E', kPlayer);
    plug(drive('E'));
    auto devices = bridgeDevices();
    ASSERT_EQ(devices.size(), 1u);
    // "Q5 Player" sorts before "TALMO   Q5": Dev0 answers.
    EXPECT_EQ(text(devices[0].get(), &IWMDMDevice::GetName), u"ACME Walkman");
}

// The identity rule is the tracker's: the same cases give the same nodes.
TEST_F(MediaBridge, TheSharedIdentityCasesGiveTheTrackersAnswers) {
    answer('E', kPlayer);
    for (const identitycases::Case& c : identitycases::kCases) {
        SCOPED_TRACE(c.name);
        // An import adds to what is there, so the fixture's nodes and those of the case before
        // must be deleted first, or one of them could match instead.
        RegDeleteTreeW(HKEY_CURRENT_USER, kDevices.c_str());
        // The node's mark is written as its VendorID, which shows in the device's name. The name
        // thus tells which node was chosen.
        importText(identitycases::regText(c, kDevices, u"\"VendorID\"=\"@NODE@\""));
        unplugAll();
        plug(drive('E'));
        auto devices = bridgeDevices();
        if (*c.expected) {
            ASSERT_EQ(devices.size(), 1u);
            EXPECT_EQ(text(devices[0].get(), &IWMDMDevice::GetName), c.expected);
        } else {
            EXPECT_TRUE(devices.empty());
        }
    }
}

// A search that found no player is not repeated while the drive table stays as it was: no drive
// is asked for its identity again, even when the device behind a drive would now answer. The
// next change of the table (a drive coming) makes the next look-up search again.
TEST_F(MediaBridge, ASearchThatFoundNothingRunsAgainOnlyAfterTheDriveTableChanged) {
    answer('E', kCardReader);
    plug(drive('E'));
    // Each call creates the provider anew, so the memory of a failed search has to outlast a
    // single interface pointer.
    auto count = [&] {
        // Starts at a value no check expects, so a call that leaves the count unwritten is
        // noticed.
        DWORD n = 9;
        EXPECT_EQ(provider()->GetDeviceCount(&n), S_OK);
        return n;
    };
    EXPECT_EQ(count(), 0u);
    // How many times one search asks a drive is left open; the test compares later counts with
    // this one.
    const int first = asked('E');
    EXPECT_GT(first, 0);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(asked('E'), first);

    answer('E', kPlayer);  // the device changes, the table does not
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(asked('E'), first);

    // F: has no identity and answers nothing. It is there to change the table, which is what
    // allows the new search to find the player at E:.
    plug(drive('E') + drive('F'));
    EXPECT_EQ(count(), 1u);
    EXPECT_GT(asked('E'), first);
    // Found, the player is checked again at each look-up: it may have gone.
    const int found = asked('E');
    EXPECT_EQ(count(), 1u);
    EXPECT_GT(asked('E'), found);
}

// An unplugged player is gone at once (a removal is announced), and plugged in again at another
// letter it is found there; the letter it had now holds another volume, which is left alone.
TEST_F(MediaBridge, AnUnpluggedPlayerIsForgottenAndFoundAgainElsewhere) {
    answer('E', kPlayer);
    plug(drive('E'));
    auto m = manager();
    ComPtr<Sink> sink;
    sink.attach(new Sink);
    DWORD cookie = 0;
    // Advised after the first plug, so the list checked at the end begins with the removal.
    ASSERT_EQ(talmo::com::adviseSink(m, sink.get(), IID_IWMDMNotification, &cookie), S_OK);
    // The provider has to have seen the player once, or there would be no known device whose
    // removal could be announced.
    ASSERT_EQ(bridgeDevices().size(), 1u);

    plug("");
    // Delivers what is pending, so the removal is recorded before the next plug can add an
    // arrival.
    talmo::mediadev::drainNotifications();
    EXPECT_TRUE(bridgeDevices().empty());
    DWORD count = 9;
    EXPECT_EQ(provider()->GetDeviceCount(&count), S_OK);
    EXPECT_EQ(count, 0u);

    // Both letters change their device while nothing is plugged, then come back in one step: the
    // old letter now belongs to a card reader and the player sits at F:.
    answer('E', kCardReader);
    answer('F', kPlayer);
    plug(drive('E') + drive('F'));
    talmo::mediadev::drainNotifications();
    auto devices = bridgeDevices();
    ASSERT_EQ(devices.size(), 1u);
    auto [hr, reply] = parmsFolder(devices[0].get());
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(reply, u"F:\\System\\Parms\\");
    // A device made for the player's path recovers the player's disk, at F: only.
    DWORD made = 0;
    IMDSPDevice** array = nullptr;
    EXPECT_EQ(provider()->CreateDevice(kPlayerPath.c_str(), &made, &array), S_OK);
    ASSERT_EQ(made, 1u);
    // The caller owns both the device and the array that holds it, and gives them back separately,
    // the device first.
    array[0]->Release();
    CoTaskMemFree(array);
    // Shows that the recovery went by the identity found now and not by the letter remembered from
    // before.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/e"));

    ASSERT_EQ(talmo::com::unadviseSink(m, IID_IWMDMNotification, cookie), S_OK);
    // Read after the sink was taken off, and under its lock, so the list can no longer change
    // during the checks. The order matters: removal first, then arrival.
    std::lock_guard lock(sink->mutex);
    ASSERT_EQ(sink->messages.size(), 2u);
    EXPECT_EQ(sink->messages[0],
              std::make_pair(DWORD{WMDM_MSG_DEVICE_REMOVAL}, std::u16string(u"TALMO Q5 Player")));
    EXPECT_EQ(sink->messages[1],
              std::make_pair(DWORD{WMDM_MSG_DEVICE_ARRIVAL}, std::u16string(u"TALMO Q5 Player")));
}

TEST_F(MediaBridge, CreateDeviceAnswersByThePathAndRecoversAFoundPlayer) {
    // One provider is kept for the whole test, so it first answers without a player and must later
    // find the one that is plugged in.
    auto p = provider();
    struct Case {
        const char* name;
        std::u16string path;
        HRESULT result;
        DWORD count;
        const char16_t* root;  // of the parameter-folder reply; null: no device
    };
    const Case cases[] = {
        {"a foreign device",
         u"\\\\?\\usb#vid_1234&pid_5678#0001#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", S_FALSE, 0,
         nullptr},
        // No node is known yet: the folder of the default node (none) is missing.
        {"the player's path before the player", kPlayerPath, S_OK, 1, u"?:\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD count = 9;
        IMDSPDevice** array = nullptr;
        EXPECT_EQ(p->CreateDevice(c.path.c_str(), &count, &array), c.result);
        EXPECT_EQ(count, c.count);
        ASSERT_NE(array, nullptr);  // the caller always frees an array
        // With no drive found the letter is "?", and the reply still has its root form. Only the
        // text is compared here, not the result code.
        if (c.root) {
            ASSERT_NE(array[0], nullptr);
            EXPECT_EQ(parmsFolder(array[0]).second, c.root);
            array[0]->Release();
        } else {
            EXPECT_EQ(array[0], nullptr);
        }
        CoTaskMemFree(array);
    }

    // With the player: its folder tree is put back, as the recovery server makes it.
    std::string fixture = readAll(source("/devices/tests/fixtures/mender.reg"));
    const std::string pc = dir_ + "/pc";
    std::filesystem::create_directories(pc + "/Firmware");
    std::filesystem::create_directories(pc + "/Regional");
    {
        // The recovery server puts back only a copy whose header and CRC check out.
        int made = -1;
        const std::string out =
            run("/usr/bin/python3 " + shellQuote(source("/devices/tests/make_firmware.py")) + " " +
                    shellQuote(pc + "/Firmware/image.img") + " 2>&1",
                &made);
        ASSERT_EQ(made, 0) << out;
    }
    std::ofstream(pc + "/Regional/r1.bin") << "one";
    std::ofstream(pc + "/Regional/r2.bin") << "two";
    // The font lies in the host program's Firmware folder.
    const std::string fontName = "bridge-" + std::to_string(getpid());
    const std::string fontFolder =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/Firmware/" +
        fontName;
    std::filesystem::create_directories(fontFolder);
    std::ofstream(fontFolder + "/font.fnt") << "font";
    auto fill = [&](const std::string& key, const std::string& value) {
        // Searches from the start after each replacement until no key is left, so the value must
        // not contain the key, or the loop would not end.
        for (std::size_t at; (at = fixture.find(key)) != std::string::npos;)
            fixture.replace(at, key.size(), value);
    };
    std::string pcText;
    for (char ch : talmo::toUtf8(*talmo::fs::toWindows(pc) + u"\\")) {
        pcText += ch;
        if (ch == '\\') pcText += '\\';
    }
    fill("@PC@", pcText);
    fill("@FONT@", fontName + "\\\\font.fnt");
    const std::string reg = dir_ + "/mender.reg";
    // The same filled text goes to a file for the script and into the registry for the recovery
    // server, so both work from the same settings.
    std::ofstream(reg) << fixture;
    importText(talmo::toUtf16(fixture));
    answer('E', kPlayer);
    plug(drive('E'));
    DWORD count = 0;
    IMDSPDevice** array = nullptr;
    ASSERT_EQ(p->CreateDevice(kPlayerPath.c_str(), &count, &array), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(parmsFolder(array[0]).second, u"E:\\System\\Parms\\");
    array[0]->Release();
    CoTaskMemFree(array);
    const std::string expected = dir_ + "/expected";
    std::filesystem::create_directories(expected);
    int status = -1;
    // The script works out on its own which files the player should hold. The recursive diff then
    // has to be silent: a missing file, an extra one or a differing byte would print a line.
    const std::string made =
        run("/usr/bin/python3 " + shellQuote(source("/devices/tests/expected_player.py")) + " " +
                shellQuote(reg) + " " + shellQuote(expected) + " " + shellQuote(pc) + " " +
                shellQuote(fontFolder + "/font.fnt") + " 2>&1",
            &status);
    ASSERT_EQ(status, 0) << made;
    EXPECT_EQ(run("diff -r " + shellQuote(dir_ + "/e") + " " + shellQuote(expected) + " 2>&1"), "");
    // Removed by hand, since TearDown deletes just the temporary folder.
    std::filesystem::remove_all(fontFolder);
}

// A path naming a node's CanonicalName gives that node's name to the device.
TEST_F(MediaBridge, ThePathNamesTheDeviceByItsCanonicalName) {
    answer('E', kPlayer);
    plug(drive('E'));
    DWORD count = 0;
    IMDSPDevice** array = nullptr;
    // These numbers belong to another node than the one the plugged player matches. The name below
    // therefore shows that the path decides it, and not the drive's identity.
    const std::u16string path =
        u"\\\\?\\usbstor#vid_0a0a&pid_0001#x#{f33fdc04-d1ac-4e8e-9a30-19bbd4b108ae}";
    ASSERT_EQ(provider()->CreateDevice(path.c_str(), &count, &array), S_OK);
    ASSERT_EQ(count, 1u);
    char16_t name[64] = {};
    EXPECT_EQ(array[0]->GetName(name, 64), S_OK);
    EXPECT_EQ(std::u16string(name), u"ACME Walkman");
    array[0]->Release();
    CoTaskMemFree(array);
}

TEST_F(MediaBridge, TheDeviceEnumeratorHandsOutThePlayerOnce) {
    answer('E', kPlayer);
    plug(drive('E'));
    ComPtr<IMDSPEnumDevice> e;
    ASSERT_EQ(provider()->EnumDevices(e.put()), S_OK);
    IMDSPDevice* got[2] = {};
    ULONG fetched = 9;
    // Asking for two when there is one gives S_FALSE with a count of 1, and the unused slot is
    // null. The same call again finds the list used up and gives 0.
    EXPECT_EQ(e->Next(2, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[1], nullptr);
    got[0]->Release();
    EXPECT_EQ(e->Next(2, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_INVALIDARG);

    EXPECT_EQ(e->Reset(), S_OK);
    struct SkipCase {
        ULONG celt;
        HRESULT result;
        ULONG fetched;
    };
    // The rows share one enumerator, so their order counts: skipping 0 moves nothing, skipping 1
    // passes the only device, and skipping 1 more has nothing left to pass.
    for (const SkipCase& c :
         {SkipCase{0, S_OK, 0}, SkipCase{1, S_OK, 1}, SkipCase{1, S_FALSE, 0}}) {
        EXPECT_EQ(e->Skip(c.celt, &fetched), c.result);
        EXPECT_EQ(fetched, c.fetched);
    }
    EXPECT_EQ(e->Reset(), S_OK);
    // After the reset, a skip of 3 stops at the end and reports the 1 device it did pass. The
    // enumerator now stands at the end, which the clone below must not inherit.
    EXPECT_EQ(e->Skip(3, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    // A clone starts at the beginning, wherever its source stands.
    ComPtr<IMDSPEnumDevice> clone;
    ASSERT_EQ(e->Clone(clone.put()), S_OK);
    EXPECT_EQ(clone->Next(1, got, &fetched), S_OK);
    EXPECT_EQ(fetched, 1u);
    got[0]->Release();
    EXPECT_EQ(e->Clone(nullptr), E_INVALIDARG);
}

TEST_F(MediaBridge, DeviceCallsAnswerAsTheContractSays) {
    answer('E', kPlayer);
    plug(drive('E'));
    ComPtr<IMDSPEnumDevice> e;
    ASSERT_EQ(provider()->EnumDevices(e.put()), S_OK);
    ComPtr<IMDSPDevice> d;
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(1, d.put(), &fetched), S_OK);

    // A short buffer: nothing written.
    char16_t name[16];
    std::fill(std::begin(name), std::end(name), u'#');
    EXPECT_EQ(d->GetName(name, 15), WMDM_E_BUFFERTOOSMALL);  // "TALMO Q5 Player" needs 16
    EXPECT_TRUE(
        std::all_of(std::begin(name), std::end(name), [](char16_t c) { return c == u'#'; }));
    EXPECT_EQ(d->GetName(name, 16), S_OK);
    EXPECT_EQ(std::u16string(name), u"TALMO Q5 Player");
    EXPECT_EQ(d->GetName(nullptr, 16), E_INVALIDARG);
    // "QS" needs 3 characters with its terminator, so 2 is one too few.
    EXPECT_EQ(d->GetManufacturer(name, 2), WMDM_E_BUFFERTOOSMALL);
    DWORD a = 0, b = 0;
    EXPECT_EQ(d->GetPowerSource(&a, &b), WMDM_E_NOTSUPPORTED);
    // A null argument is reported even for a call that is not supported, so the arguments have to
    // be checked first.
    EXPECT_EQ(d->GetPowerSource(&a, nullptr), E_INVALIDARG);

    // The format list equals the one a script writes from the table.
    _WAVEFORMATEX* formats = nullptr;
    UINT formatCount = 0, mimeCount = 0;
    LPWSTR* mimes = nullptr;
    ASSERT_EQ(d->GetFormatSupport(&formats, &formatCount, &mimes, &mimeCount), S_OK);
    // ASSERT and not EXPECT, because the lines below read 100 entries and the first MIME text.
    ASSERT_EQ(formatCount, 100u);
    ASSERT_EQ(mimeCount, 1u);
    EXPECT_EQ(std::u16string(mimes[0]), u"*/*");
    const std::string ours = dir_ + "/formats.bin", theirs = dir_ + "/expected.bin";
    std::ofstream(ours, std::ios::binary)
        .write(reinterpret_cast<const char*>(formats), 100 * sizeof(_WAVEFORMATEX));
    // Three separate blocks go back to the task allocator: the formats, the one text, and the
    // array that held it. The text must be freed before the array.
    CoTaskMemFree(formats);
    CoTaskMemFree(mimes[0]);
    CoTaskMemFree(mimes);
    int status = -1;
    run("/usr/bin/python3 " + shellQuote(source("/mediabridge/tests/make_format_list.py")) + " " +
            shellQuote(theirs),
        &status);
    ASSERT_EQ(status, 0);
    // 100 entries of 20 bytes each. This fixes the structure's size as well as the count before
    // the files are compared byte by byte.
    EXPECT_EQ(std::filesystem::file_size(ours), 2000u);
    run("cmp " + shellQuote(ours) + " " + shellQuote(theirs), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(d->GetFormatSupport(nullptr, &formatCount, &mimes, &mimeCount), E_INVALIDARG);

    auto control = ComPtr<IMDSPDeviceControl>::from(d.get());
    ASSERT_TRUE(control);
    EXPECT_EQ(control->Play(), WMDM_E_NOTSUPPORTED);
    EXPECT_EQ(control->GetCapabilities(nullptr), E_INVALIDARG);
    auto d2 = ComPtr<IMDSPDevice2>::from(d.get());
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2->GetPnPName(name, 16), S_OK);
    EXPECT_EQ(std::u16string(name), u"TALMO Q5 Player");
}

TEST_F(MediaBridge, OpaqueCommandsAnswerTheFolderAndTheSuiteAndLeaveOthersAlone) {
    answer('E', kPlayer);
    plug(drive('E'));
    ComPtr<IMDSPEnumDevice> e;
    ASSERT_EQ(provider()->EnumDevices(e.put()), S_OK);
    ComPtr<IMDSPDevice> d;
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(1, d.put(), &fetched), S_OK);

    const std::u16string node = u"[HKEY_CURRENT_USER\\" + kDevices + u"\\Dev1]\r\n";
    struct Case {
        const char* name;
        std::u16string parms;  // .reg value line; empty: the value is deleted
        HRESULT result;
        std::u16string reply;
    };
    // The reply block holds 260 characters. "E:\", 258 letters and a terminator make 262, so that
    // folder does not fit. Each failing case still answers with the drive's root, beside E_FAIL.
    const Case cases[] = {
        {"set", u"\"ParmsFolder\"=\"System\\\\Parms\\\\\"", S_OK, u"E:\\System\\Parms\\"},
        {"missing", u"", E_FAIL, u"E:\\"},
        {"too long for the block", u"\"ParmsFolder\"=\"" + std::u16string(258, u'p') + u"\"",
         E_FAIL, u"E:\\"},
        {"300 characters", u"\"ParmsFolder\"=\"" + std::u16string(300, u'p') + u"\"", E_FAIL,
         u"E:\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (kDevices + u"\\Dev1").c_str(), 0,
                                KEY_ALL_ACCESS, &key),
                  ERROR_SUCCESS);
        // Deleted before each case, so that "missing" really is missing and no folder is left over
        // from the case before. The device was made before the loop, so it must read the value at
        // each command.
        RegDeleteValueW(key, u"ParmsFolder");
        RegCloseKey(key);
        if (!c.parms.empty())
            importText(u"Windows Registry Editor Version 5.00\r\n\r\n" + node + c.parms + u"\r\n");
        auto [hr, reply] = parmsFolder(d.get());
        EXPECT_EQ(hr, c.result);
        EXPECT_EQ(reply, c.reply);
    }
    // Without data the command is refused.
    EXPECT_EQ(parmsFolder(d.get(), 0).first, E_INVALIDARG);

    OPAQUECOMMAND suite{};
    suite.guidCommand = talmo::mediabridge::kCommandSuiteClient;
    suite.dwDataLen = 1;
    // One byte goes in and 16 come back, so the block has to be replaced or enlarged. The result
    // is read and freed through suite.pData, not through a pointer kept from before.
    suite.pData = static_cast<BYTE*>(CoTaskMemAlloc(1));
    EXPECT_EQ(d->SendOpaqueCommand(&suite), S_OK);
    ASSERT_EQ(suite.dwDataLen, 16u);
    // The reply is the command's own GUID as it lies in memory.
    EXPECT_EQ(std::memcmp(suite.pData, &talmo::mediabridge::kCommandSuiteClient, 16), 0);
    CoTaskMemFree(suite.pData);

    OPAQUECOMMAND other{};
    // A real GUID that is not one of the device's commands.
    other.guidCommand = CLSID_PCDiskMender6_CE001;
    other.dwDataLen = 3;
    other.pData = static_cast<BYTE*>(CoTaskMemAlloc(3));
    // Kept to check after the call that the block was neither swapped nor freed: pointer, length
    // and contents must all be as they were.
    BYTE* const data = other.pData;
    std::memcpy(data, "abc", 3);
    EXPECT_EQ(d->SendOpaqueCommand(&other), WMDM_E_NOTSUPPORTED);
    EXPECT_EQ(other.pData, data);
    EXPECT_EQ(other.dwDataLen, 3u);
    EXPECT_EQ(std::memcmp(data, "abc", 3), 0);
    CoTaskMemFree(data);
    EXPECT_EQ(d->SendOpaqueCommand(nullptr), E_INVALIDARG);
}

TEST_F(MediaBridge, WithTheTraceOffNoLogIsWritten) {
    // Makes one call that succeeds and one that fails, so neither of the two levels is written
    // while the trace is off.
    DWORD count = 0;
    auto p = provider();
    EXPECT_EQ(p->GetDeviceCount(&count), S_OK);
    EXPECT_EQ(p->GetDeviceCount(nullptr), E_INVALIDARG);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/state/talmo/logi.log"));
}

TEST_F(MediaBridge, TraceLinesCarryTheResultAndTheLevel) {
    importText(
        u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Talmo\\"
        u"TraceLogger]\r\n\"Enabled\"=dword:00000001\r\n");
    auto p = provider();
    DWORD count = 0;
    EXPECT_EQ(p->GetDeviceCount(&count), S_OK);
    EXPECT_EQ(p->GetDeviceCount(nullptr), E_INVALIDARG);
    // Read while the provider is still alive, so each line must have reached the file by the time
    // its call returned. Success is logged at level 1, and the null argument at level 4 with the
    // code of E_INVALIDARG.
    const std::string log = readAll(dir_ + "/state/talmo/logi.log");
    EXPECT_NE(
        log.find(" 1 QsMediaBridge: IMDServiceProvider::GetDeviceCount returned 0x00000000\n"),
        std::string::npos)
        << log;
    EXPECT_NE(
        log.find(" 4 QsMediaBridge: IMDServiceProvider::GetDeviceCount returned 0x80070057\n"),
        std::string::npos)
        << log;
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/state/talmo").c_str(), &st), 0);
    // The mask drops the file type and leaves the permissions: the log's folder is open to its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// An outside program (mediatool) reaches the player through the layer in its own process.
TEST_F(MediaBridge, AnOutsideProgramListsThePlayerAndSendsCommands) {
    talmo::fs::setScsiTransport(nullptr);  // the drive table answers for the drive
    // The identity stands in the drive entry itself, because a transport set in this process does
    // not reach another one. The tool finds the drive list and the registry through the
    // environment variables it inherits.
    plug("E=" + dir_ + "/e:removable:vendor=TALMO:product=Q5 Player:serial=SN0001;");
    const std::string tool = shellQuote(std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool");
    int status = -1;
    const std::string devices = run(tool + " devices 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << devices;
    // The columns repeat what the test of the single device reads call by call: name, canonical
    // name, manufacturer, version, type, vendor id and serial length.
    EXPECT_NE(devices.find("TALMO Q5 Player\tTALMO Q5 Player\tQS\t7\t0x4D0\t0xFFFF\t20\n"),
              std::string::npos)
        << devices;
    EXPECT_EQ(devices.find("\tTALMO\t"), std::string::npos) << devices;  // superseded
    const std::string reply = run(
        tool + " opaque 'TALMO Q5 Player' '{B677071D-ABFF-4DB4-ABD7-34FAF6117474}' 00 2>/dev/null",
        &status);
    EXPECT_EQ(status, 0) << reply;
    // Result, length and data in hex. The first three groups of the GUID lie in memory with the
    // low byte first, so B677071D prints as 1d0777b6, ABFF as ffab and 4DB4 as b44d; the rest
    // keeps its order.
    EXPECT_EQ(reply, "0x00000000\t16\t1d0777b6ffabb44dabd734faf6117474\n");
    const std::string parms = run(
        tool +
            " opaque 'TALMO Q5 Player' '{5389F400-7B50-4100-B70E-5E261C364131}' 0000 2>/dev/null",
        &status);
    // Compares the result and the length, which with their two tabs are 15 characters. The folder
    // text that follows is not checked here.
    EXPECT_EQ(parms.substr(0, 15), "0x00000000\t520\t") << parms;
}

}  // namespace
