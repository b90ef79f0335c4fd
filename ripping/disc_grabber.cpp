// DiscGrabber (lib/DiscGrabber.so): the control CDRiping. Its hidden window, a child of the
// owner on the owner's thread, sets the ripping library up when it is created, brings every
// progress change and the end of each track back to the owner's thread, where the events are
// fired in order.
#include "disc_grabber.h"

#include <atomic>

#include "cd_ripper.h"
#include "win/file.h"
#include "win/objbase.h"
#include "win/utf.h"
#include "win/window.h"
#include "wma_encoder.h"

namespace talmo::ripping {

namespace {

// Must differ from UWM_RIP_TRACK_DONE, WM_USER + 100, as both reach the same window procedure.
constexpr UINT UWM_RIP_PROGRESS = WM_USER + 101;
constexpr char16_t kWindowClass[] = u"DiscGrabberHiddenWindow";
// The longest the owner's thread is blocked by one wait for the rip thread.
constexpr DWORD kStopWaitMs = 30000;

// The class and type library ids repeat CLSID_CDRiping and LIBID_DiscGrabber from the header, so a
// change there has to be made here too. NoRemove keeps the shared CLSID key when the control is
// unregistered.
constexpr std::u16string_view kClassScript =
    uR"(HKCR
{
    DiscGrabber.CDRiping.1 = s 'CDRiping Class'
    {
        CLSID = s '{A64F73EF-BF3A-4DDE-9172-E11B3F3CEFF6}'
    }
    DiscGrabber.CDRiping = s 'CDRiping Class'
    {
        CLSID = s '{A64F73EF-BF3A-4DDE-9172-E11B3F3CEFF6}'
        CurVer = s 'DiscGrabber.CDRiping.1'
    }
    NoRemove CLSID
    {
        ForceRemove {A64F73EF-BF3A-4DDE-9172-E11B3F3CEFF6} = s 'CDRiping Class'
        {
            ProgID = s 'DiscGrabber.CDRiping.1'
            VersionIndependentProgID = s 'DiscGrabber.CDRiping'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            ForceRemove 'Control'
            ForceRemove 'Insertable'
            ForceRemove 'ToolboxBitmap32' = s '%MODULE%, 102'
            'MiscStatus' = s '0'
            {
                '1' = s '131473'
            }
            'TypeLib' = s '{FD7B222B-D391-410F-AF7F-B91AEC316346}'
            'Version' = s '1.0'
        }
    }
})";

// One rip runs per process: the control whose rip runs.
std::atomic<void*> g_ripping{nullptr};

}  // namespace

