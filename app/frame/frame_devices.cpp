// The frame's side of devices: volumes and discs coming and going, the mouse hook, the player's
// connection and its version values.
#include "main_frame.h"

#include <QCursor>
#include <algorithm>

#include "app_services.h"
#include "common/registry_value.h"
#include "desk/desk_api.h"
#include "device_link_host.h"
#include "registry_access.h"
#include "song_manager.h"
#include "thub_app.h"
#include "utils.h"
#include "win/comutil.h"
#include "win/dbt.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

constexpr UINT kVersionUnread = 203;      // the player's version values could not be read
constexpr UINT kNoFirmwareVersion = 781;  // the player was read and reports no firmware version

std::string hresultText(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

// Calls the control with the one-letter drive text; the failure (a missing control included).
template <class Call>
HRESULT callControl(IDeviceLink& link, Call call) {
    try {
        talmo::com::ComPtr<IPCAppCtrl6_CE001> ctrl = link.GetAppCtrl();
        if (!ctrl) return E_POINTER;
        return call(*ctrl);
    } catch (const talmo::com::ComError& e) {
        return e.error();
    }
}

std::u16string trimBlanks(const std::u16string& s) {
    const std::size_t b = s.find_first_not_of(u' ');
    if (b == std::u16string::npos) return {};
    return s.substr(b, s.find_last_not_of(u' ') - b + 1);
}

}  // namespace

LRESULT CMainFrame::OnDeviceChange(WPARAM event, LPARAM header) {
    const auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(header);
    const bool volume = hdr && hdr->dbch_devicetype == DBT_DEVTYP_VOLUME;
    switch (event) {
        case DBT_DEVNODES_CHANGED:
            if (volume) BuildDriveSourceTypeMap();
            break;
        case DBT_DEVICEARRIVAL:
        case DBT_DEVICEREMOVECOMPLETE: {
            if (!volume) break;
            const auto* vol = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(header);
            if (!(vol->dbcv_flags & DBTF_MEDIA)) {
                // A drive came or went (a USB disk, the player): only the map changes.
                BuildDriveSourceTypeMap();
                break;
            }
            // The record is gone after this handler: keep what the delayed handling needs.
            const char16_t letter = FirstDriveFromMask(vol->dbcv_unitmask);
            ShellTrace("Disc " + std::string(event == DBT_DEVICEARRIVAL ? "arrival " : "removal ") +
                       static_cast<char>(letter));
            m_mediaEvents.push_back(
                {event, letter,
                 std::chrono::steady_clock::now() + std::chrono::milliseconds(kMediaEventDelayMs)});
            if (m_mediaEvents.size() == 1) ArmMediaEventTimer();
            break;
        }
        default:
            break;
    }
    return 0;
}

void CMainFrame::ArmMediaEventTimer() {
    if (m_mediaEvents.empty()) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          m_mediaEvents.front().due - std::chrono::steady_clock::now())
                          .count();
    ArmTimer(TIMER_MEDIA_EVENT, static_cast<UINT>(std::max<long long>(left, 1)));
}

void CMainFrame::OnMediaEventTimer() {
    // Every event whose delay has passed, in the order they arrived; the timer is then armed
    // for the next one.
    const auto now = std::chrono::steady_clock::now();
    while (!m_mediaEvents.empty() && m_mediaEvents.front().due <= now) {
        const MediaEvent e = m_mediaEvents.front();
        m_mediaEvents.pop_front();
        if (e.event == DBT_DEVICEARRIVAL)
            DiscArrived(e.letter);
        else
            DiscRemoved(e.letter);
    }
    ArmMediaEventTimer();
}

void CMainFrame::DiscArrived(char16_t letter) {
    IPlaybackEngine& engine = *m_app.m_audioEngine;
    const std::u16string text(1, letter);
    CCDDriveInfo* drive = engine.GetCDDrive(engine.GetCDDriveIndex(letter));
    // A drive the engine does not know is no CD drive of ours: nothing, not even the map.
    if (!drive) return;
    if (engine.IsAudioCDPresent(letter)) {
        drive->m_bDiscReady = 1;
        drive->m_nDiscKind = 2;
        const HRESULT hr = callControl(*m_app.m_deviceClient, [&](IPCAppCtrl6_CE001& ctrl) {
            return ctrl.cdArrived(talmo::com::Variant(text));
        });
        if (FAILED(hr)) {
            ShellTrace("cdArrived failed " + hresultText(hr));
        } else {
            if (m_app.m_option.m_bEnableCDDB == 1) engine.StartCDDBSearch(text);
            if (m_pMediaLibraryWnd)
                m_pMediaLibraryWnd->HandleMessage(UWM_CD_TRACKS_CHANGED, 0,
                                                  static_cast<LPARAM>(letter));
            InsertCDSongs(text, TRUE);
        }
    } else {
        drive->m_bDiscReady = 1;
        drive->m_nDiscKind = 1;
    }
    BuildDriveSourceTypeMap();
}

