/*
 * Implements the COM control through which script reaches the portable, preferences, content
 * utilities and sync objects, reads shared values and subscribes to events. FinalConstruct creates
 * a hidden window and then the child objects, handing each the earlier ones it needs; teardown
 * takes them apart again. Most notifications are posted to that window, whose procedure passes
 * them to handleMessage, which forwards them to a child or calls the script callbacks subscribed
 * for that event. Posting lets a notifying call return before script runs. The end of the code
 * holds the module's exported functions, including the registration done by DllInstall.
 */
#include "app_ctrl.h"

#include <cstdlib>
#include <utility>

#include "desk_settings.h"
#include "desk_strings.h"
#include "desk_ui.h"
#include "win/file.h"
#include "win/module.h"
#include "win/registry.h"

namespace talmo::desk {

namespace {

// Registrar script for two classes, each with a versioned and a version-independent name. NoRemove
// keeps the shared CLSID key when the classes are unregistered, while ForceRemove clears a class's
// own key before writing it again. %MODULE% is a placeholder to be replaced by the module's path,
// and val marks a named value instead of a subkey.
constexpr std::u16string_view kScript =
    uR"(HKCR
{
    QsDeskView.PCAppCtrl6_CE001.1 = s 'PCAppCtrl6_CE001 Class'
    {
        CLSID = s '{70BD24BE-2E1E-4B4D-8587-6B1796E9E51C}'
    }
    QsDeskView.PCAppCtrl6_CE001 = s 'PCAppCtrl6_CE001 Class'
    {
        CLSID = s '{70BD24BE-2E1E-4B4D-8587-6B1796E9E51C}'
        CurVer = s 'QsDeskView.PCAppCtrl6_CE001.1'
    }
    NoRemove CLSID
    {
        ForceRemove {70BD24BE-2E1E-4B4D-8587-6B1796E9E51C} = s 'PCAppCtrl6_CE001 Class'
        {
            ProgID = s 'QsDeskView.PCAppCtrl6_CE001.1'
            VersionIndependentProgID = s 'QsDeskView.PCAppCtrl6_CE001'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            TypeLib = s '{51F69314-EAE6-49BF-AD3F-BA48E5F97968}'
        }
    }
    QsDeskView.PCAppPortable6_CE001.1 = s 'PCAppPortable6_CE001 Class'
    {
        CLSID = s '{03C1CF76-D37E-45D7-8907-A0FDF16BDE88}'
    }
    QsDeskView.PCAppPortable6_CE001 = s 'PCAppPortable6_CE001 Class'
    {
        CLSID = s '{03C1CF76-D37E-45D7-8907-A0FDF16BDE88}'
        CurVer = s 'QsDeskView.PCAppPortable6_CE001.1'
    }
    NoRemove CLSID
    {
        ForceRemove {03C1CF76-D37E-45D7-8907-A0FDF16BDE88} = s 'PCAppPortable6_CE001 Class'
        {
            ProgID = s 'QsDeskView.PCAppPortable6_CE001.1'
            VersionIndependentProgID = s 'QsDeskView.PCAppPortable6_CE001'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            TypeLib = s '{51F69314-EAE6-49BF-AD3F-BA48E5F97968}'
        }
    }
})";

constexpr const char16_t* kWindowClass = u"PCQsDeskViewCallbackWndClass";
// Both ends are included. handleMessage divides the range: offsets 5025 to 5047 go to portable_,
// 5048 to 5055 to utils_, and its own switch looks at the rest.
constexpr UINT kFirstRouted = WM_APP + 5001, kLastRouted = WM_APP + 5055;
constexpr UINT kPortableProgress = WM_APP + 5039;

// Registered when the library is loaded; nothing here sends or handles them.
const UINT g_versionMessages[] = {
    RegisterWindowMessageW(u"WM_BEGINVERSIONCHECK"),
    RegisterWindowMessageW(u"WM_ENDVERSIONCHECK"),
    RegisterWindowMessageW(u"WM_BEGINDOWNLOADVERSION"),
    RegisterWindowMessageW(u"WM_ENDDOWNLOADVERSION"),
    RegisterWindowMessageW(u"WM_STEPUPPROGRESS"),
};

// Guards g_windows together with the registration of the window class, since controls may be
// created on several threads.
std::mutex g_classMutex;
// Number of live callback windows: the class is registered before the first one and unregistered
// after the last.
int g_windows = 0;

// Messages outside the routed set get default handling. A routed message is answered with 0
// whether or not a control took it.
LRESULT CALLBACK callbackWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_CREATE:
        case WM_DESTROY:
        case WM_USER + 100:
        case WM_USER + 101:
            return 0;
        default:
            break;
    }
    // The retry timer is renamed to its message here, so it takes the same route as a posted one.
    if (msg == WM_TIMER && wParam == kPortableSendRetryTimer) msg = UWM_PORTABLE_SEND_RETRY;
    const bool routed = (msg >= kFirstRouted && msg <= kLastRouted) || msg == WM_USER + 102;
    if (!routed) return DefWindowProcW(hwnd, msg, wParam, lParam);
    // The pointer is null until createCallbackWindow has stored it and again once teardown has
    // cleared it; messages arriving then are dropped.
    auto* control = reinterpret_cast<CPCAppCtrl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (control)
        control->handleMessage(msg == WM_USER + 102 ? kPortableProgress : msg, wParam, lParam);
    return 0;
}

