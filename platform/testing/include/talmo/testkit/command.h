// Runs outside programs for tests: the peers that judge our output (sqlite3, ffprobe, mutagen,
// isoinfo, ...) and the scripts that make fixtures.
#pragma once

#include <cstdio>
#include <string>

namespace talmo::testkit {

struct CommandResult {
    std::string out;    // standard output (and standard error when asked for)
    int exitCode = -1;  // the exit code; 128 + signal when killed; -1 when it could not start
    bool ok() const { return exitCode == 0; }
};

struct CommandOptions {
    bool withStderr = false;   // standard error joins the output instead of the test's own
    bool quietStderr = false;  // standard error is thrown away
};

// Runs `command` through /bin/sh and collects its output. A list joined by && or ; is one
// command: all of its output is collected.
CommandResult runCommand(const std::string& command, const CommandOptions& options = {});

// The output alone; the exit code in `exitCode` when given.
std::string run(const std::string& command, int* exitCode = nullptr);

// `text` as one word of a shell command line.
std::string shellQuote(const std::string& text);

// A command running beside the test through /bin/sh, the test feeding its input or reading its
// output as it goes (a peer holding a file or a lock while the test acts).
class RunningCommand {
  public:
    enum class Pipe { input, output };
    RunningCommand(const std::string& command, Pipe pipe);
    // Closes the pipe and waits for the command to end.
    ~RunningCommand();
    RunningCommand(const RunningCommand&) = delete;
    RunningCommand& operator=(const RunningCommand&) = delete;

    bool started() const { return pipe_ != nullptr; }
    // Sends `text` to the command's input at once; false when it could not.
    bool write(const std::string& text);
    // The next line of the command's output without its line end; false at its end.
    bool readLine(std::string& line);
    // Closes the pipe and waits: the exit code as CommandResult gives it.
    int wait();

  private:
    std::FILE* pipe_ = nullptr;
};

}  // namespace talmo::testkit
