// The library window's wrapper of the hosted CD ripping control: every call is one late-bound
// dispatch call on the control by its dispatch identifier, and the control's two events reach the
// window through a dispatch sink advised on the control's event interface.
#pragma once

#include <functional>
#include <string>

#include "win/com.h"
#include "win/comutil.h"

class CCDRiping {
  public:
    // The two events of the control: (CD-ROM number, track, percent) and (CD-ROM number, track,
    // status 0 done / 1 failed / 2 cancelled).
    using EventHandler = std::function<void(int cdrom, int track, int value)>;

    CCDRiping() = default;
    ~CCDRiping() { Destroy(); }
    CCDRiping(const CCDRiping&) = delete;
    CCDRiping& operator=(const CCDRiping&) = delete;

    // Creates the control by its class identifier and advises the event sink; FALSE (and no
    // control) when the control cannot be created.
    BOOL Create(const CLSID& clsid, EventHandler onProgress, EventHandler onEnded);
    // Unadvises the sink and releases the control.
    void Destroy();
    // True while a control exists (the window-handle test of the hosting).
    bool GetSafeHwnd() const { return static_cast<bool>(m_pDispatch); }

    // Each call throws talmo::com::ComError when the control answers a failure (the callers
    // decide what a failure means).
    void SethWndOwner(LONG hWnd);
    void SetBitrate(LONG bitrate);
    void SetSavePath(const std::u16string& folder);
    void StopCDRipping();
    std::u16string StartCDRip(LONG cdrom, LONG track, const std::u16string& title,
                              const std::u16string& album, const std::u16string& artist,
                              const std::u16string& genre, const std::u16string& year,
                              const std::u16string& comment, const std::u16string& tagFileId);

  private:
    talmo::com::ComPtr<IDispatch> m_pDispatch;
    talmo::com::ComPtr<talmo::com::DispatchSink> m_pSink;
};
