#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "win/base.h"

TEST(Base, HresultFromWin32KeepsWindowsValues) {
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), static_cast<HRESULT>(0x80070002u));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), E_INVALIDARG);
    EXPECT_EQ(HRESULT_CODE(E_INVALIDARG), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(HRESULT_FACILITY(E_INVALIDARG), FACILITY_WIN32);
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST(Base, LastErrorIsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seen = 1;
    std::thread([&] { seen = GetLastError(); }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(Base, LayoutsMatchWindows) {
    static_assert(sizeof(GUID) == 16);
    static_assert(sizeof(FILETIME) == 8);
    static_assert(sizeof(SYSTEMTIME) == 16);
    static_assert(sizeof(LARGE_INTEGER) == 8);
    static_assert(sizeof(WPARAM) == sizeof(void*));
    static_assert(sizeof(LPARAM) == sizeof(void*));
    static_assert(sizeof(WCHAR) == 2);
    SUCCEED();
}

TEST(Base, DebugOutputIsOneWholeLineOnStandardError) {
    struct Case {
        const char16_t* text;
        const char* line;
    };
    const Case cases[] = {{u"set repaired \u00e9", "set repaired \xc3\xa9\n"},
                          {u"ends with its own newline\n", "ends with its own newline\n"},
                          {u"", "\n"},
                          {nullptr, "\n"}};
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        OutputDebugStringW(c.text);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    }
}

// Marks drawn from the random source: every draw is new, and a long one is filled to its end
// (the source may hand out less than asked at a time).
TEST(Base, RandomBytesFillTheWholeBufferAndNeverRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string mark(16, '\0');
        ASSERT_TRUE(talmo::randomBytes(mark.data(), mark.size()));
        EXPECT_NE(mark, std::string(16, '\0'));
        EXPECT_TRUE(seen.insert(mark).second) << "draw " << i << " repeats an earlier one";
    }
    std::vector<unsigned char> big(1u << 20, 0);
    ASSERT_TRUE(talmo::randomBytes(big.data(), big.size()));
    // A tail of 4 KiB left at zero would be a buffer not filled to its end.
    EXPECT_FALSE(std::all_of(big.end() - 4096, big.end(), [](unsigned char c) { return c == 0; }));
}
