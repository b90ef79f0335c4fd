// ThemeKit as the main program uses it: registered, created through COM, called through its
// vtable and through IDispatch. Archives come from Info-ZIP zip and python's zipfile; unpacked
// trees are judged by unzip and diff -r.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "skin_package.h"
#include "theme_kit.h"
#include "win/com.h"
#include "win/file.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/utf.h"
#include "zip_test_support.h"

namespace talmo::skins {
namespace {

using com::Bstr;
using com::ComPtr;
using ziptest::peer;
using ziptest::quote;
using ziptest::run;

class ThemeKit : public ::testing::Test {
  protected:
    void SetUp() override {
        root = ziptest::scratch(
            "skins-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        setenv("TALMO_REGISTRY", (root + "/registry.db").c_str(), 1);
        setenv("TALMO_HOME", std::getenv("TALMO_BUILD_DIR"), 1);
        registry::reopenStore();
        text::refreshSettings();
        CoInitialize(nullptr);
        module = LoadLibraryW(u"ThemeKit");
        ASSERT_NE(module, nullptr);
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_ThemeKitObject, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IThemeKitObject, reinterpret_cast<void**>(kit.put())),
                  S_OK);
        dest = root + "/dest";
    }
    void TearDown() override {
        kit.reset();
        CoUninitialize();
    }

    HRESULT open(const std::string& native) {
        return kit->Open(Bstr(ziptest::windows(native)).get());
    }
    void destination(const std::string& native, const char16_t* suffix = u"") {
        std::u16string w = ziptest::windows(native);
        if (w.empty()) w = ziptest::windows(root) + u"\\" + toUtf16(native.substr(root.size() + 1));
        ASSERT_EQ(kit->DecompressPath(Bstr(w + suffix).get()), S_OK);
    }
    // Opens, unpacks everything into `dest` and closes; the error's description when asked.
    HRESULT unpack(const std::string& archive, std::string* description = nullptr) {
        HRESULT hr = open(archive);
        if (hr != S_OK) return hr;
        destination(dest);
        hr = kit->Decompress(0);
        if (description) *description = errorDescription();
        EXPECT_EQ(kit->Close(), S_OK);
        return hr;
    }
    // Every path below `folder`, with type and size ("d a", "f a/b 12").
    std::string listing(const std::string& folder) {
        return run("cd " + quote(folder) +
                   " && find . -mindepth 1 -type d -printf 'd %P\\n' | sort; find . -mindepth 1 "
                   "! -type d -printf '%y %P %s\\n' | sort");
    }
    bool exists(const std::string& native) {
        return run("test -e " + quote(native) + " -o -L " + quote(native) + " && echo y") == "y\n";
    }
    std::string errorDescription(std::string* source = nullptr) {
        ComPtr<IErrorInfo> info;
        if (GetErrorInfo(0, info.put()) != S_OK || !info) return {};
        BSTR d = nullptr, s = nullptr;
        info->GetDescription(&d);
        info->GetSource(&s);
        std::string text = toUtf8(com::inText(d));
        if (source) *source = toUtf8(com::inText(s));
        SysFreeString(d);
        SysFreeString(s);
        return text;
    }