HWND createCallbackWindow(CPCAppCtrl* control) {
    std::lock_guard lock(g_classMutex);
    if (g_windows == 0) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &callbackWindowProc;
        wc.lpszClassName = kWindowClass;
        RegisterClassW(&wc);
    }
    HWND window = CreateWindowExW(0, kWindowClass, kCallbackWindowName, WS_POPUP, 0, 0, 0, 0,
                                  nullptr, nullptr, nullptr, nullptr);
    // A failed window is not counted, which matches destroyCallbackWindow ignoring a null handle.
    if (!window) return nullptr;
    ++g_windows;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(control));
    return window;
}

// Must run on the thread that created the window, because DestroyWindow fails on any other.
void destroyCallbackWindow(HWND window) {
    if (!window) return;
    // Cleared first, so messages sent during the destruction no longer reach the control.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
    std::lock_guard lock(g_classMutex);
    // The count drops after DestroyWindow because a class cannot be unregistered while one of its
    // windows exists.
    if (--g_windows == 0) UnregisterClassW(kWindowClass, nullptr);
}

// Song identifiers of a comma-separated text: each piece's leading number, zeros left out.
std::vector<LONG> songIds(std::u16string_view text) {
    std::vector<LONG> ids;
    std::size_t start = 0;
    // The comparison includes the end, so a trailing comma yields one more, empty piece, which
    // counts as 0 and is dropped. "12, -3,x,,7" gives 12, -3 and 7.
    while (start <= text.size()) {
        std::size_t end = text.find(u',', start);
        if (end == std::u16string_view::npos) end = text.size();
        std::u16string_view piece = text.substr(start, end - start);
        std::size_t i = 0;
        while (i < piece.size() && (piece[i] == u' ' || piece[i] == u'\t'))
            ++i;
        bool negative = false;
        if (i < piece.size() && (piece[i] == u'-' || piece[i] == u'+'))
            negative = piece[i++] == u'-';
        long long value = 0;
        for (; i < piece.size() && piece[i] >= u'0' && piece[i] <= u'9'; ++i) {
            value = value * 10 + (piece[i] - u'0');
            // Capped after each digit, so however many digits follow, the next multiplication
            // cannot overflow: "99999999999" ends as 2147483647.
            if (value > 0x7FFFFFFFLL) value = 0x7FFFFFFFLL;
        }
        if (negative) value = -value;
        if (value != 0) ids.push_back(static_cast<LONG>(value));
        start = end + 1;
    }
    return ids;
}

// The inverse of songIds for lists without zeros: 12 and -3 become "12,-3", and an empty list
// becomes empty text.
std::u16string joinIds(const std::vector<LONG>& ids) {
    std::u16string text;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) text += u',';
        const std::string digits = std::to_string(ids[i]);
        text.append(digits.begin(), digits.end());
    }
    return text;
}

// A background picture handed to script: the bitmap stays the control's.
struct IPictureDisp : IDispatch {
  protected:
    ~IPictureDisp() = default;
};
TALMO_DECLARE_IID(IPictureDisp, "{7BF80981-BF32-101A-8BBB-00AA00300CAB}")

class CPicture : public com::ObjectRoot<CPicture>, public IPicture {
  public:
    using Interfaces = com::Interfaces<IPicture>;
    // The handle is borrowed. CPicture does not free it; get_bkgPicture and teardown do, so it is
    // valid only until one of them runs.
    void set(void* bitmap, LONG width, LONG height) {
        bitmap_ = bitmap;
        width_ = width;
        height_ = height;
    }
    HRESULT get_Handle(void** handle) override {
        if (!handle) return E_POINTER;
        *handle = bitmap_;
        return S_OK;
    }
    HRESULT get_Width(LONG* width) override {
        if (!width) return E_POINTER;
        *width = width_;
        return S_OK;
    }
    HRESULT get_Height(LONG* height) override {
        if (!height) return E_POINTER;
        *height = height_;
        return S_OK;
    }
    // Script reaches the picture as a dispatch object without members.
    HRESULT queryInterfaceExtra(REFIID riid, void** ppv) {
        if (IsEqualGUID(riid, IID_IDispatch)) {
            // The owner must be set before the pointer is handed out, because each reference call
            // on disp_ goes through it.
            disp_.owner = this;
            AddRef();
            *ppv = static_cast<IDispatch*>(&disp_);
            return S_OK;
        }
        return E_NOINTERFACE;
    }

  private:
    // A second interface on the same object: QueryInterface and the reference count go to the
    // owner, so holding the dispatch pointer keeps the whole picture alive. It reports no type
    // information and no members.
    struct Disp : IDispatch {
        CPicture* owner = nullptr;
        HRESULT QueryInterface(REFIID riid, void** ppv) override {
            return owner->QueryInterface(riid, ppv);
        }
        ULONG AddRef() override { return owner->AddRef(); }
        ULONG Release() override { return owner->Release(); }
        HRESULT GetTypeInfoCount(UINT* n) override {
            if (n) *n = 0;
            return S_OK;
        }
        HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
        HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
            return DISP_E_UNKNOWNNAME;
        }
        HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                       UINT*) override {
            return DISP_E_MEMBERNOTFOUND;
        }
    } disp_;
    void* bitmap_ = nullptr;
    LONG width_ = 0, height_ = 0;
};

}  // namespace

const std::u16string_view CPCAppCtrl::registryScript = kScript;

// ---- Construction and teardown ----

