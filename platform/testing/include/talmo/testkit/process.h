// Runs part of a test as another user, to see what an unprivileged user meets when the tests
// themselves run as root (permissions that root would pass through).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace talmo::testkit {

// Runs `body` in a child process whose user and group are "nobody" (65534); answers the
// child's answer (0..255), or -1 when the child could not be made or could not change user.
int runAsUnprivileged(const std::function<int()>& body);

// The whole of /proc/<pid>/<name>; false when the process is not there or ended while its file
// was read (the read then fails with ESRCH, which a stream iterator would throw).
bool readProcessFile(pid_t pid, const char* name, std::string& text);

}  // namespace talmo::testkit