    std::string root, dest;
    HMODULE module = nullptr;
    ComPtr<IThemeKitObject> kit;
};

// A skin tree: bitmaps of mixed compressibility in two folder levels, an empty folder and
// Korean names.
void makeSkinTree(const std::string& tree) {
    int status = 0;
    run("mkdir -p " + quote(tree + "/images/buttons") + " " + quote(tree + "/empty") + " " +
            quote(tree + "/이미지") + " && head -c 40000 /dev/urandom > " +
            quote(tree + "/images/noise.bmp") + " && yes BM | head -c 60000 > " +
            quote(tree + "/images/buttons/play.bmp") + " && printf '[Skin]\\nName=A\\n' > " +
            quote(tree + "/skin.ini") + " && printf k > " + quote(tree + "/이미지/단추.bmp") +
            " && : > " + quote(tree + "/images/zero.bmp"),
        &status);
    ASSERT_EQ(status, 0);
}

TEST_F(ThemeKit, UnpacksAsUnzipDoes) {
    const std::string tree = root + "/tree";
    makeSkinTree(tree);
    // Stored, deflated, and deflated with the UTF-8 flag set on the Korean names.
    const char* variants[][2] = {{"stored", "-0"}, {"deflated", "-9"}, {"utf8", "-9 -UN=UTF8"}};
    for (const auto& [name, options] : variants) {
        SCOPED_TRACE(name);
        const std::string archive = root + "/" + name + ".skin";
        const std::string theirs = root + "/unzip-" + name;
        run("cd " + quote(tree) + " && zip -qr " + options + " " + quote(archive) + " .");
        run("unzip -qo -d " + quote(theirs) + " " + quote(archive));
        run("rm -rf " + quote(dest));
        ASSERT_EQ(unpack(archive), S_OK);
        int status = 0;
        EXPECT_EQ(run("diff -r " + quote(dest) + " " + quote(theirs) + " 2>&1", &status), "");
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(exists(dest + "/empty"));
    }
}

TEST_F(ThemeKit, OemNamesDecodeWithTheConfiguredCodePage) {
    DWORD cp = 949;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Platform", u"OemCodePage",
                              REG_DWORD, &cp, 4),
              ERROR_SUCCESS);
    text::refreshSettings();
    const std::string archive = root + "/oem.skin";
    peer("oem " + quote(archive) + " cp949 " + quote("스킨 단추.bmp"));
    const std::string listed = peer("list " + quote(archive) + " cp949");
    const std::string name =
        listed.substr(listed.rfind('\t') + 1, listed.size() - 1 - listed.rfind('\t') - 1);
    EXPECT_EQ(name, "스킨 단추.bmp");
    ASSERT_EQ(unpack(archive), S_OK);
    EXPECT_EQ(ziptest::readText(dest + "/" + name), "oem");
}

TEST_F(ThemeKit, ModesAndTheSelectedName) {
    const std::string archive = root + "/sel.skin";
    peer("plain " + quote(archive) + " Skin.ini=upper images/skin.ini=nested skin.ini=exact");
    const std::string without = root + "/without.skin";
    peer("plain " + quote(without) + " Skin.ini=upper images/skin.ini=nested");
    ASSERT_EQ(open(archive), S_OK);
    destination(dest);
    EXPECT_EQ(kit->Decompress(2), S_FALSE);
    EXPECT_EQ(kit->Decompress(-1), S_FALSE);
    EXPECT_EQ(kit->SelectFileName(Bstr(u"").get()), S_OK);
    EXPECT_EQ(kit->Decompress(1), S_FALSE);
    EXPECT_FALSE(exists(dest));
    EXPECT_EQ(kit->SelectFileName(Bstr(u"skin.ini").get()), S_OK);
    EXPECT_EQ(kit->Decompress(1), S_OK);
    EXPECT_EQ(listing(dest), "f skin.ini 5\n");
    EXPECT_EQ(kit->Close(), S_OK);
    EXPECT_EQ(kit->Close(), S_FALSE);
    // Closed: nothing to unpack, and the answer is still 0.
    run("rm -rf " + quote(dest));
    EXPECT_EQ(kit->Decompress(0), S_OK);
    EXPECT_FALSE(exists(dest));
    // The selection persists across archives; no entry of that exact name answers 0.
    ASSERT_EQ(open(without), S_OK);
    EXPECT_EQ(kit->Decompress(1), S_OK);
    EXPECT_FALSE(exists(dest));
    EXPECT_EQ(kit->Close(), S_OK);
}