void CMainFrame::DiscRemoved(char16_t letter) {
    IPlaybackEngine& engine = *m_app.m_audioEngine;
    const int index = engine.GetCDDriveIndex(letter);
    CCDDriveInfo* drive = engine.GetCDDrive(index);
    if (!drive) return;
    // The disc's kind and its CD database match went with it.
    drive->m_bDiscReady = 0;
    drive->m_nDiscKind = 0;
    drive->m_pDisc.reset();
    drive->m_pDiscs.reset();
    drive->m_arTracks.clear();
    drive->m_arTrackTitles.clear();
    ISongManager* songs = m_app.m_deviceClient->GetSongManager();
    if (songs) songs->ReleaseCDTrackItems();
    const std::u16string text(1, letter);
    const HRESULT hr = callControl(*m_app.m_deviceClient, [&](IPCAppCtrl6_CE001& ctrl) {
        return ctrl.cdRemoved(talmo::com::Variant(text));
    });
    if (FAILED(hr)) ShellTrace("cdRemoved failed " + hresultText(hr));
    if (m_pMediaLibraryWnd) {
        m_pMediaLibraryWnd->UpdateCDDriveNode(index, 0);
        m_pMediaLibraryWnd->RefreshIfCDShown(index);
    }
    if (songs) songs->RemoveDriveSongs(letter);
    BuildDriveSourceTypeMap();
}

LRESULT CMainFrame::OnHookMouseMove() {
    const QPoint at = QCursor::pos();
    if (m_pPlayerWnd && m_pPlayerWnd->IsHoverTracking())
        m_pPlayerWnd->OnHookMouseMove(at.x(), at.y());
    if (m_pMediaLibraryWnd) {
        if (m_pMediaLibraryWnd->IsTrackingHoverButtons())
            m_pMediaLibraryWnd->TrackHoverButtons(at.x(), at.y());
        if (m_pMediaLibraryWnd->IsTrackingHoverTools())
            m_pMediaLibraryWnd->TrackHoverTools(at.x(), at.y());
    }
    return 0;
}

void CMainFrame::OnPortableConnection(int connected, int deviceFileNeeds) {
    ShellTrace("OnPortableConnection " + std::to_string(connected) + " " +
               std::to_string(deviceFileNeeds));
    BuildDriveSourceTypeMap();
    if (connected != 1) {
        if (m_pMediaLibraryWnd) {
            m_pMediaLibraryWnd->UpdateDeviceCaption(0);
            m_pMediaLibraryWnd->RemoveDeviceNodes();
            m_pMediaLibraryWnd->HideTransferBar();
        }
        m_app.SetStatusText(464u);
        return;
    }
    m_app.SetStatusText(463u);
    if (m_pMediaLibraryWnd && !m_pMediaLibraryWnd->IsVisible() && m_pPlayerWnd)
        m_pPlayerWnd->ShowMediaLibrary(1);
    if (m_pMediaLibraryWnd) {
        m_pMediaLibraryWnd->UpdateDeviceCaption(1);
        m_pMediaLibraryWnd->InsertDeviceNodes();
        m_pMediaLibraryWnd->SelectDeviceNode();
    }
    // A volume that must be checked takes no file: the agent (started all the same, for its
    // tray) is asked nothing that would place one; it would refuse, and say so once more after
    // the connection told it.
    const bool takesNoFiles = deviceFileNeeds & kVolumeMustBeCheckedBit;
    if (!takesNoFiles && !(deviceFileNeeds & 1) && m_app.m_option.m_bAutoFWUpdate == 1)
        ArmTimer(TIMER_AGENT_FIRMWARE_UPDATE, 1000);
    if (HWND agent = FindOrStartAgent()) {
        if (takesNoFiles) return;
        const auto owner = reinterpret_cast<WPARAM>(GetOwnerWnd());
        if (deviceFileNeeds != 0)
            PostMessageW(agent, UWM_AGENT_RESTORE_DEVICE_FILES, owner, deviceFileNeeds);
        PostMessageW(agent, UWM_AGENT_CHECK_BOOTLOADER_UPDATE, owner, 0);
    }
}

void CMainFrame::RefreshDevicePlaylists() {
    if (m_pMediaLibraryWnd) m_pMediaLibraryWnd->RefreshDevicePlaylists();
}

void CMainFrame::UpdateDeviceVersionInfo() {
    std::u16string firmware, language, mode, product;
    if (!m_app.m_deviceClient->GetFirmwareVersion(firmware, language, mode, product)) {
        AppMessageBox(kVersionUnread, MB_ICONINFORMATION, m_hWnd);
    } else {
        if (!firmware.empty())
            CRegistryKey().WriteString(kProductKey, u"FirmwareVersion", firmware.c_str());
        if (!language.empty()) SetDeviceLanguage(language);
        SetDeviceMode(mode == u"mt" ? u"MTP" : u"UMS");
        OPTION_INFO& o = m_app.m_option;
        o.m_strProductID = trimBlanks(product);
        o.m_nMaxDBRecords = static_cast<int>(GetDeviceMaxRecords(o.m_strProductID));
        SetProductID(o.m_strProductID);
        // Read, but without a version: a check would only say that none is known yet.
        if (firmware.empty()) {
            AppMessageBox(kNoFirmwareVersion, MB_ICONINFORMATION, m_hWnd);
            return;
        }
    }
    // The firmware check is asked for even when the values could not be read.
    PostToAgent(UWM_AGENT_CHECK_FIRMWARE_UPDATE, AGENT_CHECK_AFTER_VERSION);
}
