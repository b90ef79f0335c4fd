// Program versions read from the build's ELF note: the peer program's own (judged by readelf), a
// copy given another note by objcopy, and files without one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fixture.h"
#include "win/path.h"
#include "win/version.h"

namespace {

using talmo::testkit::runCommand;
using talmo::testkit::shellQuote;

std::string peerProgram() {
    const char* build = std::getenv("TALMO_BUILD_DIR");
    return std::string(build ? build : ".") + "/bin/fs_test_peer";
}

// The four parts of a file's version, or false.
bool versionOf(const std::string& nativePath, WORD (&p)[4]) {
    const std::u16string path = *talmo::fs::toWindows(nativePath);
    DWORD handle = 7;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    if (size == 0) return false;
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return false;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo", reinterpret_cast<LPVOID*>(&info),
                                &length));
    if (!VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&info), &length))
        return false;
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(info->dwSignature, VS_FFI_SIGNATURE);
    p[0] = HIWORD(info->dwFileVersionMS);
    p[1] = LOWORD(info->dwFileVersionMS);
    p[2] = HIWORD(info->dwFileVersionLS);
    p[3] = LOWORD(info->dwFileVersionLS);
    return true;
}

std::string note(unsigned a, unsigned b, unsigned c, unsigned d) {
    std::string bytes;
    const auto put = [&](unsigned n) {
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>((n >> (8 * i)) & 0xFF);
    };
    put(6);
    put(16);
    put(1);
    bytes += std::string("Talmo\0\0\0", 8);
    for (unsigned n : {a, b, c, d})
        put(n);
    return bytes;
}

TEST(Version, TheBuildsNoteIsReadAsReadelfShowsIt) {
    const std::string peer = peerProgram();
    const auto shown = runCommand("readelf -n " + shellQuote(peer));
    ASSERT_TRUE(shown.ok());
    ASSERT_NE(shown.out.find(".note.talmo.version"), std::string::npos) << shown.out;
    ASSERT_NE(shown.out.find("Talmo"), std::string::npos);
    WORD p[4];
    ASSERT_TRUE(versionOf(peer, p));
    // readelf prints the description bytes; the first is the major number's low byte.
    char first[8];
    std::snprintf(first, sizeof first, "%02x", p[0] & 0xFF);
    EXPECT_NE(shown.out.find(std::string("description data: ") + first), std::string::npos)
        << shown.out;
}

TEST(Version, AnotherNoteAndNoNoteAtAll) {
    fstest::TempTree tree;
    const std::string peer = peerProgram();
    // A program without the note: objcopy removes it.
    const std::string bare = tree.path("bare");
    ASSERT_TRUE(runCommand("objcopy --remove-section .note.talmo.version " + shellQuote(peer) +
                           " " + shellQuote(bare))
                    .ok());
    WORD p[4];
    EXPECT_FALSE(versionOf(bare, p));
    // Given version 2.0.1.7.
    tree.file("note.bin", note(2, 0, 1, 7));
    const std::string given = tree.path("given");
    ASSERT_TRUE(runCommand("objcopy --add-section .note.talmo.version=" +
                           shellQuote(tree.path("note.bin")) +
                           " --set-section-flags .note.talmo.version=alloc,readonly " +
                           shellQuote(bare) + " " + shellQuote(given))
                    .ok());
    ASSERT_TRUE(versionOf(given, p));
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2], 1);
    EXPECT_EQ(p[3], 7);
    // Not a program, cut short, missing: no version.
    tree.file("text", "hello");
    std::string head(100, '\0');
    {
        std::ifstream in(peer, std::ios::binary);
        in.read(head.data(), 100);
    }
    tree.file("cut", head);
    for (const char* name : {"text", "cut", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(versionOf(tree.path(name), p));
    }
}

}  // namespace