TEST_F(ThemeKit, OpenTwiceKeepsTheFirstArchive) {
    const std::string first = root + "/first.skin", second = root + "/second.skin";
    peer("plain " + quote(first) + " first.bmp=1");
    peer("plain " + quote(second) + " second.bmp=2");
    ASSERT_EQ(open(first), S_OK);
    EXPECT_EQ(open(second), S_FALSE);
    destination(dest);
    EXPECT_EQ(kit->Decompress(0), S_OK);
    EXPECT_EQ(listing(dest), "f first.bmp 1\n");
    EXPECT_EQ(kit->Close(), S_OK);
}

TEST_F(ThemeKit, TrailingBackslashGivesTheSamePathsAndOldCopiesAreReplaced) {
    const std::string archive = root + "/b.skin";
    peer("plain " + quote(archive) + " images/button.bmp=new-data skin.ini=s");
    // An existing "Images" folder takes the entries of "images", as on Windows; the older,
    // read-only copy is replaced.
    run("mkdir -p " + quote(dest + "/Images") + " && printf old > " +
        quote(dest + "/Images/button.bmp") + " && chmod 444 " + quote(dest + "/Images/button.bmp"));
    ASSERT_EQ(open(archive), S_OK);
    destination(dest, u"\\");
    EXPECT_EQ(kit->Decompress(0), S_OK);
    EXPECT_EQ(listing(dest), "d Images\nf Images/button.bmp 8\nf skin.ini 1\n");
    EXPECT_EQ(ziptest::readText(dest + "/Images/button.bmp"), "new-data");
    destination(dest);
    EXPECT_EQ(kit->Decompress(0), S_OK);
    EXPECT_EQ(listing(dest), "d Images\nf Images/button.bmp 8\nf skin.ini 1\n");
    EXPECT_EQ(kit->Close(), S_OK);
}

TEST_F(ThemeKit, StoredTimeAndAttributesAreApplied) {
    const std::string archive = root + "/attrs.skin";
    peer("attrs " + quote(archive));
    ASSERT_EQ(unpack(archive), S_OK);
    EXPECT_EQ(run("date -d @$(stat -c %Y " + quote(dest + "/ro.txt") + ") '+%F %T'"),
              "2019-12-31 23:59:58\n");
    const DWORD ro = GetFileAttributesW((ziptest::windows(dest) + u"\\ro.txt").c_str());
    EXPECT_NE(ro & FILE_ATTRIBUTE_READONLY, 0u);
    // A second unpack over a changed copy clears read-only before it replaces the file.
    run("chmod u+w " + quote(dest + "/ro.txt") + " && printf changed > " + quote(dest + "/ro.txt") +
        " && chmod 444 " + quote(dest + "/ro.txt"));
    ASSERT_EQ(unpack(archive), S_OK);
    EXPECT_EQ(ziptest::readText(dest + "/ro.txt"), "ro");
}

TEST_F(ThemeKit, AnswersThroughIDispatchByDispid) {
    const std::string archive = root + "/d.skin";
    peer("plain " + quote(archive) + " a.bmp=a skin.ini=s");
    ComPtr<IDispatch> disp;
    ASSERT_EQ(kit->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(disp.put())), S_OK);
    auto call = [&](DISPID id, VARIANT* arg) {
        DISPPARAMS params{arg, nullptr, arg ? 1u : 0u, 0};
        VARIANT result;
        VariantInit(&result);
        return disp->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    };
    auto text = [](const std::u16string& s) {
        VARIANT v;
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(s.c_str());
        return v;
    };
    auto mode = [](SHORT m) {
        VARIANT v;
        v.vt = VT_I2;
        v.iVal = m;
        return v;
    };
    VARIANT a = text(ziptest::windows(archive));
    EXPECT_EQ(call(1, &a), S_OK);
    EXPECT_EQ(call(1, &a), S_FALSE);
    VariantClear(&a);
    run("mkdir -p " + quote(dest));
    VARIANT d = text(ziptest::windows(dest));
    EXPECT_EQ(call(2, &d), S_OK);
    VariantClear(&d);
    VARIANT s = text(u"skin.ini");
    EXPECT_EQ(call(4, &s), S_OK);
    VariantClear(&s);
    VARIANT m = mode(2);
    EXPECT_EQ(call(3, &m), S_FALSE);
    m = mode(1);
    EXPECT_EQ(call(3, &m), S_OK);
    EXPECT_EQ(listing(dest), "f skin.ini 1\n");
    EXPECT_EQ(call(5, nullptr), S_OK);
    EXPECT_EQ(call(5, nullptr), S_FALSE);
    VARIANT f = text(ziptest::windows(dest));
    EXPECT_EQ(call(6, &f), S_OK);
    VariantClear(&f);
    EXPECT_FALSE(exists(dest));
}