HRESULT CPCAppCtrl::FinalConstruct() {
    (void)g_versionMessages;
    // Both stay -1 until onDlgDestDone stores a real outcome.
    destType_ = -1;
    destResult_ = -1;
    char16_t host[MAX_PATH + 1] = {};
    // A null module asks for the path of the running program, not of this library.
    const DWORD length = GetModuleFileNameW(nullptr, host, MAX_PATH);
    appDir_.assign(host, length);
    // Keeps the folder with its backslash: "C:\App\host.exe" becomes "C:\App\". Without a
    // backslash the result is empty.
    appDir_.resize(appDir_.rfind(u'\\') == std::u16string::npos ? 0 : appDir_.rfind(u'\\') + 1);

    // Created before the children because portable_ and utils_ are given its handle.
    window_ = createCallbackWindow(this);
    // A failure at any step goes through teardown, which tests each pointer and so copes with a
    // half-built control.
    auto fail = [this](HRESULT hr) {
        teardown();
        return hr;
    };
    HRESULT hr = com::createObject<CPCPreferences>(preferences_);
    if (FAILED(hr)) return fail(hr);
    if (FAILED(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IPCContentMgr6_CE001, manager_.putVoid())) ||
        !manager_)
        return fail(E_FAIL);
    manager_->put_CommMgrSessionID(sessionId_);
    if (FAILED(com::createObject<CPCAppPortable>(portable_))) return fail(E_FAIL);
    portable_->setContentManager(manager_.get());
    portable_->setPreferences(preferences_.get());
    portable_->setCallbackWindow(window_);
    if (FAILED(hr = com::createObject<CPCContentUtils>(utils_))) return fail(hr);
    utils_->setContentManager(manager_.get());
    utils_->setCallbackWindow(window_);
    // Comes last because it is wired to the portable, the preferences and the content manager.
    if (FAILED(hr = com::createObject<CPCContentSync>(sync_))) return fail(hr);
    sync_->setPortable(portable_.get());
    sync_->setPreferences(preferences_.get());
    sync_->setContentManager(manager_.get());
    return S_OK;
}

void CPCAppCtrl::FinalRelease() {
    teardown();
}

void CPCAppCtrl::teardown() {
    // FinalConstruct's failure path and FinalRelease can both get here, so a second run must do
    // nothing.
    if (tornDown_) return;
    tornDown_ = true;
    // From here on the window procedure finds no control, so messages still in the queue cannot
    // reach objects being released.
    if (window_) SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    // Detached explicitly, since sync_ was given this object too and dropping portable_ need not
    // end it.
    if (portable_) portable_->setCallbackWindow(nullptr);
    portable_ = nullptr;
    preferences_ = nullptr;
    if (utils_) {
        utils_->setCallbackWindow(nullptr);
        utils_->setContentManager(nullptr);
    }
    utils_ = nullptr;
    if (sync_) sync_->FinalRelease();
    sync_ = nullptr;
    // Told to exit only after utils_ and sync_, which were both given the manager, have been shut
    // down.
    if (manager_) manager_->onExit();
    manager_ = nullptr;
    dragSources_.clear();
    destroyCallbackWindow(window_);
    window_ = nullptr;
    // The picture borrows the bitmap, so the control's reference to it goes before the bitmap is
    // freed.
    bkgPicture_ = nullptr;
    if (bkgBitmap_) deskUi().freeBitmap(bkgBitmap_);
    bkgBitmap_ = nullptr;
    {
        std::lock_guard lock(pathsMutex_);
        // Paths whose messages were still waiting would otherwise stay here, as no handler will
        // collect them now.
        queuedPaths_.clear();
    }
    for (ScriptCallbackList* list :
         {&dlgDest_, &windowClosed_, &deleted_, &imageChange_, &slideShowOver_, &playForeground_,
          &playSlideShow_, &playBackground_})
        list->clear();
}

// ---- The callback window ----

bool CPCAppCtrl::postToWindow(UINT message, WPARAM wParam, LPARAM lParam) {
    // False means that nothing was queued, either for lack of a window or because the post failed.
    // The song methods rely on this to take their path back.
    return window_ && PostMessageW(window_, message, wParam, lParam);
}

// Runs on the thread that owns the callback window. The two child ranges are tested first and
// return, so the switch sees only the control's own events.
void CPCAppCtrl::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= WM_APP + 5025 && message <= WM_APP + 5047) {
        if (portable_) portable_->handleMessage(message, wParam, lParam);
        return;
    }
    if (message >= WM_APP + 5048 && message <= WM_APP + 5055) {
        if (utils_) utils_->handleMessage(message, wParam, lParam);
        return;
    }
    // Moves the path out under the lock and returns it by value. The lock is thus free again
    // before script is called, and a callback that queues another song does not block on the same
    // mutex. An unknown id yields empty text.
    auto takePath = [&]() {
        std::lock_guard lock(pathsMutex_);
        auto it = queuedPaths_.find(lParam);
        if (it == queuedPaths_.end()) return std::u16string();
        std::u16string path = std::move(it->second);
        queuedPaths_.erase(it);
        return path;
    };
    switch (message) {
        case UWM_CTRL_DLGDEST_DONE:
            dlgDest_.call(self(), {com::Variant(destResult_), com::Variant(destType_),
                                   com::Variant(destPath_.view())});
            break;
        case UWM_CTRL_WINDOW_CLOSED:
            // wParam is a borrowed BSTR. It is still alive here because onWindowClosed sends this
            // message and waits.
            windowClosed_.call(self(),
                               {com::Variant(com::bstrText(reinterpret_cast<BSTR>(wParam)))});
            break;
        case UWM_CTRL_DELETE:
            deleted_.call(self(), {com::Variant(static_cast<LONG>(wParam))});
            break;
        case UWM_CTRL_IMAGE_CHANGE:
            imageChange_.call(self());
            break;
        case UWM_CTRL_SLIDESHOW_OVER:
            slideShowOver_.call(self());
            break;
        case UWM_CTRL_PLAY_FOREGROUND:
            playForeground_.call(self(), {com::Variant(takePath())});
            break;
        case UWM_CTRL_PLAY_BACKGROUND:
            playBackground_.call(self(), {com::Variant(takePath())});
            break;
        case UWM_CTRL_PLAY_SLIDESHOW_SONGS:
            playSlideShow_.call(self());
            break;
        default:
            break;
    }
}

