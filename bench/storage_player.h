// Shared by the mass-storage benchmarks: a folder mapped as the removable drive E:, a registry
// of the benchmark's own (company "Bench", product "Hub") with the node Dev0, and QsStorageLink
// registered and set up on it as the tracker would.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "qs_storage_link.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/registry.h"

namespace benchsupport {

// `nodeValues`: the node's lines of a .reg text ("\"Name\"=\"value\"\r\n" ...).
inline talmo::com::ComPtr<IPortableDeviceMgr6> openBenchPlayer(
    const std::filesystem::path& player, const std::filesystem::path& registry,
    const std::u16string& nodeValues) {
    setenv("TALMO_REGISTRY", registry.c_str(), 1);
    setenv("TALMO_DRIVES", ("E=" + player.string() + ":removable").c_str(), 1);
    talmo::registry::reopenStore();
    talmo::fs::refreshDrives();
    CoInitialize(nullptr);
    talmo::registry::importText(
        u"Windows Registry Editor Version 5.00\r\n\r\n"
        u"[HKEY_CURRENT_USER\\Software\\QS_CASCADE_001]\r\n\"company\"=\"Bench\"\r\n"
        u"\"product\"=\"Hub\"\r\n\r\n"
        u"[HKEY_CURRENT_USER\\Software\\Bench\\Hub\\PortableDevice\\Devices\\Dev0]\r\n" +
        nodeValues +
        u"\r\n[HKEY_CURRENT_USER\\Software\\Bench\\Hub\\SupportedFormats\\Audio\\.mp3]\r\n\r\n"
        u"[HKEY_CURRENT_USER\\Software\\Bench\\Hub\\SupportedFormats\\Image\\.jpg]\r\n\r\n");
    HMODULE engine = LoadLibraryW(u"MirrorBook6");
    if (engine)
        reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(engine, "DllInstall"))(
            TRUE, u"Bench;Hub");
    HMODULE link = LoadLibraryW(u"QsStorageLink");
    reinterpret_cast<HRESULT (*)()>(GetProcAddress(link, "DllRegisterServer"))();
    talmo::com::ComPtr<IPortableDeviceMgr6> m;
    CoCreateInstance(CLSID_PCQsStorageLink7, nullptr, CLSCTX_ALL, IID_IPortableDeviceMgr6,
                     m.putVoid());
    m->setDeviceNodeID(talmo::com::Bstr(u"Dev0"));
    m->setActiveDevice(talmo::com::Bstr(u"E:\\"));
    return m;
}

}  // namespace benchsupport
