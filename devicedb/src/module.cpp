// The exports of the MirrorBook6 module.
#include <new>
#include <string>

#include "devicedb/mirrorbook.h"
#include "mirrorbook_impl.h"
#include "win/base.h"

extern "C" TALMO_API bool CreateMirrorBookObj(std::u16string deviceKey, IPCMirrorBook** object) {
    if (!object) {
        return false;
    }
    *object = nullptr;
    try {
        *object = new talmo::devicedb::PCMirrorBookImpl(std::move(deviceKey));
    } catch (...) {
        return false;
    }
    return true;
}
