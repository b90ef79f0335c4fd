#include "content_events.h"

#include "content_manager_api.h"

namespace talmo::desk {

namespace {

// A text argument as the event carried it: null stays null.
com::Bstr text(com::DispatchArgs& a, UINT i) {
    const VARIANT& v = a[i];
    if (v.vt == VT_BSTR) return com::Bstr(v.bstrVal);
    return com::Bstr(a.toString(i));
}

}  // namespace

ContentMgrEventSink::ContentMgrEventSink(IContentMgrEventCallback& owner) : owner_(owner) {
    sink_ = com::DispatchSink::create(DIID__IPCContentMgrEvents6_CE001);
    IContentMgrEventCallback* o = &owner_;
    sink_->on(DISPID_localDiskCrawlStatus, [o](com::DispatchArgs& a) {
        o->localDiskCrawlStatus(a.toLong(0), text(a, 1), a.toLong(2));
        return S_OK;
    });
    sink_->on(DISPID_localDiskCrawlDone, [o](com::DispatchArgs&) {
        o->localDiskCrawlDone();
        return S_OK;
    });
    sink_->on(DISPID_portableDiskCrawlStatus, [o](com::DispatchArgs& a) {
        o->portableDiskCrawlStatus(a.toLong(0), text(a, 1), a.toLong(2));
        return S_OK;
    });
    sink_->on(DISPID_portableDiskCrawlDone, [o](com::DispatchArgs&) {
        o->portableDiskCrawlDone();
        return S_OK;
    });
    sink_->on(DISPID_contentChanged, [o](com::DispatchArgs& a) {
        o->contentChanged(a.toLong(0), a.toLong(1), text(a, 2));
        return S_OK;
    });
    sink_->on(DISPID_interProcessSongIDs, [o](com::DispatchArgs& a) {
        o->interProcessSongIDs(a.toLong(0), a.toLong(1), text(a, 2));
        return S_OK;
    });
    sink_->on(DISPID_cmOperationProgressStatus, [o](com::DispatchArgs& a) {
        o->operationProgressStatus(a.toLong(0), a.value(1).toInt64());
        return S_OK;
    });
    sink_->on(DISPID_cmMtpCommandStatus, [o](com::DispatchArgs& a) {
        o->mtpCommandStatus(a.toLong(0));
        return S_OK;
    });
    sink_->on(DISPID_cmPortableDeleteStatus, [o](com::DispatchArgs& a) {
        o->portableDeleteStatus(text(a, 0), a.toLong(1));
        return S_OK;
    });
    sink_->on(DISPID_cmTransferFileDone, [o](com::DispatchArgs&) {
        o->transferFileDone();
        return S_OK;
    });
}

ContentMgrEventSink::~ContentMgrEventSink() {
    unadvise();
}

HRESULT ContentMgrEventSink::advise(IUnknown* contentManager) {
    unadvise();
    if (!contentManager || !sink_) return E_POINTER;
    const HRESULT hr =
        com::adviseSink(contentManager, sink_.get(), DIID__IPCContentMgrEvents6_CE001, &cookie_);
    if (SUCCEEDED(hr)) source_ = contentManager;
    return hr;
}

void ContentMgrEventSink::unadvise() {
    if (!source_) return;
    com::unadviseSink(source_.get(), DIID__IPCContentMgrEvents6_CE001, cookie_);
    source_ = nullptr;
    cookie_ = 0;
}

}  // namespace talmo::desk