// The COM methods, the window procedure and the events belong to the owner's thread; the rip
// thread enters only through the progress callback, which does nothing but post. Until
// put_hWndOwner has made the hidden window, the other methods answer S_FALSE and keep nothing.
class CCDRiping : public com::ObjectRoot<CCDRiping>,
                  public com::CoClass<CCDRiping, CLSID_CDRiping>,
                  public com::DispatchImpl<ICDRiping>,
                  public com::ConnectionPointContainerImpl {
  public:
    using Interfaces =
        com::Interfaces<ICDRiping, com::As<IDispatch, ICDRiping>, IConnectionPointContainer>;
    static constexpr const char16_t* progId = u"DiscGrabber.CDRiping.1";
    static constexpr std::u16string_view registryScript = kClassScript;

    com::ConnectionPoint events{*this, DIID__ICDRipingEvents};

    // The encoder is registered before any rip can start, because createEncoder gives null for a
    // type nobody registered.
    HRESULT FinalConstruct() {
        registerWmaEncoder();
        ripper_.setDrm(true);
        // Runs on the rip thread. The percent takes the low 8 bits and the drive the bits above:
        // drive 1 at 42 percent is 42 | 1 << 8 = 298.
        ripper_.setProgress([this](int drive, int track, int percent) {
            // Fired on the owner's thread, in order, through the hidden window.
            if (HWND w = hidden_)
                PostMessageW(w, UWM_RIP_PROGRESS, static_cast<WPARAM>(track),
                             static_cast<LPARAM>(percent) | (LPARAM(drive) << 8));
        });
        return S_OK;
    }
    // The window goes first, so that no message of the ending rip reaches this object during or
    // after the wait.
    void FinalRelease() {
        destroyHidden();
        ripper_.Stop(kStopWaitMs);
        // The exchange needs a variable of its own, which it overwrites on failure. It clears the
        // claim only if this control holds it.
        void* self = this;
        g_ripping.compare_exchange_strong(self, nullptr);
    }

    HRESULT put_hWndOwner(LONG hWnd) override {
        return com::comBoundary([&]() -> HRESULT {
            // The old window is destroyed first, so a control has one hidden window at most.
            destroyHidden();
            owner_ = reinterpret_cast<HWND>(static_cast<LONG_PTR>(hWnd));
            // CreateWindowExW runs WM_CREATE before it returns, so the ripping library has been
            // set up by the time hidden_ is assigned. If no window can be made, hidden_ stays null
            // and the other methods keep answering S_FALSE.
            if (registerClass())
                hidden_ = CreateWindowExW(0, kWindowClass, u"", WS_CHILD | WS_DISABLED | 0x100, 0,
                                          0, 0, 0, owner_, reinterpret_cast<HMENU>(LONG_PTR(104)),
                                          nullptr, this);
            return S_OK;
        });
    }
    HRESULT SetDRM(LONG bCopyRight) override {
        if (!hidden_) return S_FALSE;
        ripper_.setDrm(bCopyRight != 0);
        return S_OK;
    }
    HRESULT SetOption(LONG bCopyRight, LONG nBitrate, BSTR bstrSavePath) override {
        if (!hidden_) return S_FALSE;
        SetDRM(bCopyRight);
        SetBitrate(nBitrate);
        SetSavePath(bstrSavePath);
        return S_OK;
    }
    // The rate is not checked here. One the encoder refuses, such as 8, shows only when the track
    // ends with state 1.
    HRESULT SetBitrate(LONG nBitrate) override {
        if (!hidden_) return S_FALSE;
        ripper_.setBitRate(nBitrate);
        return S_OK;
    }
    HRESULT SetSavePath(BSTR bstrSavePath) override {
        if (!hidden_) return S_FALSE;
        return com::comBoundary([&]() -> HRESULT {
            std::u16string given(com::inText(bstrSavePath));
            // A native absolute path ("/home/u/Music/Album") is taken in its drive form: cleaned
            // as a name it would lose its slashes and become a folder in the current directory.
            if (!given.empty() && given.front() == u'/') {
                const std::u16string drive = com::windowsPath(toUtf8(given));
                if (drive.empty())
                    return com::setErrorInfo(E_INVALIDARG,
                                             u"The save folder " + given + u" has no drive form.");
                given = drive;
            }
            // Only the part after the last backslash is cleaned, so the colon of the drive
            // survives: D:\Music\Best: Of becomes D:\Music\Best Of.
            const std::u16string folder = cleanFileName(given);
            // Every folder along the path, from the left; failures (existing folders) ignored.
            for (std::size_t at = folder.find(u'\\'); at != std::u16string::npos;
                 at = folder.find(u'\\', at + 1))
                CreateDirectoryW(folder.substr(0, at + 1).c_str(), nullptr);
            if (!folder.empty()) CreateDirectoryW(folder.c_str(), nullptr);
            // Kept even when a folder could not be created; the failure then appears as the end
            // state of the track.
            ripper_.setSaveFolder(folder);
            return S_OK;
        });
    }
    HRESULT StopCDRipping() override {
        if (!hidden_) return S_FALSE;
        // The claim on the process is not given up here. The track's end message is still to be
        // dispatched, and trackDone reports state 2 and releases it.
        ripper_.Stop(kStopWaitMs);
        return S_OK;
    }
    HRESULT StartCDRip(LONG nCDRomNum, LONG nTrackNum, BSTR bstrTitle, BSTR bstrAlbum,
                       BSTR bstrArtist, BSTR bstrGenre, BSTR bstrYear, BSTR bstrComment,
                       BSTR bstrGN_TagFileID, BSTR* pVal) override {
        if (!hidden_) return S_FALSE;
        return com::comBoundary([&]() -> HRESULT {
            if (!pVal) return E_POINTER;
            std::u16string path;
            void* none = nullptr;
            // One rip per process: another control's rip (or this one's) keeps its own.
            if (g_ripping.compare_exchange_strong(none, this)) {
                auto text = [](BSTR b) { return std::u16string(com::inText(b)); };
                // StartRip takes artist before album and year before genre, the reverse of this
                // method's order. All are strings, so a swap would compile unnoticed.
                path = ripper_.StartRip(nCDRomNum, nTrackNum, text(bstrTitle), text(bstrArtist),
                                        text(bstrAlbum), text(bstrYear), text(bstrGenre),
                                        text(bstrComment), text(bstrGN_TagFileID));
                // Nothing was started, so no end message will come to release the claim.
                if (path.empty()) g_ripping = nullptr;
            }
            *pVal = SysAllocString(path.c_str());
            // A refused start is still S_OK; the caller recognises it by the empty path.
            return S_OK;
        });
    }

    CCDRipper& ripper() { return ripper_; }

  private:
    static LRESULT windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        // The last argument of CreateWindowExW arrives here as lpCreateParams. Messages sent
        // before this one find no object in the user data and go to the default procedure.
        if (msg == WM_CREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
            auto* self = static_cast<CCDRiping*>(cs->lpCreateParams);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
            self->ripper_.setHiddenWindow(hwnd);
            // The window is created even if the library cannot be loaded; StartRip then gives an
            // empty path.
            self->ripper_.SetUp();
            return 0;
        }
        auto* self = reinterpret_cast<CCDRiping*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self && msg == UWM_RIP_PROGRESS) {
            // Undoes the packing of the progress callback: 298 >> 8 is drive 1 and 298 & 0xFF is
            // 42 percent.
            self->fire(DISPID_StateCDRipProgress, static_cast<LONG>((lParam >> 8) & 0xFFFFFF),
                       static_cast<LONG>(wParam), static_cast<LONG>(lParam & 0xFF));
            return 0;
        }
        if (self && msg == UWM_RIP_TRACK_DONE) {
            self->trackDone(static_cast<int>(wParam));
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }

    // Fires a last progress event and then the end event, whose state is 2 for stopped, 1 for
    // failed and 0 for finished. The stop flag is tested before the result, since a stopped rip
    // also has a non-zero result.
    void trackDone(int result) {
        const int drive = ripper_.driveIndex();
        const int track = ripper_.currentJob().trackNumber;
        if (ripper_.stopRequested()) {
            fire(DISPID_StateCDRipProgress, drive, track, 0);
            fire(DISPID_EndCDRipState, drive, track, 2);
        } else if (result != 0) {
            fire(DISPID_StateCDRipProgress, drive, track, 0);
            fire(DISPID_EndCDRipState, drive, track, 1);
        } else {
            fire(DISPID_StateCDRipProgress, drive, track, 100);
            fire(DISPID_EndCDRipState, drive, track, 0);
        }
        // Must follow the test above, because Stop sets the very flag it reads. The claim is
        // released last, so a StartCDRip called from inside an end event still gets an empty path.
        ripper_.Stop(kStopWaitMs);
        void* self = this;
        g_ripping.compare_exchange_strong(self, nullptr);
    }

    void fire(DISPID id, LONG a, LONG b, LONG c) { events.fire(id, a, b, c); }

    // On each use: the class goes when the library is freed, and a load after that registers
    // anew. False while the name stands for another procedure, whose windows are not ours.
    static bool registerClass() {
        WNDCLASSW wc{};
        wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
        wc.lpfnWndProc = &CCDRiping::windowProc;
        wc.lpszClassName = kWindowClass;
        return talmo::thread::registerOwnClass(wc) != 0;
    }

    void destroyHidden() {
        if (hidden_) {
            // Cleared first, so that the messages sent while the window is destroyed no longer
            // find this object.
            SetWindowLongPtrW(hidden_, GWLP_USERDATA, 0);
            DestroyWindow(hidden_);
            hidden_ = nullptr;
        }
    }

    HWND owner_ = nullptr;
    // Atomic because the progress callback reads it on the rip thread while the owner's thread may
    // replace it.
    std::atomic<HWND> hidden_{nullptr};
    // Declared after hidden_ and so destroyed before it, which keeps the handle alive for as long
    // as the ripper's callback can use it.
    CCDRipper ripper_;
};

}  // namespace talmo::ripping

TALMO_COM_MODULE(talmo::com::classEntry<talmo::ripping::CCDRiping>())
