// The 18 tracks of ripping_bench's 74-minute image ripped to WMA at 128 kbit/s as the host drives
// DiscGrabber: the control created through COM, its owner set, SetOption, then for each track
// StartCDRip through IDispatch and the owner's messages pumped until EndCDRipState arrives. Each
// track is paired with `cd-paranoia -d disc.cue -r N - | ffmpeg -f s16le -ar 44100 -ac 2 -i -
// -c:a wmav2 -b:a 128k N.wma`, run right after it, so that a change of load touches both alike.
//   ripping_wma_bench [SCRATCH]   (run ripping_bench first: it makes SCRATCH/disc.cue)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "disc_grabber.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/thread.h"
#include "win/window.h"

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talmo::com::ComPtr;

namespace {

// The host's event sink: notes the outcome of each track's end.
class EndSink final : public IDispatch {
  public:
    HRESULT QueryInterface(REFIID riid, void** out) override {
        // The one pointer answers for all three interfaces, since the events arrive through
        // IDispatch::Invoke. An interface not listed gets a null pointer and E_NOINTERFACE.
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch) ||
            IsEqualGUID(riid, DIID__ICDRipingEvents)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are fixed because the sink lives on main's stack: no Release may delete it, and
    // the connection must end before main returns.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        // DISPPARAMS holds arguments last first, so rgvarg[0] is the event's last argument. Other
        // events are accepted and ignored.
        if (id == DISPID_EndCDRipState) outcome = p->rgvarg[0].lVal;
        return S_OK;
    }
    // A negative value means the track has not ended yet, 0 a good end; main prints a positive one
    // as a failure.
    LONG outcome = -1;
};

VARIANT i4(LONG v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}

// The returned VARIANT owns a newly allocated BSTR; passing it to invoke hands over that
// ownership.
VARIANT text(const std::u16string& s) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BSTR;
    x.bstrVal = SysAllocString(s.c_str());
    return x;
}

