// A gate a test holds a worker at: the worker passes it (from a hook of the code under test, a
// fake file, a fake server) and waits there until the test opens it, so that the test can look
// at the other threads while the worker is known to be held. A worker held on the window thread
// itself (the fault such a test looks for) would keep the test from ever opening the gate: it
// then goes on after a limit of whole seconds and the gate says so, so that the test fails
// instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace talmo::testkit {

class Gate {
  public:
    explicit Gate(std::chrono::seconds limit = std::chrono::seconds(20)) : limit_(limit) {}
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // The worker's side: waits while the gate is shut (and armed), `limit` at most. False when
    // the limit ran out; the gate is then open for good.
    bool pass() {
        std::unique_lock lock(mutex_);
        if (!armed_) return true;
        ++waiting_;
        ++passes_;
        changed_.notify_all();
        const bool opened = changed_.wait_for(lock, limit_, [&] { return !armed_; });
        --waiting_;
        if (!opened) {
            timedOut_ = true;
            armed_ = false;
            changed_.notify_all();
        }
        return opened;
    }
    // Shuts the gate again for the next worker that passes.
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            armed_ = false;
        }
        changed_.notify_all();
    }
    // A worker waits at the gate now, and the gate is still shut: once opened, a worker that a
    // busy machine has not yet woken is no longer held.
    bool held() const {
        std::lock_guard lock(mutex_);
        return armed_ && waiting_ > 0;
    }
    // How many workers came to the gate while it was shut.
    int passes() const {
        std::lock_guard lock(mutex_);
        return passes_;
    }
    // The limit ran out for a worker: nobody opened the gate.
    bool timedOut() const {
        std::lock_guard lock(mutex_);
        return timedOut_;
    }
    // From a thread other than the worker's: waits until a worker is held, `limit` at most.
    bool waitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit_, [&] { return waiting_ > 0; });
    }

  private:
    std::chrono::seconds limit_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = true;
    bool timedOut_ = false;
    int waiting_ = 0;
    int passes_ = 0;
};

}  // namespace talmo::testkit
