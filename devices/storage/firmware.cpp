// The player's firmware image: a new image written to the player (a computer copy kept for the
// disk recovery server), and the recovery server run over the player.
#include "disk_mender.h"
#include "firmware_image.h"
#include "safe_copy.h"
#include "storage_link.h"
#include "win/file.h"

namespace talmo::devices {

namespace {

bool exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

std::u16string CPCQsStorageLink7::firmwareVersionOf(const std::u16string& path) {
    PCRegistryUtils settings;
    DWORD offset = 0;
    settings.getFirmwareOffset(nodeId_, offset);
    return readFirmwareVersion(path, offset);
}

bool CPCQsStorageLink7::firmwareImageIsWhole(const std::u16string& path) {
    PCRegistryUtils settings;
    DWORD offset = 0;
    settings.getFirmwareOffset(nodeId_, offset);
    return firmwareHeaderIsSound(path, offset);
}

HRESULT CPCQsStorageLink7::updateFirmwareImage(BSTR imageFile, LONG /*validityCheck*/,
                                               LONG /*async*/) {
    return com::comBoundary([&]() -> HRESULT {
        auto lock = lockObject();
        PCRegistryUtils settings;
        const std::u16string image(imageFile ? imageFile : u"", SysStringLen(imageFile));
        std::u16string copy, imagePath;
        const bool haveCopy = settings.getFirmwareImageSource(copy) && !copy.empty();
        const bool havePath =
            settings.getFirmwareImagePath(nodeId_, imagePath) && !imagePath.empty();
        const std::u16string player = root_ + imagePath;

        if (image.empty()) {
            // The computer copy goes back to the player, whole or not at all: as a repair, its
            // CRC is checked whatever the verification switch says.
            if (!haveCopy || !havePath || root_.empty()) return E_FAIL;
            DWORD offset = 0;
            settings.getFirmwareOffset(nodeId_, offset);
            if (!firmwareImageRestorable(copy, offset)) return E_FAIL;
            SetFileAttributesW(player.c_str(), FILE_ATTRIBUTE_NORMAL);
            return copyFileReplacing(copy, player) ? S_OK : E_FAIL;
        }

        if (!havePath) return E_FAIL;
        // A refused image changes nothing, the computer copy included.
        DWORD check = 0;
        settings.getCRCFrmImgCheck(check);
        if (check && verifyFirmwareImage(image) != kFirmwareVerified) return E_FAIL;
        // An image is outside input: a truncated or empty one is never written, whatever the
        // settings say.
        if (!firmwareImageIsWhole(image)) return E_FAIL;
        // The player's image is kept on the computer for the recovery server; without one, the
        // new image is.
        // Only a whole image is ever written, the copy included: a damaged player image never
        // replaces a good copy.
        if (haveCopy) {
            const bool hadCopy = exists(copy);
            bool kept = false;
            if (firmwareImageIsWhole(player)) {
                if (hadCopy) SetFileAttributesW(copy.c_str(), FILE_ATTRIBUTE_NORMAL);
                kept = copyFileReplacing(player, copy);
            }
            if (!kept && !hadCopy) copyFileReplacing(image, copy);
        }
        if (firmwareVersionOf(player) == firmwareVersionOf(image)) return S_OK;
        SetFileAttributesW(player.c_str(), FILE_ATTRIBUTE_NORMAL);
        return copyFileReplacing(image, player) ? S_OK : E_FAIL;
    });
}

HRESULT CPCQsStorageLink7::recoverMBX() {
    return com::comBoundary([&]() -> HRESULT {
        std::u16string node, root;
        {
            // Not the object's lock: a listing holds that for its whole walk, and the recovery
            // runs on the connect, from the window thread.
            std::lock_guard identity(identityMutex_);
            node = nodeId_;
            root = root_;
        }
        com::ComPtr<IPCDiskMender6_CE001> mender;
        // Created by CLSID: the COM runtime loads only modules inside the installation.
        if (FAILED(CoCreateInstance(CLSID_PCDiskMender6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IPCDiskMender6_CE001, mender.putVoid())) ||
            !mender)
            return E_FAIL;
        mender->setDeviceNodeID(com::Bstr(node));
        mender->recoverMBX(com::Bstr(root), 0);
        // The server restores the image only from a copy that verifies, and tells nothing but
        // events: a player still without its image although a copy is kept is a failure.
        PCRegistryUtils settings;
        std::u16string copy, imagePath;
        if (settings.getFirmwareImageSource(copy) && !copy.empty() && exists(copy) &&
            settings.getFirmwareImagePath(node, imagePath) && !imagePath.empty() && !root.empty() &&
            !exists(root + imagePath))
            return E_FAIL;
        return S_OK;
    });
}

}  // namespace talmo::devices
