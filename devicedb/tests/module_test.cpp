// The module as its callers load it: by name, through its one factory export.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/registry_utils.h"
#include "devicedb/mirrorbook.h"
#include "registry_fixture.h"
#include "win/module.h"
#include "win/objbase.h"

namespace talmo::devicedb {
namespace {

using namespace testing;

// Loads the module anew around each test and reaches it through exported names, as a caller
// without its import library would. Objects must be released before TearDown, because their code
// lives in the module.
class MirrorBookModule : public ::testing::Test {
  protected:
    void SetUp() override {
        module_ = LoadLibraryW(u"MirrorBook6.dll");
        ASSERT_NE(module_, nullptr);
        // GetProcAddress returns an untyped function pointer, so the compiler cannot check the
        // cast; the type has to match the export exactly.
        create_ =
            reinterpret_cast<CreateMirrorBookObjFn>(GetProcAddress(module_, "CreateMirrorBookObj"));
        ASSERT_NE(create_, nullptr);
    }
    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp, so the handle may still be null
        // here.
        if (module_) {
            FreeLibrary(module_);
        }
    }
    ScratchFolder scratch_;
    HMODULE module_ = nullptr;
    CreateMirrorBookObjFn create_ = nullptr;
};

TEST_F(MirrorBookModule, EmptyKeyGivesTheSettingsOfDev0) {
    // The different capacities, 100 and 7, reveal which device's settings an object has taken.
    useRegistry(scratch_, deviceSettings("Dev0", 100, 1 << 20, typicalColumns()) +
                              deviceSettings("Dev1", 7, 1 << 20, typicalColumns()));
    IPCMirrorBook* book = nullptr;
    ASSERT_TRUE(create_(std::u16string(), &book));
    ASSERT_NE(book, nullptr);
    EXPECT_EQ(book->getMaxRecordCount(), 100);
    IPCMirrorBook* other = nullptr;
    ASSERT_TRUE(create_(u"Dev1", &other));
    EXPECT_EQ(other->getMaxRecordCount(), 7);
    // A result of 0 means the last reference is gone. The first object must go on working after
    // this one is released.
    EXPECT_EQ(other->release(), 0);

    ASSERT_EQ(book->initDatabase(u"DB", scratch_.engine(), u"System\\DB", 0), 1);
    // Reaches the same limit as the direct test, but entirely through the interface pointer:
    // records 0 to 99 fit.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(book->addRecord()) << i;
        PCMirrorBookRecord* record = book->getCurrentRecord();
        ASSERT_TRUE(record->setString(u"FNAM", u"song.mp3"));
        ASSERT_TRUE(record->writeRecord(0)) << i;
    }
    EXPECT_FALSE(book->addRecord());  // the 101st
    EXPECT_EQ(book->getUsedRecordCount(), 100);
    EXPECT_TRUE(book->saveHeader());
    EXPECT_TRUE(book->saveIndexes());
    delete book;  // the virtual destructor is part of the interface
}

TEST_F(MirrorBookModule, MissingSettingsStillGiveAnObject) {
    useRegistry(scratch_, "");
    IPCMirrorBook* book = nullptr;
    ASSERT_TRUE(create_(u"Dev5", &book));
    EXPECT_EQ(book->getMaxRecordCount(), 0);
    EXPECT_FALSE(book->isOpen());
    // Without a place for the result, the factory reports failure. Missing settings, by contrast,
    // give a usable object with capacity 0.
    EXPECT_FALSE(create_(u"Dev5", nullptr));
    book->release();
}

TEST_F(MirrorBookModule, DllInstallRegistersTheModuleAndTheDefaultModel) {
    useRegistry(scratch_, "");
    using DllInstallFn = HRESULT (*)(BOOL, LPCWSTR);
    auto install = reinterpret_cast<DllInstallFn>(GetProcAddress(module_, "DllInstall"));
    ASSERT_NE(install, nullptr);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    // The argument has two parts separated by a semicolon, and nothing may be written to the
    // registry before that form has been checked.
    EXPECT_EQ(install(TRUE, u"TalmoTest"), E_FAIL);  // no semicolon: nothing registered
    PCRegistryUtils before;
    std::u16string path;
    EXPECT_FALSE(before.getMirrorBookModule(path));

    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_EQ(install(TRUE, u"TalmoTest;Hub"), S_OK);
    PCRegistryUtils reg;
    ASSERT_TRUE(reg.getMirrorBookModule(path));
    HMODULE again = LoadLibraryW(path.c_str());  // the registered path loads
    ASSERT_NE(again, nullptr);
    // Loading a module that is already loaded returns the same handle and adds a reference, so
    // equality proves the registered path leads to this very module. The FreeLibrary below drops
    // that extra reference and leaves module_ valid.
    EXPECT_EQ(again, module_);
    FreeLibrary(again);

    // The default model's settings make a database the peer reads.
    IPCMirrorBook* book = nullptr;
    ASSERT_TRUE(create_(u"", &book));
    // The registry was empty before install, so 20000 can only come from the default model it
    // registered.
    EXPECT_EQ(book->getMaxRecordCount(), 20000);
    ASSERT_EQ(book->initDatabase(u"DB", scratch_.engine(), u"System\\DB", 0), 1);
    ASSERT_TRUE(book->addRecord());
    auto* r = book->getCurrentRecord();
    EXPECT_TRUE(r->setString(u"FPTH", u"Music\\"));
    EXPECT_TRUE(r->setString(u"FNAM", u"a.mp3"));
    EXPECT_TRUE(r->setInt(u"TRCK", 3));
    EXPECT_TRUE(r->setInt(u"TOTALTIME", 215));
    EXPECT_TRUE(r->setString(u"@DU2", u"x"));
    ASSERT_TRUE(r->writeRecord(1));
    EXPECT_TRUE(book->saveIndexes());
    // The commits of the record keep each index file under the name it was created with.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(book->getColumnFileList(),
                  u"System\\DB\\DB_FNAM.idx;System\\DB\\DB_TIT2.idx;System\\DB\\DB_TPE1.idx;"
                  u"System\\DB\\DB_TALB.idx;System\\DB\\DB_TCON.idx;System\\DB\\DB_TRCK.idx;");
        for (const std::string tag : {"FNAM", "TIT2", "TPE1", "TALB", "TCON", "TRCK"}) {
            EXPECT_TRUE(std::filesystem::exists(scratch_.local("DB_" + tag + ".idx"))) << tag;
            EXPECT_FALSE(std::filesystem::exists(scratch_.local("DB-" + tag + ".idx"))) << tag;
        }
        ASSERT_TRUE(book->addRecord());
        r = book->getCurrentRecord();
        EXPECT_TRUE(r->setString(u"FNAM", u"b.mp3"));
        ASSERT_TRUE(r->writeRecord(1));
        EXPECT_TRUE(book->saveIndexes());
    }
    // Released before the peer reads the files, and before TearDown unloads the code behind the
    // object.
    book->release();
    std::string out;
    EXPECT_EQ(runPeer(scratch_, "check '" + scratch_.local() + "' DB 20000 24", &out), 0) << out;

    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    // The same argument with FALSE takes the registration back, so looking up the module path
    // fails again.
    EXPECT_EQ(install(FALSE, u"TalmoTest;Hub"), S_OK);
    PCRegistryUtils after;
    EXPECT_FALSE(after.getMirrorBookModule(path));
}

}  // namespace
}  // namespace talmo::devicedb