// IDispatch::Invoke by DISPID with the arguments in their written order.
HRESULT invoke(IDispatch* control, DISPID id, WORD flags, std::vector<VARIANT> args,
               VARIANT* result = nullptr) {
    // The written order {0, 128, save} is sent as {save, 128, 0}. The copy is shallow, so both
    // vectors hold the same BSTR pointers.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    // A property put has to name its new value with DISPID_PROPERTYPUT. The variable is declared
    // outside the branch because params keeps its address until the call is over.
    DISPID put = DISPID_PROPERTYPUT;
    if (flags == DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &put;
        params.cNamedArgs = 1;
    }
    const HRESULT hr =
        control->Invoke(id, IID_NULL, 0x400, flags, &params, result, nullptr, nullptr);
    // Only args is cleared, and only after the call: clearing reversed as well would free each
    // string twice. The result is left for the caller to clear.
    for (VARIANT& v : args)
        VariantClear(&v);
    return hr;
}

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    const sfs::path dir = argc > 1 ? argv[1] : "/tmp/ripping-bench";
    const sfs::path cue = dir / "disc.cue";
    if (!sfs::exists(cue)) {
        std::fprintf(stderr, "run ripping_bench first (%s)\n", cue.c_str());
        return 2;
    }
    // The variable is set before the store is reopened, so that the cache value and the control's
    // registration below go to the bench's own store.
    setenv("TALMO_REGISTRY", (dir / "registry-wma.db").c_str(), 1);
    talmo::registry::reopenStore();
    sfs::remove_all(dir / "ours");
    sfs::remove_all(dir / "theirs");
    sfs::create_directories(dir / "theirs");
    sfs::create_directories(dir / "cache");
    const std::u16string cache = talmo::fs::toWindows((dir / "cache").string()).value_or(u"");
    // The size is in bytes and includes the terminator: a path of 10 UTF-16 units gives (10 + 1) *
    // 2 = 22.
    RegSetKeyValueW(HKEY_CURRENT_USER,
                    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                    u"cache", REG_SZ, cache.c_str(), static_cast<DWORD>((cache.size() + 1) * 2));
    setenv("TALMO_DRIVES", ("D=" + cue.string() + ":cdrom").c_str(), 1);
    talmo::fs::refreshDrives();

    CoInitialize(nullptr);
    HMODULE module = LoadLibraryW(u"DiscGrabber");
    auto reg = module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"))
                      : nullptr;
    ComPtr<IDispatch> control;
    // The tests run in this order: registering comes before CoCreateInstance, which looks the
    // class up by its CLSID.
    if (!reg || reg() != S_OK ||
        CoCreateInstance(CLSID_CDRiping, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                         reinterpret_cast<void**>(control.put())) != S_OK) {
        std::fprintf(stderr, "DiscGrabber cannot be created\n");
        return 1;
    }
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    EndSink sink;
    DWORD cookie = 0;
    control->QueryInterface(IID_PPV_ARGS(container.put()));
    container->FindConnectionPoint(DIID__ICDRipingEvents, point.put());
    point->Advise(&sink, &cookie);
    HWND owner =
        CreateWindowExW(0, u"STATIC", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    // The handle travels as a VT_I4, so only its low 32 bits are passed.
    invoke(control.get(), 1, DISPATCH_PROPERTYPUT,
           {i4(static_cast<LONG>(reinterpret_cast<LONG_PTR>(owner)))});
    const std::u16string save = talmo::fs::toWindows(dir.string()).value_or(u"") + u"\\ours";

    double ours = 0, theirs = 0;
    for (int track = 1; track <= 18; ++track) {
        auto t0 = Clock::now();
        // The clock is already running, so setting the option counts towards our time on every
        // track.
        invoke(control.get(), 4, DISPATCH_METHOD, {i4(0), i4(128), text(save)});
        VARIANT path;
        VariantInit(&path);
        // Reset before the start call, so that an end reported while that call is still running is
        // not overwritten.
        sink.outcome = -1;
        invoke(control.get(), 8, DISPATCH_METHOD,
               {i4(0), i4(track), text(u"t"), text(u""), text(u""), text(u""), text(u""), text(u""),
                text(u"")},
               &path);
        // The start is judged by the returned path, not the HRESULT: a result left VT_EMPTY or an
        // empty string counts as not started.
        const bool started = path.vt == VT_BSTR && SysStringLen(path.bstrVal) > 0;
        VariantClear(&path);
        if (!started) {
            std::fprintf(stderr, "track %d did not start\n", track);
            return 1;
        }
        MSG msg;
        while (sink.outcome < 0) {
            // With no handles to wait for, this returns on new input or after 20 ms, so outcome is
            // looked at again even if no message comes. The inner loop then empties the queue
            // before the next wait.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&msg);
        }
        ours += seconds(t0);
        // A track that ended badly is reported, but its time stays in the sum and the run goes on.
        if (sink.outcome != 0) std::fprintf(stderr, "track %d ended %d\n", track, static_cast<int>(sink.outcome));

        t0 = Clock::now();
        const std::string cmd = "cd-paranoia -q -d '" + cue.string() + "' -r " +
                                std::to_string(track) +
                                " - 2>/dev/null | ffmpeg -v error -y -f "
                                "s16le -ar 44100 -ac 2 -i - -c:a wmav2 -b:a 128k '" +
                                (dir / "theirs" / (std::to_string(track) + ".wma")).string() + "'";
        // The shell returns the status of the pipeline's last command, here ffmpeg.
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        theirs += seconds(t0);
    }
    // The sink is disconnected while it still exists, and the pointers are released by hand
    // because their destructors would otherwise run after CoUninitialize.
    point->Unadvise(cookie);
    point.reset();
    container.reset();
    control.reset();
    DestroyWindow(owner);
    CoUninitialize();

    // A CD plays 75 sectors a second, so 333000 sectors are 4440 s, or 74 minutes; a total of 100
    // s would print as 44.4x.
    const double audio = 333000 / 75.0;
    std::printf(
        "74 minutes to WMA 128k through the control: ours %.1f s (%.1fx real time), "
        "cd-paranoia | ffmpeg %.1f s (%.1fx real time), ratio %.2f (target <= 1.1)\n",
        ours, audio / ours, theirs, audio / theirs, ours / theirs);
    // The target is only printed: a ratio above 1.1 does not change the exit status.
    return 0;
}