TEST_F(ThemeKit, HostileNamesNeverLeaveTheDestination) {
    const std::string sandbox = root + "/sandbox";
    run("mkdir -p " + quote(sandbox + "/outside") + " " + quote(sandbox + "/dest"));
    dest = sandbox + "/dest";
    const std::string archive = root + "/hostile.skin";
    peer("hostile " + quote(archive) + " " + quote(sandbox + "/outside"));
    // A link already standing in the destination leads outside: nothing goes through it.
    run("ln -s " + quote(sandbox + "/outside") + " " + quote(dest + "/pre"));
    const std::string before =
        run("cd " + quote(root) + " && find . -path ./sandbox/dest -prune -o -print | sort");
    // The refused entries make the unpack a failure that names them; the others are unpacked.
    std::string description;
    ASSERT_EQ(unpack(archive, &description), E_FAIL);
    EXPECT_NE(description.find("6 entries that were not unpacked"), std::string::npos)
        << description;
    // Named as archivers list them, with where they lead.
    for (const char* name : {"../evil", "a/../../evil", "images/../../evil"})
        EXPECT_NE(description.find("\"" + std::string(name) +
                                   "\" (its name leads out of the skin's folder, to " + sandbox +
                                   "/evil)"),
                  std::string::npos)
            << name << ": " << description;
    EXPECT_EQ(description.find('\\'), std::string::npos) << description;
    EXPECT_EQ(run("cd " + quote(root) + " && find . -path ./sandbox/dest -prune -o -print | sort"),
              before);
    // The link entry is refused, so "link/evil" lands in a real folder inside.
    EXPECT_EQ(listing(dest),
              "d images\nd link\nf abs 3\nf abs2 4\nf good.txt 4\nf images/ok.bmp 5\n"
              "f link/evil 4\nl pre " +
                  std::to_string(sandbox.size() + 8) + "\n");
}

// One refused entry is told as one; the path it would have reached is folded, never shown with
// the ".." steps of its name.
TEST_F(ThemeKit, OneRefusedEntryIsToldAsOneWithTheFoldedPathItLeadsTo) {
    const std::string archive = root + "/one.skin";
    peer("plain " + quote(archive) + " skin.ini=a ../../evil.bmp=e images/ok.bmp=k");
    std::string description;
    ASSERT_EQ(unpack(archive, &description), E_FAIL);
    const std::string above = std::filesystem::path(root).parent_path().string();
    EXPECT_NE(description.find(" holds 1 entry that was not unpacked: \"../../evil.bmp\" (its name "
                               "leads out of the skin's folder, to " +
                               above + "/evil.bmp)"),
              std::string::npos)
        << description;
    EXPECT_EQ(listing(dest), "d images\nf images/ok.bmp 1\nf skin.ini 1\n");
    EXPECT_FALSE(exists(above + "/evil.bmp"));
}

