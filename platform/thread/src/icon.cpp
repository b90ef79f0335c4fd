// Icon resources: images the modules embed, handed out by number.
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "win/window.h"

namespace {

struct Icon {
    const void* image = nullptr;
    std::size_t size = 0;
};

// Handles are 1-based indexes into `icons`, shifted so that they never look like a small error.
constexpr ULONG_PTR kFirstHandle = 0x10000;

struct Icons {
    std::mutex mutex;
    std::map<std::pair<ULONG_PTR, WORD>, std::size_t> byResource;  // -> index into icons
    std::vector<Icon> icons;
};

Icons& icons() {
    static Icons i;
    return i;
}

}  // namespace

HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
    if (!lpIconName || !IS_INTRESOURCE(lpIconName)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    const WORD id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(lpIconName));
    Icons& i = icons();
    std::lock_guard lock(i.mutex);
    auto it = i.byResource.find({reinterpret_cast<ULONG_PTR>(hInstance), id});
    if (it == i.byResource.end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HICON>(kFirstHandle + it->second);
}

BOOL DestroyIcon(HICON) {
    return TRUE;
}

namespace talmo::thread {

void addIconResource(HINSTANCE module, WORD id, const void* image, std::size_t size) {
    Icons& i = icons();
    std::lock_guard lock(i.mutex);
    const auto key = std::make_pair(reinterpret_cast<ULONG_PTR>(module), id);
    auto it = i.byResource.find(key);
    if (it != i.byResource.end()) {
        i.icons[it->second] = {image, size};
        return;
    }
    i.icons.push_back({image, size});
    i.byResource.emplace(key, i.icons.size() - 1);
}

bool iconImage(HICON icon, const void** image, std::size_t* size) {
    const ULONG_PTR n = reinterpret_cast<ULONG_PTR>(icon);
    Icons& i = icons();
    std::lock_guard lock(i.mutex);
    if (n < kFirstHandle || n - kFirstHandle >= i.icons.size()) return false;
    if (image) *image = i.icons[n - kFirstHandle].image;
    if (size) *size = i.icons[n - kFirstHandle].size;
    return true;
}

}  // namespace talmo::thread
