/*
 * Runs shell commands and handles files for the tests. peer and scratch are built on run, which
 * goes through popen, and they quote their paths so that the shell sees one word. Both take their
 * base folder from environment variables that must be set beforehand.
 */
#include "zip_test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "win/path.h"

namespace talmo::ziptest {

std::string run(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    // The pipe is read to its end first, so a command with much output can't block while pclose
    // waits for it. A command ended by a signal has no exit status and gives -1.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string quote(const std::string& text) {
    // it's becomes 'it'\''s': close, escaped quote, reopen.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string peer(const std::string& arguments) {
    int status = 0;
    std::string out = run("/usr/bin/python3 " +
                              quote(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                                    "/platform/zip/tests/zip_peer.py") +
                              " " + arguments,
                          &status);
    EXPECT_EQ(status, 0) << arguments;
    return out;
}

std::string scratch(const std::string& name) {
    const std::string folder =
        std::string(std::getenv("TALMO_BUILD_DIR")) + "/testhome/ziptests/" + name;
    // rm can't empty a folder without write permission, so that is given back first; the semicolon
    // lets a first run, with no folder yet, go on.
    run("chmod -R u+w " + quote(folder) + " 2>/dev/null; rm -rf " + quote(folder) +
        " && mkdir -p " + quote(folder));
    return folder;
}

std::u16string windows(const std::string& nativePath) {
    return fs::toWindows(nativePath).value_or(u"");
}

std::string readText(const std::string& nativePath) {
    std::ifstream in(nativePath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const std::string& nativePath, const std::string& text) {
    std::ofstream(nativePath, std::ios::binary) << text;
}

}  // namespace talmo::ziptest
