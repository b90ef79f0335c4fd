/*
 * Gives the shell tests their surroundings: temporary folders, a registry store of their own,
 * drive mappings, string resources and shell commands. Much of it works by setting an environment
 * variable and then telling the library to read it again, so the effect covers the whole process
 * and that order matters.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "talmo/testkit/command.h"
#include "win/drives.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"

namespace shelltest {

TempDir::TempDir() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/talmo-shell-XXXXXX";
    if (mkdtemp(tmpl)) root_ = tmpl;
}

TempDir::~TempDir() {
    // Read-only folders a test made are opened up again first.
    run("chmod -R u+rwx " + quote(root_) + " 2>/dev/null");
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

void TempDir::write(std::string_view rel, std::string_view bytes) const {
    const std::string p = path(rel);
    // Callers may name a file in folders that do not exist yet. Binary mode keeps line ends and
    // NULs as given.
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string.
std::string TempDir::read(std::string_view rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Result run(const std::string& command) {
    auto r = talmo::testkit::runCommand(command, {.withStderr = true});
    return Result{std::move(r.out), r.exitCode};
}

std::string quote(std::string_view s) {
    return talmo::testkit::shellQuote(std::string(s));
}

// cmp also returns non-zero when a file is missing, so that counts as different.
bool same(const std::string& a, const std::string& b) {
    return run("cmp -s " + quote(a) + " " + quote(b)).status == 0;
}

OwnRegistry::OwnRegistry(const TempDir& dir) {
    setenv("TALMO_REGISTRY", dir.path("registry.db").c_str(), 1);
    talmo::registry::reopenStore();
}

void OwnRegistry::import(std::u16string_view lines) const {
    // The header is added here, so callers pass only keys and values.
    ASSERT_EQ(talmo::registry::importText(u"Windows Registry Editor Version 5.00\r\n\r\n" +
                                          std::u16string(lines)),
              ERROR_SUCCESS);
}

std::u16string OwnRegistry::exportKey(HKEY root, std::u16string_view key) const {
    return talmo::registry::exportText(root, key);
}

// had_ tells a variable that was unset from one that was empty. Overrides of the same name must
// end in reverse order to bring back the first value.
EnvOverride::EnvOverride(const char* name, const std::string& value) : name_(name) {
    if (const char* v = getenv(name)) {
        had_ = true;
        old_ = v;
    }
    setenv(name, value.c_str(), 1);
}

EnvOverride::~EnvOverride() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

void useDrives(const std::string& list) {
    setenv("TALMO_SYSTEM_DRIVES", "0", 1);
    setenv("TALMO_DRIVES", list.c_str(), 1);
    talmo::fs::refreshDrives();
}

std::u16string win(const std::string& native) {
    auto w = talmo::fs::toWindows(native);
    return w ? *w : std::u16string();
}

// Runs body in a child process, since the file size limit could not be raised again in the test
// itself. Only the low eight bits of the result come back, so 256 arrives as 0; -1 means that the
// fork failed or the child did not exit normally.
int inLimitedChild(long limitBytes, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        // With the signal ignored, a write past the limit fails with an error instead of killing
        // the child.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{static_cast<rlim_t>(limitBytes), static_cast<rlim_t>(limitBytes)};
        setrlimit(RLIMIT_FSIZE, &lim);
        // _exit skips the exit handlers and buffered output inherited from the parent.
        _exit(body() & 0xff);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

Strings::Strings(std::vector<std::pair<unsigned, std::u16string>> strings,
                 std::vector<talmo::resources::RawResource> raw) {
    auto b = std::make_shared<talmo::resources::Bundle>();
    for (auto& [id, text] : strings)
        b->strings.emplace_back(id, std::move(text));
    b->raw = std::move(raw);
    talmo::resources::install(b);
}

Strings::~Strings() {
    // Leaves no bundle installed, not the one before, so two Strings should not overlap.
    talmo::resources::install(nullptr);
}

std::u16string u(std::string_view utf8) {
    return talmo::toUtf16(utf8);
}

std::string n(std::u16string_view utf16) {
    return talmo::toUtf8(utf16);
}

}  // namespace shelltest
