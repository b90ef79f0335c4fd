// What a folder's listing holds and makes for each entry, counted by the program's own operator
// new (a program of its own: the count stands for the whole process). A player's folder holds
// 5,000-20,000 songs, and a listing that keeps a find record (592 bytes) of each, or makes each
// entry's strings again and again, costs its memory and its time at every connection.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "fixture.h"
#include "win/file.h"
#include "win/folder_entries.h"

namespace {

// Counted on the thread that asked alone (the layer's own threads are no part of a listing).
struct Counts {
    std::size_t live = 0, peak = 0, allocations = 0;
};
thread_local Counts* tCounts = nullptr;

void* allocate(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    if (Counts* c = tCounts) {
        c->live += malloc_usable_size(p);
        c->peak = std::max(c->peak, c->live);
        ++c->allocations;
    }
    return p;
}

void release(void* p) {
    if (!p) return;
    if (Counts* c = tCounts) c->live -= std::min(c->live, malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}

namespace {

using fstest::n;

// Counts what `work` allocates on this thread: the most bytes live at once above what was live
// before, and the allocations made.
template <typename Work>
Counts counted(Work&& work) {
    Counts c;
    tCounts = &c;
    work();
    tCounts = nullptr;
    return c;
}

struct Expected {
    std::uint64_t size;
    std::int64_t writtenSeconds;
};

// A folder of a player's size of songs, with names of a player's length.
class ListingMemory : public ::testing::Test {
  protected:
    static constexpr int kSongs = 3000;
    // Within what a record of the name, size, attributes and times and its place in the order
    // take (about 250 bytes with a name of this length); a find record alone is 592.
    static constexpr std::size_t kBytesAnEntry = 512;
    // The name's string (one more to spare); the rest a folder's, not an entry's.
    static constexpr std::size_t kAllocationsAnEntry = 2, kAllocationsAFolder = 200;

    void SetUp() override {
        tree.dir("player/Music");
        for (int i = 0; i < kSongs; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "Artist %03d - A Song Title Number %05d.mp3", i % 97,
                          i);
            const std::string rel = std::string("player/Music/") + name;
            tree.file(rel, std::string(static_cast<std::size_t>(i % 7), 'x'));
            struct stat st {};
            ASSERT_EQ(stat(tree.path(rel).c_str(), &st), 0);
            expected[name] = {static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec};
        }
        fstest::useDrives("E=" + tree.path("player") + ":removable");
    }

    // Each entry against what stat(2) tells of its file, and the order by name.
    void checkEntries(const std::vector<std::string>& names,
                      const std::vector<std::uint64_t>& sizes,
                      const std::vector<std::int64_t>& written) {
        ASSERT_EQ(names.size(), expected.size() + 2);  // "." and ".." first
        EXPECT_EQ(names[0], ".");
        EXPECT_EQ(names[1], "..");
        std::size_t i = 2;
        for (const auto& [name, want] : expected) {  // the names differ in digits and case alone
            ASSERT_EQ(names[i], name);
            EXPECT_EQ(sizes[i], want.size) << name;
            EXPECT_EQ(written[i], want.writtenSeconds) << name;
            ++i;
        }
    }

    static std::int64_t unixSeconds(const FILETIME& t) {
        const std::uint64_t ticks = (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        return static_cast<std::int64_t>(ticks / 10000000) - 11644473600LL;
    }

    void expectWithinBounds(const Counts& c, const char* how) {
        SCOPED_TRACE(how);
        EXPECT_LE(c.peak, kSongs * kBytesAnEntry)
            << c.peak / kSongs << " bytes an entry held at once";
        EXPECT_LE(c.allocations, kSongs * kAllocationsAnEntry + kAllocationsAFolder)
            << c.allocations << " allocations for " << kSongs << " entries";
    }

    fstest::TempTree tree;
    std::map<std::string, Expected> expected;
};

TEST_F(ListingMemory, AFoldersFindHandleHoldsASmallRecordOfEachEntryMadeOnce) {
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    std::vector<std::int64_t> written;
    names.reserve(kSongs + 2);
    sizes.reserve(kSongs + 2);
    written.reserve(kSongs + 2);
    WIN32_FIND_DATAW fd;
    HANDLE h = INVALID_HANDLE_VALUE;
    // The find handle holds the folder's entries from its opening to its close.
    const Counts opened = counted([&] { h = FindFirstFileW(u"E:\\Music\\*", &fd); });
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    expectWithinBounds(opened, "FindFirstFileW");
    do {
        names.push_back(n(fd.cFileName));
        sizes.push_back((std::uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
        written.push_back(unixSeconds(fd.ftLastWriteTime));
        EXPECT_EQ(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
        EXPECT_EQ(fd.dwReserved0, 0u);
    } while (FindNextFileW(h, &fd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    FindClose(h);
    checkEntries(names, sizes, written);
}

TEST_F(ListingMemory, AFoldersEntriesAreASmallRecordEachMadeOnce) {
    std::vector<talmo::fs::FolderEntry> listed;
    const Counts c =
        counted([&] { ASSERT_TRUE(talmo::fs::listFolderEntries(u"E:\\Music\\*", listed)); });
    expectWithinBounds(c, "listFolderEntries");
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    std::vector<std::int64_t> written;
    for (const talmo::fs::FolderEntry& e : listed) {
        names.push_back(n(e.name));
        sizes.push_back(e.size);
        written.push_back(unixSeconds(e.written));
        EXPECT_EQ(e.attributes & FILE_ATTRIBUTE_DIRECTORY, names.size() <= 2 ? 0x10u : 0u);
    }
    checkEntries(names, sizes, written);
}

}  // namespace
