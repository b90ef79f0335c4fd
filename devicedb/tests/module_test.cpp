// The module as its callers load it: by name, through its one factory export.
#include <gtest/gtest.h>

#include "devicedb/mirrorbook.h"
#include "registry_fixture.h"
#include "win/module.h"

namespace talmo::devicedb {
namespace {

using namespace testing;

class MirrorBookModule : public ::testing::Test {
  protected:
    void SetUp() override {
        module_ = LoadLibraryW(u"MirrorBook6.dll");
        ASSERT_NE(module_, nullptr);
        create_ =
            reinterpret_cast<CreateMirrorBookObjFn>(GetProcAddress(module_, "CreateMirrorBookObj"));
        ASSERT_NE(create_, nullptr);
    }
    void TearDown() override {
        if (module_) {
            FreeLibrary(module_);
        }
    }
    ScratchFolder scratch_;
    HMODULE module_ = nullptr;
    CreateMirrorBookObjFn create_ = nullptr;
};

TEST_F(MirrorBookModule, EmptyKeyGivesTheSettingsOfDev0) {
    useRegistry(scratch_, deviceSettings("Dev0", 100, 1 << 20, typicalColumns()) +
                              deviceSettings("Dev1", 7, 1 << 20, typicalColumns()));
    IPCMirrorBook* book = nullptr;
    ASSERT_TRUE(create_(std::u16string(), &book));
    ASSERT_NE(book, nullptr);
    EXPECT_EQ(book->getMaxRecordCount(), 100);
    IPCMirrorBook* other = nullptr;
    ASSERT_TRUE(create_(u"Dev1", &other));
    EXPECT_EQ(other->getMaxRecordCount(), 7);
    EXPECT_EQ(other->release(), 0);

    ASSERT_EQ(book->initDatabase(u"DB", scratch_.engine(), u"System\\DB", 0), 1);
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
    EXPECT_FALSE(create_(u"Dev5", nullptr));
    book->release();
}

}  // namespace
}  // namespace talmo::devicedb
