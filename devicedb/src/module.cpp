// The exports of the MirrorBook6 module: the factory of the database object and the module's
// self-registration.
#include <new>
#include <span>
#include <string>

#include "devicedb/mirrorbook.h"
#include "mirrorbook_impl.h"
#include "win/base.h"
#include "win/comserver.h"

namespace {
// The module itself (its file and folder) for the registration script; it serves no classes.
talmo::com::ModuleBase gModule(std::span<const talmo::com::ClassEntry>{}, &gModule);
}  // namespace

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

// Registers (or removes) the engine's module path under Plugins\MirrorBook and the database
// settings of the default player model; the command line is "company;product".
extern "C" TALMO_API HRESULT DllInstall(BOOL install, LPCWSTR commandLine) {
    return gModule.runInstallScript(install, commandLine, u"MirrorBook.rgs");
}