// ---- Children ----

HRESULT CPCAppCtrl::child(IUnknown* object, IDispatch** out) {
    // The result is nulled before anything can fail. On success QueryInterface has added a
    // reference, which the caller must release.
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!object) return E_FAIL;
    return object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
}

HRESULT CPCAppCtrl::get_Player(IDispatch** pVal) {
    // There is no player to hand out: script gets null with S_OK. The recorder, equalizer and CD
    // writer answer alike, while get_CommMgrCtrl returns E_FAIL with its null.
    if (pVal) *pVal = nullptr;
    return S_OK;
}
HRESULT CPCAppCtrl::get_Recorder(IDispatch** pVal) {
    if (pVal) *pVal = nullptr;
    return S_OK;
}
HRESULT CPCAppCtrl::get_Portable(IDispatch** pVal) {
    return child(portable_ ? portable_->identity() : nullptr, pVal);
}
HRESULT CPCAppCtrl::get_Preferences(IDispatch** pVal) {
    return child(preferences_ ? preferences_->identity() : nullptr, pVal);
}
HRESULT CPCAppCtrl::get_ContentUtils(IDispatch** pVal) {
    return child(utils_ ? utils_->identity() : nullptr, pVal);
}
HRESULT CPCAppCtrl::get_Equalizer(IDispatch** pVal) {
    if (pVal) *pVal = nullptr;
    return S_OK;
}
HRESULT CPCAppCtrl::get_ContentSync(IDispatch** pVal) {
    return child(sync_ ? sync_->identity() : nullptr, pVal);
}
HRESULT CPCAppCtrl::get_CDWriter(IDispatch** pVal) {
    if (pVal) *pVal = nullptr;
    return S_OK;
}
HRESULT CPCAppCtrl::get_CommMgrCtrl(IDispatch** pVal) {
    if (pVal) *pVal = nullptr;
    return E_FAIL;
}
HRESULT CPCAppCtrl::get_CommMgrSessionID(LONG* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = sessionId_;
    return S_OK;
}

// ---- Content hand-offs ----

