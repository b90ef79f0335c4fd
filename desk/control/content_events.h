// Listening to the content manager: one operation per event of _IPCContentMgrEvents6_CE001, and
// the sink that the owner advises on the content manager and deletes again.
#pragma once

#include "win/com.h"
#include "win/comutil.h"

namespace talmo::desk {

class IContentMgrEventCallback {
  public:
    virtual void localDiskCrawlStatus(LONG phase, BSTR path, LONG percentComplete) = 0;
    virtual void localDiskCrawlDone() = 0;
    virtual void portableDiskCrawlStatus(LONG phase, BSTR path, LONG percentComplete) = 0;
    virtual void portableDiskCrawlDone() = 0;
    virtual void contentChanged(LONG hint, LONG subhint, BSTR eventData) = 0;
    virtual void interProcessSongIDs(LONG hint, LONG subhint, BSTR songIDs) = 0;
    virtual void operationProgressStatus(LONG wParam, LONGLONG lParam) = 0;
    virtual void mtpCommandStatus(LONG errorCode) = 0;
    virtual void portableDeleteStatus(BSTR filename, LONG deletePercentage) = 0;
    virtual void transferFileDone() = 0;

  protected:
    ~IContentMgrEventCallback() = default;
};

// Advised on one content manager for its owner's lifetime of that manager; events run the
// owner's operations on the firing thread.
class ContentMgrEventSink {
  public:
    explicit ContentMgrEventSink(IContentMgrEventCallback& owner);
    ~ContentMgrEventSink();
    ContentMgrEventSink(const ContentMgrEventSink&) = delete;
    ContentMgrEventSink& operator=(const ContentMgrEventSink&) = delete;

    // Through the manager's connection point for the events; the failure as given.
    HRESULT advise(IUnknown* contentManager);
    void unadvise();
    bool advised() const { return source_ != nullptr; }

  private:
    IContentMgrEventCallback& owner_;
    com::ComPtr<com::DispatchSink> sink_;
    com::ComPtr<IUnknown> source_;
    DWORD cookie_ = 0;
};

}  // namespace talmo::desk
