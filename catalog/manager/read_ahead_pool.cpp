// The read-ahead pool of the add-file routine.
#include "read_ahead_pool.h"

#include <algorithm>
#include <cstdlib>

#include "win/sysinfo.h"

namespace talmo::catalog {

std::size_t ReadAheadPool::defaultThreads() {
    if (const char* given = std::getenv("TALMO_TAG_READERS")) {
        char* end = nullptr;
        const long n = std::strtol(given, &end, 10);
        if (end != given && *end == 0 && n >= 1) return static_cast<std::size_t>(std::min(n, 64L));
    }
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return std::clamp<std::size_t>(info.dwNumberOfProcessors, 1, 16);
}

ReadAheadPool::ReadAheadPool(std::size_t jobs, std::size_t threads, std::size_t window, Work work)
    : jobs_(jobs),
      window_(std::max<std::size_t>(window, 1)),
      work_(std::move(work)),
      finished_(jobs, 0) {
    threads = std::min(threads, jobs);
    if (threads < 2) return;
    slots_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        slots_.push_back(Slot{this, i});
    for (std::size_t i = 0; i < threads; ++i) {
        auto worker = std::make_unique<PCWorkerThread>();
        if (worker->create(&ReadAheadPool::serve, &slots_[workers_.size()], FALSE) != PCWT_OK)
            break;
        workers_.push_back(std::move(worker));
    }
}

ReadAheadPool::~ReadAheadPool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wanted_.notify_all();
    for (auto& worker : workers_)
        worker->wait(INFINITE);
}

void ReadAheadPool::serve(void* slot) {
    auto* s = static_cast<Slot*>(slot);
    s->pool->serve(s->number);
}

void ReadAheadPool::serve(std::size_t slot) {
    for (;;) {
        std::size_t job = 0;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            wanted_.wait(lock, [&] { return stop_ || next_ >= jobs_ || next_ < taken_ + window_; });
            --idle_;
            if (stop_ || next_ >= jobs_) return;
            job = next_++;
        }
        work_(job, slot);
        bool awaited = false;
        {
            std::lock_guard lock(mutex_);
            finished_[job] = 1;
            awaited = job == awaited_;
        }
        // Only the job the consumer waits for wakes it: on a busy machine every needless
        // wake-up costs it a wait for a processor.
        if (awaited) done_.notify_one();
    }
}

void ReadAheadPool::take(std::size_t job) {
    if (job >= jobs_) return;
    if (workers_.empty()) {
        work_(job, 0);
        return;
    }
    await(job, nullptr);
}

bool ReadAheadPool::takeWithin(std::size_t job, std::chrono::milliseconds limit) {
    if (job >= jobs_) return true;
    if (workers_.empty()) return false;
    return await(job, &limit);
}

bool ReadAheadPool::await(std::size_t job, const std::chrono::milliseconds* limit) {
    std::unique_lock lock(mutex_);
    taken_ = job;
    awaited_ = job;
    // Threads waiting for the window are woken once it has room for half of it (or when the job
    // waited for is not claimed yet): one wake-up per job would cost the consumer a system call
    // per file and each thread a wait for a processor per file on a busy machine.
    const std::size_t room = taken_ + window_ - std::min(next_, taken_ + window_);
    const bool wake = idle_ > 0 && (job >= next_ || room >= (window_ + 1) / 2);
    lock.unlock();
    if (wake) wanted_.notify_all();
    lock.lock();
    const auto done = [&] { return finished_[job] != 0; };
    bool finished = true;
    if (limit)
        finished = done_.wait_for(lock, *limit, done);
    else
        done_.wait(lock, done);
    awaited_ = kNone;
    return finished;
}

}  // namespace talmo::catalog