HRESULT CPCAppCtrl::cdArrived(VARIANT driveLetter) {
    if (driveLetter.vt != VT_BSTR) return E_INVALIDARG;
    if (!utils_) return S_OK;
    // Kept before the call, so getActiveCDDriveLetter reports the letter even if utils_ then
    // fails.
    activeCdLetter_ = com::Bstr(driveLetter.bstrVal);
    const HRESULT hr = utils_->cdArrived(driveLetter);
    // Other success codes, such as S_FALSE, are reduced to S_OK.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CPCAppCtrl::cdRemoved(VARIANT driveLetter) {
    if (driveLetter.vt != VT_BSTR) return E_INVALIDARG;
    if (!utils_) return S_OK;
    activeCdLetter_.reset();
    const HRESULT hr = utils_->cdRemoved(driveLetter);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CPCAppCtrl::interProcessData(VARIANT commandParams) {
    if (commandParams.vt != VT_BSTR) return E_INVALIDARG;
    if (!utils_) return S_OK;
    std::u16string root;
    // Without a known volume root nothing is filtered and the data goes straight to utils_.
    if (portable_ && portable_->volumeRoot(root)) {
        // A file on the player's own volume is not handed on.
        const std::u16string_view path = com::bstrText(commandParams.bstrVal);
        // Takes the text up to the first backslash and puts one back: "e:\music\a.mp3" gives
        // "e:\", which equals a root of "E:\" once both are in upper case. Text without a
        // backslash is taken whole.
        std::u16string drive(path.substr(0, path.find(u'\\')));
        drive += u'\\';
        auto upper = [](std::u16string s) {
            for (char16_t& c : s)
                if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
            return s;
        };
        if (upper(drive) == upper(root)) return S_OK;
    }
    const HRESULT hr = utils_->interProcessData(commandParams);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CPCAppCtrl::uiLoaded() {
    const HRESULT hr = utils_ ? utils_->onUILoaded() : S_OK;
    if (!portable_) return hr;
    // With a portable present the result is S_OK, whatever utils_ returned.
    portable_->uiLoaded();
    return S_OK;
}

HRESULT CPCAppCtrl::getDeviceDBRecordCount(LONG* recCount) {
    if (!recCount) return E_POINTER;
    *recCount = 0;
    return utils_ ? utils_->getDeviceDBRecordCount(recCount) : S_OK;
}

// ---- Values ----

HRESULT CPCAppCtrl::get_cacheRecordSet(VARIANT* pVal) {
    if (!pVal) return E_POINTER;
    // VariantInit overwrites the variant without freeing it, so the caller must pass one that
    // holds nothing.
    VariantInit(pVal);
    pVal->vt = VT_DISPATCH;
    pVal->pdispVal = cachedRecordset_.get();
    // The caller gets its own reference beside the control's. With nothing cached the variant is
    // still VT_DISPATCH, holding null.
    if (pVal->pdispVal) pVal->pdispVal->AddRef();
    return S_OK;
}
HRESULT CPCAppCtrl::put_cacheRecordSet(VARIANT value) {
    if (value.vt != VT_DISPATCH) return E_FAIL;
    cachedRecordset_ = value.pdispVal;
    return S_OK;
}

HRESULT CPCAppCtrl::get_bkgPicture(VARIANT* pVal) {
    if (!pVal) return E_POINTER;
    VariantInit(pVal);
    // Each read builds a new picture. The previous one is dropped first, and then its bitmap is
    // freed.
    bkgPicture_ = nullptr;
    if (bkgBitmap_) deskUi().freeBitmap(bkgBitmap_);
    bkgBitmap_ = nullptr;
    // Mode 1 loads bitmap 202 and mode 2 loads 203; any other mode leaves the variant empty and
    // still succeeds.
    const UINT id = bkgMode_ == 1 ? 202 : bkgMode_ == 2 ? 203 : 0;
    if (!id) return S_OK;
    LONG width = 0, height = 0;
    bkgBitmap_ = deskUi().loadBitmap(id, &width, &height);
    if (!bkgBitmap_) return S_OK;
    com::ComPtr<com::Object<CPicture>> picture;
    // The loaded bitmap stays in bkgBitmap_, where the next read or teardown frees it.
    if (FAILED(com::createObject<CPicture>(picture))) return S_OK;
    picture->set(bkgBitmap_, width, height);
    picture->QueryInterface(IID_IDispatch, bkgPicture_.putVoid());
    pVal->vt = VT_DISPATCH;
    pVal->pdispVal = bkgPicture_.get();
    if (pVal->pdispVal) pVal->pdispVal->AddRef();
    return S_OK;
}
HRESULT CPCAppCtrl::put_bkgPicture(VARIANT value) {
    // Takes a mode number, not a picture; it has no effect until the next get_bkgPicture.
    if (value.vt != VT_I4) return E_FAIL;
    bkgMode_ = value.lVal;
    return S_OK;
}

HRESULT CPCAppCtrl::get_AppDir(VARIANT* pVal) {
    if (!pVal) return E_POINTER;
    VariantInit(pVal);
    pVal->vt = VT_BSTR;
    // detach passes ownership of the string to the caller, who has to free it.
    pVal->bstrVal = com::Bstr(appDir_).detach();
    return S_OK;
}

HRESULT CPCAppCtrl::get_dlgDestParams(LONG* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = dlgDestParams_;
    return S_OK;
}
HRESULT CPCAppCtrl::put_dlgDestParams(LONG value) {
    dlgDestParams_ = value;
    return S_OK;
}
HRESULT CPCAppCtrl::get_playingSongID(LONG* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = playingSong_;
    return S_OK;
}
HRESULT CPCAppCtrl::put_playingSongID(LONG value) {
    playingSong_ = value;
    return S_OK;
}
HRESULT CPCAppCtrl::get_playStatus(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = com::Bstr(playStatus_.view()).detach();
    return S_OK;
}
HRESULT CPCAppCtrl::put_playStatus(BSTR value) {
    playStatus_ = com::Bstr(com::bstrText(value));
    return S_OK;
}
HRESULT CPCAppCtrl::checkDiscType(VARIANT, ULONG*) {
    return S_OK;
}
HRESULT CPCAppCtrl::getActiveCDDriveLetter(BSTR* driveLetter) {
    if (!driveLetter) return E_POINTER;
    *driveLetter = com::Bstr(activeCdLetter_.view()).detach();
    return S_OK;
}
HRESULT CPCAppCtrl::setSlideShowRepeatState(ULONG repeatState) {
    slideShowRepeat_ = repeatState;
    return S_OK;
}
HRESULT CPCAppCtrl::getSlideShowRepeatState(ULONG* repeatState) {
    if (!repeatState) return E_POINTER;
    *repeatState = slideShowRepeat_;
    return S_OK;
}
HRESULT CPCAppCtrl::get_imagePath(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = com::Bstr(imagePath_).detach();
    return S_OK;
}
HRESULT CPCAppCtrl::put_imagePath(BSTR value) {
    imagePath_ = com::bstrText(value);
    // Posted, so script hears of the change after this call and can read the new path from
    // get_imagePath.
    postToWindow(UWM_CTRL_IMAGE_CHANGE);
    return S_OK;
}

// ---- Strings ----

HRESULT CPCAppCtrl::getDisplayString(LONG strID, VARIANT* str) {
    if (!str) return E_POINTER;
    const auto text = deskString(static_cast<UINT>(strID));
    // For an unknown id the variant is left untouched and the call fails with a readable error
    // text.
    if (!text) {
        const auto description = deskString(IDS_ERROR_NOT_FOUND);
        return error(description ? *description : u"Unknown Error", IID_IPCAppCtrl6_CE001,
                     E_INVALIDARG);
    }
    // Unlike VariantInit in the getters, this frees the old content, so the caller must pass an
    // initialised variant.
    VariantClear(str);
    str->vt = VT_BSTR;
    str->bstrVal = com::Bstr(*text).detach();
    return S_OK;
}

// ---- Busy and shuffle lists ----

HRESULT CPCAppCtrl::editBusySongIDList(VARIANT songids, LONG editmode) {
    if (songids.vt != VT_BSTR) return E_FAIL;
    for (LONG id : songIds(com::bstrText(songids.bstrVal))) {
        // Mode 0 appends without looking for duplicates. Any other mode removes one occurrence per
        // id given: taking "5" from 5, 5, 8 leaves 5, 8, so an id added twice must be removed
        // twice.
        if (editmode == 0) {
            busy_.push_back(id);
        } else {
            for (auto it = busy_.begin(); it != busy_.end(); ++it)
                if (*it == id) {
                    busy_.erase(it);
                    // erase has invalidated the iterator, so the loop must end here.
                    break;
                }
        }
    }
    return S_OK;
}

HRESULT CPCAppCtrl::getBusySongIDList(VARIANT* pVal) {
    if (!pVal) return E_POINTER;
    VariantInit(pVal);
    pVal->vt = VT_BSTR;
    pVal->bstrVal = com::Bstr(joinIds(busy_)).detach();
    return S_OK;
}

HRESULT CPCAppCtrl::get_shuffleSongIDs(VARIANT* pVal) {
    if (!pVal) return E_POINTER;
    VariantInit(pVal);
    pVal->vt = VT_BSTR;
    pVal->bstrVal = com::Bstr(joinIds(shuffle_)).detach();
    return S_OK;
}

HRESULT CPCAppCtrl::put_shuffleSongIDs(VARIANT value) {
    if (value.vt != VT_BSTR) return E_FAIL;
    shuffle_ = songIds(com::bstrText(value.bstrVal));
    // Swaps each place, from the last down to the second, with a random place at or before it. For
    // four songs i runs 4, 3, 2 and the partner index lies below i. get_shuffleSongIDs then
    // returns this fixed order.
    for (std::size_t i = shuffle_.size(); i > 1; --i)
        std::swap(shuffle_[i - 1], shuffle_[static_cast<std::size_t>(std::rand()) % i]);
    return S_OK;
}

// ---- Cursor, fonts, folders ----

HRESULT CPCAppCtrl::initBusyCursor() {
    deskUi().showWaitCursor();
    cursorShown_ = true;
    return S_OK;
}
HRESULT CPCAppCtrl::endBusyCursor() {
    deskUi().restoreCursor();
    cursorShown_ = false;
    return S_OK;
}
HRESULT CPCAppCtrl::invokeVersionDlg() {
    return S_OK;
}
HRESULT CPCAppCtrl::invokePortableSplashScreenDlg() {
    deskUi().runSplashDialog();
    return S_OK;
}
HRESULT CPCAppCtrl::processPortableSplashScreen(BSTR, BSTR, LONG*) {
    return S_OK;
}
HRESULT CPCAppCtrl::getBitmapInfo(BSTR bitmapPath, VARIANT* bitmapInfo) {
    if (!bitmapInfo) return E_POINTER;
    // File names go through no code page: the text is built from the path as given.
    const std::u16string path(com::bstrText(bitmapPath));
    std::uint32_t width = 0, height = 0, bits = 0;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        // A bitmap file header of 14 bytes followed by an info header of 40. A shorter file, or
        // one not starting with "BM", leaves all three numbers at 0.
        std::uint8_t headers[14 + 40] = {};
        DWORD got = 0;
        if (ReadFile(file, headers, sizeof headers, &got, nullptr) && got == sizeof headers &&
            headers[0] == 'B' && headers[1] == 'M') {
            // Puts the value together from single bytes, lowest first, so alignment does not
            // matter: 80 02 00 00 in hex is 640.
            auto u32 = [&](int at) {
                return std::uint32_t(headers[at]) | std::uint32_t(headers[at + 1]) << 8 |
                       std::uint32_t(headers[at + 2]) << 16 | std::uint32_t(headers[at + 3]) << 24;
            };
            width = u32(14 + 4);
            height = u32(14 + 8);
            bits = std::uint32_t(headers[14 + 14]) | std::uint32_t(headers[14 + 15]) << 8;
        }
        CloseHandle(file);
    }
    // Updated after a failed read too, in which case the portable's sizes become 0.
    if (portable_) {
        portable_->bitmapWidth = static_cast<LONG>(width);
        portable_->bitmapHeight = static_cast<LONG>(height);
    }
    // The result is the path, width, height and bit depth, each followed by a comma:
    // "a.bmp,640,480,24,". An unreadable file gives "a.bmp,0,0,0," and still S_OK, so callers must
    // look at the numbers.
    std::u16string text = path;
    for (std::uint32_t n : {width, height, bits}) {
        const std::string digits = std::to_string(n);
        text += u',';
        text.append(digits.begin(), digits.end());
    }
    text += u',';
    VariantClear(bitmapInfo);
    bitmapInfo->vt = VT_BSTR;
    bitmapInfo->bstrVal = com::Bstr(text).detach();
    return S_OK;
}

HRESULT CPCAppCtrl::getHeadingHeight(IDispatch* pFont, LONG* height) {
    if (!height) return E_POINTER;
    *height = 20;
    if (!pFont) return E_INVALIDARG;
    com::ComPtr<IFont> font;
    if (FAILED(pFont->QueryInterface(IID_IFont, font.putVoid())) || !font) return E_INVALIDARG;
    void* handle = nullptr;
    if (SUCCEEDED(font->get_hFont(&handle)) && handle)
        if (auto measured = deskUi().headingHeight(handle)) *height = *measured;
    return S_OK;
}

HRESULT CPCAppCtrl::isLocalDirReadOnly(VARIANT path, LONG* readOnly) {
    if (path.vt != VT_BSTR) return E_INVALIDARG;
    if (!readOnly) return E_POINTER;
    *readOnly = 0;
    if (isFolderWritable(std::u16string(com::bstrText(path.bstrVal)), 1) == 1) *readOnly = 1;
    return S_OK;
}

HRESULT CPCAppCtrl::canWriteToFolder(VARIANT path, LONG* yes) {
    if (path.vt != VT_BSTR) return E_INVALIDARG;
    if (!yes) return E_POINTER;
    *yes = 0;
    if (probeFolderWritable(std::u16string(com::bstrText(path.bstrVal)), 9) == 1) *yes = 1;
    return S_OK;
}

// ---- Drag sources ----

HRESULT CPCAppCtrl::getDragSourceObj(BSTR name, IDispatch** pDragSource) {
    if (!pDragSource) return E_POINTER;
    *pDragSource = nullptr;
    auto it = dragSources_.find(std::u16string(com::bstrText(name)));
    // An unknown name fails, whereas a name stored with a null object succeeds and returns null.
    if (it == dragSources_.end()) return E_FAIL;
    *pDragSource = it->second.get();
    if (*pDragSource) (*pDragSource)->AddRef();
    return S_OK;
}

HRESULT CPCAppCtrl::setDragSourceObj(BSTR name, IDispatch* pDragSource) {
    com::ComPtr<IDispatch> kept;
    // An object that does not offer IDispatch leaves kept null. The name is stored all the same,
    // replacing its earlier object.
    if (pDragSource) pDragSource->QueryInterface(IID_IDispatch, kept.putVoid());
    dragSources_[std::u16string(com::bstrText(name))] = std::move(kept);
    return S_OK;
}

// ---- Notifications ----

HRESULT CPCAppCtrl::onDlgDestDone(LONG result, LONG destType, BSTR destPath) {
    // The three values travel in members, not in the message, so they must be stored before the
    // post: handleMessage reads them when it gets there.
    destPath_ = com::Bstr(com::bstrText(destPath));
    destType_ = destType;
    destResult_ = result;
    postToWindow(UWM_CTRL_DLGDEST_DONE);
    return S_OK;
}

HRESULT CPCAppCtrl::onWindowClosed(BSTR windowId) {
    if (!window_) return S_FALSE;
    // Sent instead of posted: windowId belongs to the caller, and SendMessageW returns only after
    // the handler has finished with it.
    SendMessageW(window_, UWM_CTRL_WINDOW_CLOSED, reinterpret_cast<WPARAM>(windowId), 0);
    return S_OK;
}

HRESULT CPCAppCtrl::onDelete(LONG topermDel) {
    if (!window_) return S_FALSE;
    postToWindow(UWM_CTRL_DELETE, static_cast<WPARAM>(topermDel));
    return S_OK;
}

HRESULT CPCAppCtrl::slideShowOver() {
    postToWindow(UWM_CTRL_SLIDESHOW_OVER);
    return S_OK;
}
HRESULT CPCAppCtrl::playSlideShowSongs() {
    postToWindow(UWM_CTRL_PLAY_SLIDESHOW_SONGS);
    return S_OK;
}

HRESULT CPCAppCtrl::playForegroundSong(BSTR foregroundPath) {
    if (!window_) return S_OK;
    std::lock_guard lock(pathsMutex_);
    // A posted message outlives this call, so it carries a number in place of a pointer to the
    // caller's text. handleMessage exchanges the number for the path in takePath. Foreground and
    // background songs draw on one counter because they share the map.
    const LPARAM id = nextPath_++;
    queuedPaths_.emplace(id, std::u16string(com::bstrText(foregroundPath)));
    // No message will ever collect the path if the post failed, so it is removed at once. The lock
    // is still held, so a handler on another thread cannot look for the path before this is
    // settled.
    if (!postToWindow(UWM_CTRL_PLAY_FOREGROUND, 0, id)) queuedPaths_.erase(id);
    return S_OK;
}

HRESULT CPCAppCtrl::playBackgroundSong(BSTR backgroundPath) {
    if (!window_) return S_OK;
    std::lock_guard lock(pathsMutex_);
    const LPARAM id = nextPath_++;
    queuedPaths_.emplace(id, std::u16string(com::bstrText(backgroundPath)));
    // The same exchange as in playForegroundSong, with the message deciding which callback list
    // receives the path.
    if (!postToWindow(UWM_CTRL_PLAY_BACKGROUND, 0, id)) queuedPaths_.erase(id);
    return S_OK;
}

// Defines the subscribe and unsubscribe methods for one callback list. Both names are passed in
// full because they do not follow one pattern: unadviseOnWindowClosed lacks the ending that its
// partner has. Unsubscribing reports S_OK for whatever cookie is given.
#define TALMO_CTRL_LIST(Advise, Unadvise, list)                    \
    HRESULT CPCAppCtrl::Advise(VARIANT callbackFn, LONG* cookie) { \
        return list.advise(callbackFn, cookie);                    \
    }                                                              \
    HRESULT CPCAppCtrl::Unadvise(LONG cookie) {                    \
        list.unadvise(cookie);                                     \
        return S_OK;                                               \
    }
TALMO_CTRL_LIST(adviseOnDlgDestJavaScript, unadviseOnDlgDestJavaScript, dlgDest_)
TALMO_CTRL_LIST(adviseOnWindowClosedJavaScript, unadviseOnWindowClosed, windowClosed_)
TALMO_CTRL_LIST(adviseOnDeleteJavaScript, unadviseOnDeleteJavaScript, deleted_)
TALMO_CTRL_LIST(adviseOnImageChangeJavaScript, unadviseOnImageChangeJavaScript, imageChange_)
TALMO_CTRL_LIST(adviseOnSlideShowOverJavaScript, unadviseOnSlideShowOverJavaScript, slideShowOver_)
TALMO_CTRL_LIST(adviseOnPlayFJavaScript, unadviseOnPlayFJavaScript, playForeground_)
TALMO_CTRL_LIST(adviseOnPlaySSSongsJavaScript, unadviseOnPlaySSSongsJavaScript, playSlideShow_)
TALMO_CTRL_LIST(adviseOnPlayBJavaScript, unadviseOnPlayBJavaScript, playBackground_)
#undef TALMO_CTRL_LIST

}  // namespace talmo::desk

