// Work that must not hold the agent's messages (a fetch from the update server) runs on a worker
// thread while the agent goes on answering them.
#pragma once

#include <atomic>
#include <functional>

namespace agent {

// Runs `work` on a worker thread and returns once it has ended; meanwhile this thread answers its
// messages in an event loop, which costs no processor time of its own. When the application ends
// meanwhile, `stopping` turns true: the work should give up soon, since it is waited for.
void RunBesideMessages(const std::function<void(const std::atomic<bool>& stopping)>& work);

}  // namespace agent
