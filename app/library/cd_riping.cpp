/*
 * Drives a CD ripping control through late-bound COM calls. Create makes the control and connects
 * a sink that turns its events into calls of the two handlers; the other methods then each make
 * one dispatch call on it, and Destroy ends the connection. A failing result becomes a ComError,
 * except in Create, which reports by its return value.
 */
#include "cd_riping.h"

#include "disc_grabber.h"

using talmo::com::ComPtr;
using talmo::com::DispatchArgs;
using talmo::com::DispatchSink;
using talmo::com::Variant;

BOOL CCDRiping::Create(const CLSID& clsid, EventHandler onProgress, EventHandler onEnded) {
    // Drops an earlier control first, so a repeated Create never leaves two connected, and a
    // failed one leaves none.
    Destroy();
    ComPtr<IDispatch> control;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                control.putVoid())) ||
        !control)
        return FALSE;
    ComPtr<DispatchSink> sink = DispatchSink::create(DIID__ICDRipingEvents);
    // Wraps a handler for the sink: an event with fewer than three arguments is rejected before
    // any is read, and an empty handler is accepted and ignored.
    auto bind = [](EventHandler handler) {
        return [handler = std::move(handler)](DispatchArgs& args) -> HRESULT {
            if (args.count() < 3) return DISP_E_BADPARAMCOUNT;
            if (handler)
                handler(static_cast<int>(args.toLong(0)), static_cast<int>(args.toLong(1)),
                        static_cast<int>(args.toLong(2)));
            return S_OK;
        };
    };
    sink->on(DISPID_StateCDRipProgress, bind(std::move(onProgress)));
    sink->on(DISPID_EndCDRipState, bind(std::move(onEnded)));
    // A control without events still rips; the window then only misses its progress.
    if (SUCCEEDED(sink->advise(control.get()))) m_pSink = sink;
    m_pDispatch = control;
    return TRUE;
}

// Events are cut off before the control is released. Null checks and cleared pointers let this run
// twice, as after an explicit call followed by the destructor.
void CCDRiping::Destroy() {
    if (m_pSink) m_pSink->unadvise();
    m_pSink = nullptr;
    m_pDispatch = nullptr;
}

namespace {

void check(HRESULT hr) {
    if (FAILED(hr)) talmo::com::throwComError(hr);
}

}  // namespace

void CCDRiping::SethWndOwner(LONG hWnd) {
    check(talmo::com::putProperty(m_pDispatch.get(), 1, hWnd));
}

void CCDRiping::SetBitrate(LONG bitrate) {
    check(talmo::com::callMethod(m_pDispatch.get(), 5, nullptr, bitrate));
}

void CCDRiping::SetSavePath(const std::u16string& folder) {
    check(talmo::com::callMethod(m_pDispatch.get(), 6, nullptr, folder));
}

void CCDRiping::StopCDRipping() {
    check(talmo::com::callMethod(m_pDispatch.get(), 7, nullptr));
}

std::u16string CCDRiping::StartCDRip(LONG cdrom, LONG track, const std::u16string& title,
                                     const std::u16string& album, const std::u16string& artist,
                                     const std::u16string& genre, const std::u16string& year,
                                     const std::u16string& comment,
                                     const std::u16string& tagFileId) {
    const Variant args[] = {Variant(cdrom), Variant(track),   Variant(title),
                            Variant(album), Variant(artist),  Variant(genre),
                            Variant(year),  Variant(comment), Variant(tagFileId)};
    Variant result;
    // Identifier 8 is invoked as a property get although it takes nine arguments, passed in the
    // order of the parameters.
    check(talmo::com::invoke(m_pDispatch.get(), 8, DISPATCH_PROPERTYGET, &result, args));
    // A control that returns no value gives an empty string instead of a conversion of VT_EMPTY or
    // VT_NULL.
    return result.vt == VT_EMPTY || result.vt == VT_NULL ? std::u16string() : result.toString();
}