// ---- The module ----

TALMO_COM_MODULE(talmo::com::classEntry<talmo::desk::CPCAppCtrl>())

namespace {

// Company and product stand inside the registration script: plain names only.
bool plainName(std::u16string_view s) {
    // An empty name would leave an empty level in the registry path that DllInstall builds.
    if (s.empty()) return false;
    for (char16_t c : s) {
        // Quotes, percent signs and backslashes are refused. They could end a quoted string in the
        // script, start a placeholder or add a level to a registry path.
        const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                        (c >= u'0' && c <= u'9') || c == u' ' || c == u'-' || c == u'_' ||
                        c == u'.';
        if (!ok) return false;
    }
    return true;
}

// Inside a quoted string of a registrar script a quote is written twice: "C:\Dad's" becomes
// "C:\Dad''s".
std::u16string doubled(std::u16string_view s) {
    std::u16string out;
    for (char16_t c : s) {
        out += c;
        if (c == u'\'') out += u'\'';
    }
    return out;
}

}  // namespace

// Puts a host's user-interface services in place of the module's own (null: the module's own
// again); the caller keeps `ui` alive while it is installed. For hosts and tests whose UI lives
// outside this module.
extern "C" TALMO_API void QsDeskViewSetUi(talmo::desk::DeskUi* ui) {
    // The empty deleter keeps the shared pointer from deleting an object that the host owns.
    talmo::desk::installDeskUi(
        ui ? std::shared_ptr<talmo::desk::DeskUi>(ui, [](talmo::desk::DeskUi*) {}) : nullptr);
}

