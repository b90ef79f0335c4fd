// Interim: reads the root as the shared configuration accessor does, until that accessor is
// merged into common/.
#include "registry_root.h"

#include "win/registry.h"

namespace talmo::devicedb {

namespace {
std::u16string readRootPart(const char16_t* name) {
    char16_t buffer[MAX_PATH] = {};
    DWORD size = sizeof buffer - sizeof(char16_t);
    if (RegGetValueW(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", name, RRF_RT_REG_SZ, nullptr,
                     buffer, &size) != ERROR_SUCCESS) {
        return {};
    }
    return std::u16string(buffer);
}
}  // namespace

std::u16string componentRegistryRoot() {
    return u"Software\\" + readRootPart(u"company") + u"\\" + readRootPart(u"product");
}

}  // namespace talmo::devicedb