TEST_F(ThemeKit, EntriesThatCannotBeUnpackedAreSkippedWithoutLeftovers) {
    const std::string tree = root + "/tree";
    run("mkdir -p " + quote(tree) + " && printf good > " + quote(tree + "/good.bmp") +
        " && printf secret > " + quote(tree + "/secret.bmp") + " && yes bz | head -c 9000 > " +
        quote(tree + "/packed.bmp"));
    const std::string archive = root + "/odd.skin";
    int status = 0;
    run("cd " + quote(tree) + " && zip -q " + quote(archive) + " good.bmp && zip -q -P pw " +
            quote(archive) + " secret.bmp && zip -q -Z bzip2 " + quote(archive) + " packed.bmp",
        &status);
    ASSERT_EQ(status, 0);
    std::string description;
    ASSERT_EQ(unpack(archive, &description), E_FAIL);
    EXPECT_EQ(listing(dest), "f good.bmp 4\n");
    for (const char* name : {"secret.bmp", "packed.bmp"})
        EXPECT_NE(description.find(name), std::string::npos) << description;
    EXPECT_EQ(description.find("good.bmp"), std::string::npos) << description;

    const std::string crc = root + "/crc.skin";
    peer("crc " + quote(crc));
    run("rm -rf " + quote(dest));
    ASSERT_EQ(unpack(crc, &description), E_FAIL);
    EXPECT_EQ(listing(dest), "f fine.bmp 4\n");
    EXPECT_NE(description.find("bad.bmp"), std::string::npos) << description;
}

// A file-size limit ends the unpack over an older copy in the middle of its large entry, as a
// crash would, leaving the entry's temporary file; the next full unpack removes what is left and
// unpacks as unzip.
TEST_F(ThemeKit, AKilledUnpackLeavesNoTemporaryAfterTheNextOne) {
    const std::string tree = root + "/tree";
    run("mkdir -p " + quote(tree + "/images") + " && head -c 3000000 /dev/urandom > " +
        quote(tree + "/images/big.bmp") + " && printf s > " + quote(tree + "/skin.ini"));
    run("mkdir -p " + quote(dest) + " && printf old > " + quote(dest + "/skin.ini"));
    const std::string archive = root + "/big.skin";
    int status = 0;
    run("cd " + quote(tree) + " && zip -qr -1 " + quote(archive) + " .", &status);
    ASSERT_EQ(status, 0);
    const std::string probe =
        std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/skins_unpack_probe";
    const std::string temporaries = "find " + quote(dest) + " -name '*.~tk*'";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        run("ulimit -f 1000; exec " + quote(probe) + " " +
                quote(toUtf8(ziptest::windows(archive))) + " " +
                quote(toUtf8(ziptest::windows(root) + u"\\dest")) + " 2>/dev/null",
            &status);
        EXPECT_NE(status, 0);
        // What the fault needs: the stopped unpack did leave a partial temporary.
        EXPECT_NE(run(temporaries), "");
    }
    ASSERT_EQ(unpack(archive), S_OK);
    EXPECT_EQ(run(temporaries), "");
    run("unzip -qo -d " + quote(root + "/theirs") + " " + quote(archive));
    EXPECT_EQ(run("diff -r " + quote(dest) + " " + quote(root + "/theirs") + " 2>&1", &status), "");
}

// Where unpacks of one skin meet: each arrival is counted and held until the test opens the
// gate. Waits are bounded, so that a meeting that never happens fails the test, not hangs it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool open = false, missed = false;
    void pass() {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        if (!cv.wait_for(lock, std::chrono::minutes(2), [&] { return open; })) missed = true;
    }
    bool await(int count) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::minutes(2), [&] { return arrived >= count; });
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

