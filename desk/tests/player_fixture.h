// Set-up shared by the tests that attach a player to the application control: the player nodes
// the device tests know, a test player answering on E:, and the modules in the test's registry.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desk/desk_api.h"
#include "win/drives.h"
#include "win/ioctl.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace desktest {

// The component root in the test's registry and the test player's node under it.
inline const std::u16string kRoot = u"Software\\Talmo\\Talmo Hub";
inline const std::u16string kDev1 = kRoot + u"\\PortableDevice\\Devices\\Dev1";

// Imports devices/tests/fixtures/players.reg into the registry the test uses now.
inline ::testing::AssertionResult importPlayerNodes() {
    std::ifstream fixture(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                          "/devices/tests/fixtures/players.reg");
    std::stringstream text;
    text << fixture.rdbuf();
    if (talmo::registry::importText(talmo::toUtf16(text.str())) != ERROR_SUCCESS)
        return ::testing::AssertionFailure() << "players.reg does not import";
    return ::testing::AssertionSuccess();
}

// SCSI inquiries of E: are answered as the test player ("TALMO", "Q5 Player", serial "SN0001");
// other letters answer an empty identity.
inline void answerAsTestPlayerOnE() {
    talmo::fs::setScsiTransport([](const talmo::fs::DriveInfo& d, const talmo::fs::ScsiCommand& c,
                                   talmo::fs::ScsiAnswer& a) -> BOOL {
        std::vector<std::uint8_t> data(56, 0);
        if (d.letter == 'E') {
            auto put = [&](std::size_t at, std::string s, std::size_t n) {
                s.resize(n, ' ');
                std::copy(s.begin(), s.end(), data.begin() + at);
            };
            put(8, "TALMO", 8);
            put(16, "Q5 Player", 16);
            put(36, "SN0001", 20);
        }
        data.resize(std::min<std::size_t>(data.size(), c.transferLength));
        a = {true, 0, data, {}};
        return TRUE;
    });
}

// The device tracker and the application control registered in the test's registry.
inline ::testing::AssertionResult registerDeskModules() {
    for (const char16_t* module : {u"PlugWatcher", u"QsDeskView"}) {
        HMODULE m = LoadLibraryW(module);
        if (!m) return ::testing::AssertionFailure() << talmo::toUtf8(module) << " does not load";
        const auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
        const HRESULT hr = reg ? reg() : E_FAIL;
        FreeLibrary(m);
        if (hr != S_OK)
            return ::testing::AssertionFailure() << talmo::toUtf8(module) << " registers " << hr;
    }
    return ::testing::AssertionSuccess();
}

// The application control made from its ProgID, and its portable object.
inline ::testing::AssertionResult createDeskControl(
    talmo::com::ComPtr<IPCAppCtrl6_CE001>& control,
    talmo::com::ComPtr<IPCPortable6_CE001>& portable) {
    CLSID clsid{};
    if (HRESULT hr = CLSIDFromProgID(u"QsDeskView.PCAppCtrl6_CE001", &clsid); hr != S_OK)
        return ::testing::AssertionFailure() << "the ProgID answers " << hr;
    if (HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPCAppCtrl6_CE001,
                                      control.putVoid());
        hr != S_OK)
        return ::testing::AssertionFailure() << "creating the control answers " << hr;
    talmo::com::ComPtr<IDispatch> disp;
    if (HRESULT hr = control->get_Portable(disp.put()); hr != S_OK)
        return ::testing::AssertionFailure() << "get_Portable answers " << hr;
    if (HRESULT hr = disp->QueryInterface(IID_IPCPortable6_CE001, portable.putVoid()); hr != S_OK)
        return ::testing::AssertionFailure() << "the portable object answers " << hr;
    return ::testing::AssertionSuccess();
}

// Handles this thread's messages for `ms` milliseconds (0: those already queued).
inline void pumpFor(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
        if (ms) MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    } while (std::chrono::steady_clock::now() < end);
}

}  // namespace desktest
