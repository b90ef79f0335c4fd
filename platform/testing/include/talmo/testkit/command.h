// Runs outside programs for tests: the peers that judge our output (sqlite3, ffprobe, mutagen,
// isoinfo, ...) and the scripts that make fixtures.
#pragma once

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

}  // namespace talmo::testkit
