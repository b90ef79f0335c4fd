// A ripping control for the library window's tests, made by CoCreateInstance of the control's
// class while a FakeDiscGrabberRegistration lives: it records every dispatch call in order and
// fires the two events when the test says, which the real control cannot do on cue (a stop in the
// middle of a track, one failing track).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "disc_grabber.h"
#include "win/comserver.h"
#include "win/utf.h"

namespace libtest {

class FakeDiscGrabber : public talmo::com::ObjectRoot<FakeDiscGrabber>,
                        public talmo::com::CoClass<FakeDiscGrabber, CLSID_CDRiping>,
                        public talmo::com::DispatchImpl<ICDRiping>,
                        public talmo::com::ConnectionPointContainerImpl {
  public:
    using Interfaces = talmo::com::Interfaces<ICDRiping, talmo::com::As<IDispatch, ICDRiping>,
                                              IConnectionPointContainer>;
    static constexpr const char16_t* progId = u"DiscGrabber.CDRiping.1";
    static constexpr std::u16string_view registryScript = u"";

    talmo::com::ConnectionPoint events{*this, DIID__ICDRipingEvents};

    // The control made last (null before the first).
    static FakeDiscGrabber*& Last() {
        static FakeDiscGrabber* last = nullptr;
        return last;
    }
    HRESULT FinalConstruct() {
        Last() = this;
        return S_OK;
    }
    void FinalRelease() {
        if (Last() == this) Last() = nullptr;
    }

    // "hWndOwner", "SetBitrate 128", "SetSavePath C:\x", "StopCDRipping",
    // "StartCDRip 0 2 title|album|artist|genre|year|comment|tag".
    std::vector<std::string> calls;
    // The path StartCDRip answers for a track; by default "<save path>\Track NN.wma".
    std::function<std::u16string(int track)> answer;
    int running = -1;  // the track started last and not ended, -1 for none
    int drive = -1;

    HRESULT put_hWndOwner(LONG) override { return note("hWndOwner"); }
    HRESULT SetDRM(LONG) override { return note("SetDRM"); }
    HRESULT SetOption(LONG, LONG, BSTR) override { return note("SetOption"); }
    HRESULT SetBitrate(LONG rate) override { return note("SetBitrate " + std::to_string(rate)); }
    HRESULT SetSavePath(BSTR path) override {
        save = talmo::com::inText(path);
        return note("SetSavePath " + talmo::toUtf8(save));
    }
    // Like the real control: the running track is reported with progress 0, then cancelled.
    HRESULT StopCDRipping() override {
        note("StopCDRipping");
        if (running != -1) {
            const int track = running;
            running = -1;
            Fire(DISPID_StateCDRipProgress, drive, track, 0);
            Fire(DISPID_EndCDRipState, drive, track, 2);
        }
        return S_OK;
    }
    HRESULT StartCDRip(LONG cdrom, LONG track, BSTR title, BSTR album, BSTR artist, BSTR genre,
                       BSTR year, BSTR comment, BSTR tag, BSTR* out) override {
        auto t = [](BSTR b) { return talmo::toUtf8(talmo::com::inText(b)); };
        note("StartCDRip " + std::to_string(cdrom) + " " + std::to_string(track) + " " + t(title) +
             "|" + t(album) + "|" + t(artist) + "|" + t(genre) + "|" + t(year) + "|" + t(comment) +
             "|" + t(tag));
        std::u16string path;
        if (answer) {
            path = answer(track);
        } else {
            char name[32];
            std::snprintf(name, sizeof name, "\\Track %02d.wma", static_cast<int>(track));
            path = save + talmo::toUtf16(name);
        }
        if (!path.empty()) {
            running = track;
            drive = cdrom;
        }
        *out = SysAllocString(path.c_str());
        return S_OK;
    }

    // Fires an event as the control would from its window: (drive, track, percent or status).
    void Fire(DISPID id, int cdrom, int track, int value) {
        events.fire(id, static_cast<LONG>(cdrom), static_cast<LONG>(track),
                    static_cast<LONG>(value));
    }
    // The running track's end: progress 100 then status 0, or progress 0 then status 1 / 2.
    void End(int status) {
        const int track = running;
        running = -1;
        Fire(DISPID_StateCDRipProgress, drive, track, status == 0 ? 100 : 0);
        Fire(DISPID_EndCDRipState, drive, track, status);
    }

  private:
    HRESULT note(std::string call) {
        calls.push_back(std::move(call));
        return S_OK;
    }
    std::u16string save;
};

// Makes CoCreateInstance of the control's class answer the fake; undone by the destructor.
class FakeDiscGrabberRegistration {
  public:
    FakeDiscGrabberRegistration() {
        talmo::com::ComPtr<IClassFactory> factory;
        talmo::com::ClassFactory<FakeDiscGrabber>::create(IID_IClassFactory, factory.putVoid());
        CoRegisterClassObject(CLSID_CDRiping, factory.get(), CLSCTX_INPROC_SERVER,
                              REGCLS_MULTIPLEUSE, &cookie_);
    }
    ~FakeDiscGrabberRegistration() { CoRevokeClassObject(cookie_); }
    FakeDiscGrabberRegistration(const FakeDiscGrabberRegistration&) = delete;
    FakeDiscGrabberRegistration& operator=(const FakeDiscGrabberRegistration&) = delete;

  private:
    DWORD cookie_ = 0;
};

}  // namespace libtest