// Expects "company;product" on the command line. Without a semicolon it returns E_FAIL, and for a
// name refused by plainName or longer than 259 characters E_INVALIDARG. The same script file
// serves both installing and removing.
extern "C" TALMO_API HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
    using namespace talmo;
    auto* module = com::detail::g_thisModule;
    if (!module || !pszCmdLine) return E_INVALIDARG;
    const std::u16string modulePath = module->modulePath();
    const std::u16string folder = module->moduleFolder();
    if (modulePath.empty() || folder.empty()) return E_INVALIDARG;
    const std::u16string_view cmd = com::inText(pszCmdLine);
    const std::size_t semi = cmd.find(u';');
    if (semi == std::u16string_view::npos) return E_FAIL;
    // The split is at the first semicolon; a second one lands in the product name, which plainName
    // then refuses.
    const std::u16string_view company = cmd.substr(0, semi), product = cmd.substr(semi + 1);
    if (!plainName(company) || !plainName(product) || company.size() > 259 || product.size() > 259)
        return E_INVALIDARG;
    // The program folder of the installation: bin\ beside the library folder.
    std::u16string appDir = folder.substr(0, folder.size() - 1);
    // The closing backslash was cut off above, so this finds the one before the last folder:
    // "C:\App\lib\" leads to "C:\App\" and then "C:\App\bin\".
    appDir.resize(appDir.rfind(u'\\') + 1);
    appDir += u"bin\\";

    const HRESULT init = CoInitialize(nullptr);
    HRESULT hr;
    {
        // The inner scope releases the registrar before CoUninitialize is called.
        com::ComPtr<IRegistrar> registrar;
        hr = CoCreateInstance(CLSID_Registrar, nullptr, CLSCTX_ALL, IID_IRegistrar,
                              registrar.putVoid());
        if (SUCCEEDED(hr) && !registrar) hr = E_NOINTERFACE;
        if (SUCCEEDED(hr)) {
            // The replacements fill the script's placeholders, so they must all be added before
            // the script is run.
            registrar->AddReplacement(u"module", doubled(modulePath).c_str());
            registrar->AddReplacement(u"company", doubled(company).c_str());
            registrar->AddReplacement(u"product", doubled(product).c_str());
            registrar->AddReplacement(u"folder", doubled(folder).c_str());
            registrar->AddReplacement(u"appdir", doubled(appDir).c_str());
            const std::u16string script = folder + u"PCAppCtrl_DllInstall.rgs";
            hr = bInstall ? registrar->FileRegister(script.c_str())
                          : registrar->FileUnregister(script.c_str());
        }
    }
    // Balanced only when CoInitialize succeeded, which includes S_FALSE for a thread already
    // initialised. A thread with another threading model gets a failure and must not be
    // uninitialised here.
    if (SUCCEEDED(init)) CoUninitialize();
    if (SUCCEEDED(hr) && bInstall) {
        // The firmware image check is on unless a user turned it off.
        const std::u16string misc =
            u"Software\\" + std::u16string(company) + u"\\" + std::u16string(product) + u"\\Misc";
        HKEY key = nullptr;
        // Opens the key or creates it. A failure is not reported: the returned hr remains the
        // registrar's.
        if (RegCreateKeyExW(HKEY_CURRENT_USER, misc.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr) == ERROR_SUCCESS) {
            // Only the value's existence is tested, so a stored 0 survives a repeated
            // installation.
            if (RegQueryValueExW(key, u"CRCFrmImgCheck", nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                const DWORD on = 1;
                RegSetValueExW(key, u"CRCFrmImgCheck", 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&on), sizeof on);
            }
            RegCloseKey(key);
        }
    }
    return hr;
}
