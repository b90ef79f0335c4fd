// Helpers shared by the file-layer tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "talmo/testkit/command.h"

namespace fstest {

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TempTree {
  public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(std::string_view rel) const;
    void file(std::string_view rel, std::string_view content = {}) const;
    void dir(std::string_view rel) const;
    std::string read(std::string_view rel) const;

  private:
    std::string root_;
};

using talmo::testkit::run;

// Drives for this test process only (the machine's own volumes left out), read at once.
void useDrives(const std::string& list);

// Another process of the tests: a program of the build's bin/ folder, its output read line by
// line. Killed (if still running) when it goes.
class Peer {
  public:
    // `program`: a program of the build's bin/, or an absolute path.
    Peer(const std::string& program, const std::vector<std::string>& args);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The next line of its output (without the line end), or "" when none came in time.
    std::string readLine(int timeoutMs = 10000);
    void kill(int signal);
    // Its exit status (as waitpid reports it), waiting for it to end.
    int wait();
    int pid() const { return pid_; }

  private:
    int pid_ = -1;
    int out_ = -1;
    std::string buffered_;
    bool reaped_ = false;
    int status_ = 0;
};

std::u16string u(std::string_view utf8);
std::string n(std::u16string_view utf16);

}  // namespace fstest
