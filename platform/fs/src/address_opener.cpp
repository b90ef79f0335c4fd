#include "win/address_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "win/file.h"

extern char** environ;

namespace talmo::fs {

std::unique_ptr<AddressOpening> AddressOpening::start(std::string_view address) {
    const char* configured = std::getenv("TALMO_URL_OPENER");
    std::string program = configured && *configured ? configured : "xdg-open";
    std::string argument(address);
    char* argv[] = {program.data(), argument.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        SetLastError(rc == ENOENT ? ERROR_FILE_NOT_FOUND : win32FromErrno(rc));
        return nullptr;
    }
    // The process's own descriptor: readable once it has ended, and never another process's.
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0) {
        const int error = errno;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        SetLastError(win32FromErrno(error));
        return nullptr;
    }
    fcntl(handle, F_SETFD, FD_CLOEXEC);
    return std::unique_ptr<AddressOpening>(new AddressOpening(pid, handle));
}

AddressOpening::~AddressOpening() {
    close(handle_);
    if (reaped_) return;
    std::thread([pid = pid_] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

bool AddressOpening::ended(bool& opened) {
    if (!reaped_) {
        int status = 0;
        pid_t got;
        while ((got = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (got == 0) return false;
        reaped_ = true;
        opened_ = got == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    opened = opened_;
    return true;
}

}  // namespace talmo::fs
