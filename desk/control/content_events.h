// Listening to the content manager: one operation per event of _IPCContentMgrEvents6_CE001, and
// the sink that the owner advises on the content manager and deletes again.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
// owner's operations on the firing thread. Destroying the sink waits for calls still running on
// other threads, so an owner that destroys its sink first is never called after.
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

    // Lets event calls reach the owner until closed; close waits for the calls in flight on
    // other threads.
    class CallGate {
      public:
        explicit CallGate(IContentMgrEventCallback* owner) : owner_(owner) {}
        IContentMgrEventCallback* enter();
        void leave();
        void close();

      private:
        std::mutex mutex_;
        std::condition_variable idle_;
        IContentMgrEventCallback* owner_;
        std::vector<std::thread::id> inFlight_;
    };

  private:
    std::shared_ptr<CallGate> gate_;
    com::ComPtr<com::DispatchSink> sink_;
    com::ComPtr<IUnknown> source_;
    DWORD cookie_ = 0;
};

}  // namespace talmo::desk
