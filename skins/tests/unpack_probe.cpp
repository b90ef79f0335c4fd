// Unpacks a skin package in a process of its own, so that a test can stop it part-way (a
// file-size limit ends it in the middle of an entry, as a crash would):
//   skins_unpack_probe ARCHIVE DESTINATION      (Windows-form paths; 0 when every entry unpacked)
#include "skin_package.h"
#include "win/utf.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    talmo::skins::SkinPackage package;
    if (package.open(talmo::toUtf16(argv[1])).hr != S_OK) return 1;
    package.setDestination(talmo::toUtf16(argv[2]));
    const HRESULT hr = package.decompress(0).hr;
    package.close();
    return hr == S_OK ? 0 : 1;
}
