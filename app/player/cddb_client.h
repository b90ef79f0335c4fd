// The CD database client: looks audio CDs up in the identification service on a worker thread
// per request, reports to the player window with UWM_CDDB_RESULT, lets the user choose among
// several matches, brings the chosen disc's texts and track titles into the drive record, and
// opens the CD information sheet. Other windows borrow its control through GetControl.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cd_identify.h"
#include "seams.h"
#include "win/comutil.h"
#include "win/handle.h"
#include "win/window.h"

// Posted to the player window: wParam the result, lParam the drive letter.
#define UWM_CDDB_RESULT (WM_USER + 3000)

// The results UWM_CDDB_RESULT carries.
inline constexpr WPARAM kCddbResultDone = 0;     // state 0, 2 or 3
inline constexpr WPARAM kCddbResultNoDrive = 1;  // the drive could not be opened, or no control
inline constexpr WPARAM kCddbResultError = 2;    // the service failed during the look-up
inline constexpr WPARAM kCddbResultNoMatch = 4;  // state 1

// Look-up states of CCDDriveInfo::m_nLookupState.
inline constexpr int kLookupNone = 0;
inline constexpr int kLookupNoMatch = 1;
inline constexpr int kLookupSeveral = 2;
inline constexpr int kLookupOne = 3;

class CCddbClient {
  public:
    // The engine answers the drive records (GetCDDriveIndex, GetCDDrive).
    explicit CCddbClient(IPlaybackEngine& engine);
    virtual ~CCddbClient();
    CCddbClient(const CCddbClient&) = delete;
    CCddbClient& operator=(const CCddbClient&) = delete;

    void SetClientInfo(const std::u16string& id, const std::u16string& tag,
                       const std::u16string& version, const std::u16string& extra);
    void Start();
    // The control (a reference of the caller's own), null without one. The service is asked
    // whether it is ready first.
    talmo::com::ComPtr<IIdentifyControl> GetControl();
    // 1 when a look-up thread was started for the drive.
    int StartLookup(char16_t letter);
    void ChooseMatch(CCDDriveInfo* record);
    void ApplyResult(CCDDriveInfo* record);
    // The match dialog's result: the 1-based disc, -1 to ask the service, 0 for none.
    int ShowMatchDialog(CCDDriveInfo* record, HWND owner);
    void ShowDiscInfoSheet(CCDDriveInfo* record, int track);
    void ControlCommand51();
    void ControlCommand52();

    // Waits until every look-up thread has ended (the destructor does the same).
    void WaitForLookups();

    // The player window; its handle receives the results and owns the service's dialogs.
    IPlayerWindow* m_pOwnerWnd = nullptr;
    // The program's current owner window (the hidden frame's), for message boxes.
    std::function<HWND()> m_getProgramOwner;
    // Makes the service's control; the default creates it by class. Tests put their own here.
    std::function<HRESULT(IIdentifyControl**)> m_createControl;

    talmo::com::ComPtr<IIdentifyControl> m_pControl;
    talmo::com::Bstr m_bstrClientID, m_bstrClientTag, m_bstrVersion, m_bstrExtra;

  protected:
    void Init();
    HWND OwnerHwnd() const;
    HWND ProgramOwner() const;
    // The disc the service offers for the record's table of contents (null on failure).
    talmo::com::ComPtr<IIdentifyDisc> AskService(CCDDriveInfo* record);
    // Fetches the full disc when it names its release, keeps it and applies it.
    void UseDisc(CCDDriveInfo* record, talmo::com::ComPtr<IIdentifyDisc> disc);

  private:
    struct LookupJob;
    static DWORD WINAPI LookupThreadProc(LPVOID parameter);
    static void RunLookup(LookupJob& job);
    void ReapFinishedLookups();

    IPlaybackEngine& m_engine;
    std::mutex m_lookupMutex;
    std::vector<HANDLE> m_lookupThreads;
    // Drives whose look-up still runs: a second one would race on the same record.
    std::set<char16_t> m_runningLetters;
};
