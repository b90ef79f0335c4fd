#include "beside_messages.h"

#include <QEventLoop>
#include <QMetaObject>

#include "win/handle.h"
#include "win/thread.h"

namespace agent {

void RunBesideMessages(const std::function<void(const std::atomic<bool>& stopping)>& work) {
    struct Job {
        explicit Job(const std::function<void(const std::atomic<bool>&)>& w) : work(w) {}
        const std::function<void(const std::atomic<bool>&)>& work;
        std::atomic<bool> stopping{false};
        std::atomic<bool> ended{false};
        QEventLoop loop;
    } job(work);
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* j = static_cast<Job*>(p);
            j->work(j->stopping);
            j->ended = true;
            QMetaObject::invokeMethod(&j->loop, &QEventLoop::quit, Qt::QueuedConnection);
            return 0;
        },
        &job, 0, nullptr);
    if (!thread) {
        work(job.stopping);
        return;
    }
    // The loop ends with the worker, or at once when the application ends (every nested loop is
    // left then): the worker is told to stop and waited for before the job it uses goes away.
    job.loop.exec();
    if (!job.ended) job.stopping = true;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

}  // namespace agent
