// The events of a portable device manager as the device tests see them: status records (with
// the thread that fired each), transfer ends, crawl reports, in order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "contract/portable_device_mgr.h"
#include "win/comutil.h"

namespace devtest {

using talmo::com::ComPtr;

// The texts are copies cut by BSTR length, so a record stays valid after the event that brought
// it.
struct Status {
    LONG operation;
    UINT kind, current, total, status;
    INT index;
    std::u16string source, destination;
    // The thread the handler ran on, which lets a test tell events of a device thread from its
    // own.
    std::thread::id thread;
};

// Every event of a manager, in order; waits for transfers to end.
class Recorder {
  public:
    // The handlers are in place before advise, so the first event already finds them. They capture
    // this, which ties them to the recorder's lifetime.
    explicit Recorder(IPortableDeviceMgr6* m)
        : sink_(talmo::com::DispatchSink::create(DIID__IPortableDeviceMgr6Events)) {
        sink_->on(DISPID_operationProgressStatus, [this](talmo::com::DispatchArgs& a) {
            const auto* r = talmo::devices::operationStatusOf(a[1]);
            // Without a record in argument 1 the event leaves no trace, neither in records_ nor in
            // log_.
            if (!r) return S_OK;
            Status s{a.toLong(0),
                     r->kind,
                     r->current,
                     r->total,
                     r->status,
                     r->recordIndex,
                     std::u16string(r->source, SysStringLen(r->source)),
                     std::u16string(r->destination, SysStringLen(r->destination)),
                     std::this_thread::get_id()};
            // The hook is copied under the lock and called after its release: mutex_ is not
            // recursive, so a hook that reads the recorder, or makes the manager fire another
            // event on this thread, would otherwise block on itself.
            std::function<void(const Status&)> hook;
            {
                std::lock_guard lock(mutex_);
                records_.push_back(s);
                log_.push_back(u"status");
                hook = hook_;
            }
            if (hook) hook(s);
            return S_OK;
        });
        sink_->on(DISPID_transferFileDone, [this](talmo::com::DispatchArgs&) {
            std::lock_guard lock(mutex_);
            ++done_;
            log_.push_back(u"done");
            changed_.notify_all();
            return S_OK;
        });
        sink_->on(DISPID_portableCrawlStatus, [this](talmo::com::DispatchArgs& a) {
            std::lock_guard lock(mutex_);
            // Crawl reports stay out of log_, which orders status records against transfer ends.
            crawl_.push_back({a.toLong(0), a.toString(1), a.toLong(2)});
            return S_OK;
        });
        sink_->on(DISPID_portableCrawlDone, [this](talmo::com::DispatchArgs&) {
            std::lock_guard lock(mutex_);
            ++crawlDone_;
            return S_OK;
        });
        EXPECT_EQ(sink_->advise(m), S_OK);
    }
    // The members are destroyed after this body, mutex_ before sink_, so the handlers must be cut
    // off first.
    ~Recorder() { sink_->unadvise(); }

    // Counts transfer ends since construction, not since the last call: a second transfer is
    // awaited with 2. Gives false after 60 seconds.
    bool waitDone(int count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return done_ >= count; });
    }
    std::vector<Status> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // The records so far, handed over (the next call sees only later ones).
    std::vector<Status> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(records_, {});
    }
    std::vector<std::u16string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // Replaces the earlier hook. It runs on the firing thread, after its record has been stored.
    void onRecord(std::function<void(const Status&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    struct Crawl {
        LONG phase;
        std::u16string text;
        LONG percent;
    };
    std::vector<Crawl> crawl() {
        std::lock_guard lock(mutex_);
        return crawl_;
    }
    int crawlDone() {
        std::lock_guard lock(mutex_);
        return crawlDone_;
    }
    int done() {
        std::lock_guard lock(mutex_);
        return done_;
    }

  private:
    ComPtr<talmo::com::DispatchSink> sink_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Status> records_;
    std::vector<std::u16string> log_;
    std::vector<Crawl> crawl_;
    int crawlDone_ = 0;
    int done_ = 0;
    std::function<void(const Status&)> hook_;
};

}  // namespace devtest