// Two unpacks of one package into one folder at once, as two programs starting together make
// them: held where the package lies unpacked and is not yet in place, either both together, or
// one while the other is unpacked, used and deleted again. Each ends with the whole skin, as
// unzip unpacks it, and nothing else is left beside it; a later unpack finds it whole and uses
// it as it stands.
TEST_F(ThemeKit, TwoUnpacksOfOneSkinAtOnceBothEndWithItWhole) {
    const std::string tree = root + "/tree";
    makeSkinTree(tree);
    const std::string archive = root + "/race.skin";
    int status = 0;
    run("cd " + quote(tree) + " && zip -qr " + quote(archive) + " .", &status);
    ASSERT_EQ(status, 0);
    run("unzip -qo -d " + quote(root + "/theirs") + " " + quote(archive));
    struct Case {
        const char* name;
        bool otherUsesAndDeletes;  // else both are held until both are unpacked
    };
    const Case cases[] = {{"both-held", false}, {"other-used-and-deleted", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string parent = root + "/" + c.name;
        run("mkdir -p " + quote(parent));
        const std::u16string folder = ziptest::windows(parent) + u"\\Race";
        Gate gate;
        Outcome outcomes[2];
        auto unpackHeld = [&](Outcome& outcome, bool held) {
            SkinPackage package;
            outcome = package.open(ziptest::windows(archive));
            if (FAILED(outcome.hr)) return;
            package.setDestination(folder);
            if (held) package.beforePlacing = [&] { gate.pass(); };
            outcome = package.decompress(0);
            package.close();
            if (!held && c.otherUsesAndDeletes) package.deleteFolder(folder);
        };
        std::thread first(unpackHeld, std::ref(outcomes[0]), true);
        std::thread second;
        if (c.otherUsesAndDeletes) {
            EXPECT_TRUE(gate.await(1)) << "the first unpack never got its package unpacked";
            unpackHeld(outcomes[1], false);
        } else {
            second = std::thread(unpackHeld, std::ref(outcomes[1]), true);
            EXPECT_TRUE(gate.await(2)) << "the two unpacks never met";
        }
        gate.release();
        first.join();
        if (second.joinable()) second.join();
        EXPECT_FALSE(gate.missed);
        for (const Outcome& outcome : outcomes)
            EXPECT_EQ(outcome.hr, S_OK) << toUtf8(outcome.description);
        EXPECT_EQ(
            run("diff -r " + quote(parent + "/Race") + " " + quote(root + "/theirs") + " 2>&1",
                &status),
            "");
        EXPECT_EQ(run("ls -A " + quote(parent)), "Race\n") << "only the skin's folder is left";
    }
    dest = root + "/both-held/Race";
    const std::string inode = "stat -c %i " + quote(dest + "/skin.ini");
    const std::string before = run(inode);
    ASSERT_EQ(unpack(archive), S_OK);
    EXPECT_EQ(run(inode), before) << "a whole skin is used as it stands";
}

// A small package may declare far more than it weighs: one that cannot fit on the destination's
// volume is refused before anything is written.
TEST_F(ThemeKit, APackageLargerThanTheFreeSpaceIsRefused) {
    const std::string mount = root + "/small";
    int status = 0;
    run("mkdir -p " + quote(mount) + " && mount -t tmpfs -o size=1m tmpfs " + quote(mount) +
            " 2>/dev/null",
        &status);
    if (status != 0) GTEST_SKIP() << "no tmpfs mount here";
    struct Unmount {
        std::string at;
        ~Unmount() { run("umount " + quote(at)); }
    } unmount{mount};
    const std::string tree = root + "/tree";
    run("mkdir -p " + quote(tree) + " && head -c 4000000 /dev/zero > " +
        quote(tree + "/zeros.bmp") + " && printf s > " + quote(tree + "/skin.ini"));
    const std::string archive = root + "/zeros.skin";
    run("cd " + quote(tree) + " && zip -q -9 " + quote(archive) + " zeros.bmp skin.ini", &status);
    ASSERT_EQ(status, 0);
    dest = mount + "/skin";
    std::string description;
    EXPECT_EQ(unpack(archive, &description), E_FAIL);
    EXPECT_NE(description.find("4000001 bytes"), std::string::npos) << description;
    EXPECT_FALSE(exists(dest));
    // The small entry alone fits.
    ASSERT_EQ(open(archive), S_OK);
    destination(dest);
    EXPECT_EQ(kit->SelectFileName(Bstr(u"skin.ini").get()), S_OK);
    EXPECT_EQ(kit->Decompress(1), S_OK);
    EXPECT_EQ(kit->Close(), S_OK);
    EXPECT_EQ(listing(dest), "f skin.ini 1\n");
}

// Packages that unpack to far more than they weigh: past the size a skin may have, or above the
// ratio floor at a thousandfold, they are refused at opening, before anything is written; headers
// that declare less than the data inflates to are refused as that entry is written, and nothing of
// it stays. A package at the floor unpacks.
TEST_F(ThemeKit, ZipBombsAreRefusedAndNothingOfThemIsWritten) {
    constexpr std::uint64_t kIni = 17;  // the skin.ini the peer adds
    struct Case {
        const char* name;
        const char* command;
        std::string arguments;
        HRESULT opened, unpacked;
        const char* said;  // in the description
        const char* left;  // the destination's listing afterwards; null: no destination
    };
    const Case cases[] = {
        {"80 MB of zeros", "bomb", "80000000", E_FAIL, E_FAIL, "to 80000017;", nullptr},
        {"just past the floor at a thousandfold", "bomb", std::to_string((8u << 20) - kIni + 1),
         E_FAIL, E_FAIL, "times its stored size", nullptr},
        {"a lying header", "liar", "1000 20000000", S_OK, E_FAIL,
         "\"main.bmp\" (the entry's data does not match its stored size)", "f skin.ini 17\n"},
        {"at the floor", "bomb", std::to_string((8u << 20) - kIni), S_OK, S_OK, "",
         "f main.bmp 8388591\nf skin.ini 17\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run("rm -rf " + quote(dest));
        const std::string archive = root + "/bomb.skin";
        peer(std::string(c.command) + " " + quote(archive) + " " + c.arguments);
        ASSERT_LT(std::filesystem::file_size(archive), 100000u);
        const HRESULT opened = open(archive);
        std::string description = errorDescription();
        EXPECT_EQ(opened, c.opened) << description;
        if (opened == S_OK) {
            destination(dest);
            EXPECT_EQ(kit->Decompress(0), c.unpacked);
            description = errorDescription();
            EXPECT_EQ(kit->Close(), S_OK);
        }
        EXPECT_NE(description.find(c.said), std::string::npos) << description;
        if (c.left)
            EXPECT_EQ(listing(dest), c.left);
        else
            EXPECT_FALSE(exists(dest)) << listing(dest);
    }
}

TEST_F(ThemeKit, UnreadableArchivesFailWithADescription) {
    const std::string whole = root + "/whole.skin";
    peer("plain " + quote(whole) + " a.bmp=" + std::string(200, 'a'));
    const std::string bytes = ziptest::readText(whole);
    ziptest::writeText(root + "/truncated.skin", bytes.substr(0, bytes.size() / 2));
    ziptest::writeText(root + "/text.skin", "not a zip");
    peer("lying " + quote(root + "/lying.skin"));
    // A good archive first, so that a failed open is seen to empty the names.
    for (const char* name : {"truncated.skin", "text.skin", "absent.skin", "lying.skin"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(open(whole), S_OK);
        ASSERT_EQ(kit->Close(), S_OK);
        EXPECT_EQ(open(root + "/" + name), E_FAIL);
        std::string source;
        const std::string description = errorDescription(&source);
        EXPECT_NE(description.find(name), std::string::npos) << description;
        // The user reads the package's own path, not the internal drive form.
        EXPECT_NE(description.find("\"" + root + "/" + name + "\""), std::string::npos)
            << description;
        EXPECT_EQ(source, "ThemeKit.ThemeKitObject.1");
        EXPECT_EQ(kit->Close(), S_FALSE);  // still closed
        destination(dest);
        EXPECT_EQ(kit->Decompress(0), S_OK);
        EXPECT_FALSE(exists(dest));
    }
}

TEST_F(ThemeKit, DeleteSkinFolderRemovesTheWholeTree) {
    const std::string skin = root + "/skin";
    makeSkinTree(skin);
    run("mkdir -p " + quote(root + "/outside") + " && printf keep > " +
        quote(root + "/outside/keep.txt") + " && ln -s " + quote(root + "/outside") + " " +
        quote(skin + "/images/out") + " && chmod 444 " + quote(skin + "/skin.ini"));
    EXPECT_EQ(kit->DeleteSkinFolder(Bstr(ziptest::windows(skin)).get()), S_OK);
    EXPECT_FALSE(exists(skin));
    EXPECT_EQ(ziptest::readText(root + "/outside/keep.txt"), "keep");
    EXPECT_EQ(kit->DeleteSkinFolder(Bstr(ziptest::windows(root) + u"\\absent").get()), S_OK);
    EXPECT_EQ(kit->DeleteSkinFolder(Bstr(u"").get()), S_FALSE);
    EXPECT_TRUE(exists(root + "/outside/keep.txt"));
}

TEST_F(ThemeKit, DeleteSkinFolderOnAReadOnlyMountAnswersOne) {
    const std::string mount = root + "/ro";
    int status = 0;
    run("mkdir -p " + quote(mount) + " && mount -t tmpfs tmpfs " + quote(mount) +
            " 2>/dev/null && mkdir -p " + quote(mount + "/skin/images") + " && printf x > " +
            quote(mount + "/skin/images/a.bmp") + " && mount -o remount,ro " + quote(mount),
        &status);
    if (status != 0) {
        run("umount " + quote(mount) + " 2>/dev/null");
        GTEST_SKIP() << "no tmpfs mount here";
    }
    EXPECT_EQ(kit->DeleteSkinFolder(Bstr(ziptest::windows(mount + "/skin")).get()), S_FALSE);
    EXPECT_TRUE(exists(mount + "/skin/images/a.bmp"));
    run("umount " + quote(mount));
}

TEST_F(ThemeKit, RegistrationWritesAndRemovesTheClassKeys) {
    const std::u16string clsidKey = u"CLSID\\{AC2557F0-1C4B-4BD4-8EFA-E3DDF4AD1937}";
    const std::string text =
        toUtf8(registry::exportText(HKEY_CLASSES_ROOT, clsidKey) +
               registry::exportText(HKEY_CLASSES_ROOT, u"ThemeKit.ThemeKitObject") +
               registry::exportText(HKEY_CLASSES_ROOT, u"ThemeKit.ThemeKitObject.1"));
    for (const char* line : {
             "@=\"ThemeKitObject Class\"",
             "\\CLSID\\{AC2557F0-1C4B-4BD4-8EFA-E3DDF4AD1937}\\ProgID]\r\n@=\"ThemeKit."
             "ThemeKitObject.1\"",
             "\\VersionIndependentProgID]\r\n@=\"ThemeKit.ThemeKitObject\"",
             "\\{AC2557F0-1C4B-4BD4-8EFA-E3DDF4AD1937}\\Programmable]",
             "\"ThreadingModel\"=\"Apartment\"",
             "\\TypeLib]\r\n@=\"{53E1FD78-313D-42F9-8550-838DF9EF876A}\"",
             "\\ThemeKit.ThemeKitObject\\CurVer]\r\n@=\"ThemeKit.ThemeKitObject.1\"",
             "\\ThemeKit.ThemeKitObject.1\\CLSID]\r\n@=\"{AC2557F0-1C4B-4BD4-8EFA-E3DDF4AD1937}\"",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find("ThemeKit.so"), std::string::npos);

    // Created by ProgID as well.
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"ThemeKit.ThemeKitObject", &clsid), S_OK);
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_ThemeKitObject));
    ComPtr<IThemeKitObject> other;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IThemeKitObject,
                               reinterpret_cast<void**>(other.put())),
              S_OK);

    auto unreg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllUnregisterServer"));
    ASSERT_EQ(unreg(), S_OK);
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, clsidKey.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"ThemeKit.ThemeKitObject", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"ThemeKit.ThemeKitObject.1", 0, KEY_READ, &key),
              ERROR_SUCCESS);
}

}  // namespace
}  // namespace talmo::skins
