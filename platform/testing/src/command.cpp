#include "talmo/testkit/command.h"

#include <sys/wait.h>

#include <cstdio>

namespace talmo::testkit {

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
    const int status = ::pclose(p);
    if (status == -1)
        result.exitCode = -1;
    else if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitCode = 128 + WTERMSIG(status);
    return result;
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
