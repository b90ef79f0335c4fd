#include "talmo/testkit/command.h"

#include <sys/wait.h>

#include <cstdio>

namespace talmo::testkit {

namespace {

// The exit code of a closed pipe's command: 128 + signal when killed, -1 when none ran.
int exitCodeOf(std::FILE* pipe) {
    const int status = ::pclose(pipe);
    if (status == -1) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

CommandResult runCommand(const std::string& command, const CommandOptions& options) {
    CommandResult result;
    std::string full = "( " + command + "\n)";
    if (options.withStderr)
        full += " 2>&1";
    else if (options.quietStderr)
        full += " 2>/dev/null";
    std::FILE* p = ::popen(full.c_str(), "r");
    if (!p) return result;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        result.out.append(buffer, n);
    result.exitCode = exitCodeOf(p);
    return result;
}

RunningCommand::RunningCommand(const std::string& command, Pipe pipe)
    : pipe_(::popen(("( " + command + "\n)").c_str(), pipe == Pipe::input ? "w" : "r")) {}

RunningCommand::~RunningCommand() {
    wait();
}

bool RunningCommand::write(const std::string& text) {
    return pipe_ && std::fwrite(text.data(), 1, text.size(), pipe_) == text.size() &&
           std::fflush(pipe_) == 0;
}

bool RunningCommand::readLine(std::string& line) {
    line.clear();
    if (!pipe_) return false;
    for (int c; (c = std::fgetc(pipe_)) != EOF;) {
        if (c == '\n') return true;
        line += static_cast<char>(c);
    }
    return !line.empty();
}

int RunningCommand::wait() {
    if (!pipe_) return -1;
    std::FILE* p = pipe_;
    pipe_ = nullptr;
    return exitCodeOf(p);
}

std::string run(const std::string& command, int* exitCode) {
    CommandResult r = runCommand(command);
    if (exitCode) *exitCode = r.exitCode;
    return std::move(r.out);
}

std::string shellQuote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

}  // namespace talmo::testkit
