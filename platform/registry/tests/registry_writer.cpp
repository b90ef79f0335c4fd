// Test helper: writes `count` values named <prefix><n> into HKCU\<key> of the store given, each
// in its own call (so each is its own transaction), as a second process would.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "win/registry.h"
#include "win/utf.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s store key prefix count\n", argv[0]);
        return 2;
    }
    setenv("TALMO_REGISTRY", argv[1], 1);
    std::u16string key = talmo::toUtf16(argv[2]);
    std::u16string prefix = talmo::toUtf16(argv[3]);
    int count = std::atoi(argv[4]);
    for (int i = 0; i < count; ++i) {
        // Each write opens its own handle, as components do for every setting.
        HKEY h = nullptr;
        LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, &h, nullptr);
        if (st != ERROR_SUCCESS) {
            std::fprintf(stderr, "create failed: %d\n", static_cast<int>(st));
            return 1;
        }
        std::u16string name = prefix + talmo::toUtf16(std::to_string(i));
        std::u16string text = name + u"-value";
        st = RegSetValueExW(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * 2));
        RegCloseKey(h);
        if (st != ERROR_SUCCESS) {
            std::fprintf(stderr, "write %d failed: %d\n", i, static_cast<int>(st));
            return 1;
        }
    }
    return 0;
}
