// libFuzzer target: any bytes as a skin package, opened and unpacked into a temporary folder that
// is removed afterwards. Whatever the archive says, nothing may be written outside that folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "skin_package.h"
#include "win/file.h"
#include "win/path.h"

namespace {

struct Sandbox {
    std::string root;
    std::u16string archive, dest;
    Sandbox() {
        const char* tmp = std::getenv("TMPDIR");
        root =
            std::string(tmp && *tmp ? tmp : "/tmp") + "/skin-fuzz-" + std::to_string(std::rand());
        talmo::fs::removeTree(talmo::fs::toWindows(root).value_or(u""));
        CreateDirectoryW(talmo::fs::toWindows(root).value_or(u"").c_str(), nullptr);
        const std::u16string base = talmo::fs::toWindows(root).value_or(u"");
        archive = base + u"\\in.skin";
        dest = base + u"\\dest";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Sandbox box;
    FILE* f = std::fopen((box.root + "/in.skin").c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    talmo::skins::SkinPackage package;
    package.setDestination(box.dest);
    if (package.open(box.archive).hr == S_OK) {
        package.decompress(0);
        package.select(u"skin.ini");
        package.decompress(1);
        package.close();
    }
    package.deleteFolder(box.dest);
    return 0;
}
