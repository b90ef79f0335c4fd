/*
 * Gives the file tests a real folder to work in, drive letters that point into it, and a second
 * process to compete with. Paths handed to the folder helper are relative to its root, and parent
 * folders are made on demand. Drives are set through environment variables that are then read
 * again, so they hold for the whole test process. The child process writes its standard output
 * into a pipe, which is buffered here and handed out by line until the child is killed or reaped.
 */
#include "fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "win/drives.h"
#include "win/utf.h"

extern char** environ;

namespace fstest {

// An unset or empty TMPDIR falls back to /tmp. mkdtemp fills in the XXXXXX in place, so root_ is
// taken after it.
TempTree::TempTree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/talmo-fs-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
}

TempTree::~TempTree() {
    std::error_code ec;
    // Read-only folders would stop the removal for an ordinary user.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a folder on the increment after this body, so the mode is opened up
        // in time. Links are skipped because chmod would follow them out of the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    }
    chmod(root_.c_str(), 0700);
    std::filesystem::remove_all(root_, ec);
}

std::string TempTree::path(std::string_view rel) const {
    return rel.empty() ? root_ : root_ + "/" + std::string(rel);
}

void TempTree::file(std::string_view rel, std::string_view content) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream out(path(rel), std::ios::binary);
    out << content;
}

void TempTree::dir(std::string_view rel) const {
    std::filesystem::create_directories(path(rel));
}

std::string TempTree::read(std::string_view rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void useDrives(const std::string& list) {
    setenv("TALMO_SYSTEM_DRIVES", "0", 1);
    setenv("TALMO_DRIVES", list.c_str(), 1);
    talmo::fs::refreshDrives();
}

Peer::Peer(const std::string& program, const std::vector<std::string>& args) {
    const char* build = std::getenv("TALMO_BUILD_DIR");
    const std::string path =
        program.starts_with('/') ? program : std::string(build ? build : ".") + "/bin/" + program;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, the child's exit shows up as end of file in readLine.
    close(fds[1]);
    out_ = fds[0];
    if (pid_ < 0) throw std::runtime_error("cannot start " + path);
}

Peer::~Peer() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (out_ >= 0) close(out_);
}

std::string Peer::readLine(int timeoutMs) {
    for (;;) {
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        pollfd p{out_, POLLIN, 0};
        // The timeout applies to one wait for bytes; a line arriving in pieces starts it anew.
        if (poll(&p, 1, timeoutMs) <= 0) return {};
        char buf[256];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return {};
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

void Peer::kill(int signal) {
    // A reaped pid may belong to another process by now, so it gets no signal.
    if (!reaped_) ::kill(pid_, signal);
}

int Peer::wait() {
    if (reaped_) return status_;
    waitpid(pid_, &status_, 0);
    reaped_ = true;
    return status_;
}

std::u16string u(std::string_view utf8) {
    return talmo::toUtf16(utf8);
}
std::string n(std::u16string_view utf16) {
    return talmo::toUtf8(utf16);
}

}  // namespace fstest
