// The FAT tools run on image files: found by name, started with an argument vector (never a shell
// command line), their output thrown away.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal.h"

extern char** environ;

namespace talmo::volume::detail {

std::string findTool(const std::string& name) {
    std::vector<std::string> folders;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            std::string folder(rest.substr(0, colon));
            if (!folder.empty() && folder[0] == '/') folders.push_back(folder);
            if (colon == std::string_view::npos) break;
            rest = rest.substr(colon + 1);
        }
    }
    // mkfs.fat and fatlabel live in sbin, which a user's PATH often lacks.
    for (const char* f : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
        folders.emplace_back(f);
    for (const auto& folder : folders) {
        std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

int runTool(const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> all;
    all.push_back(tool);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace talmo::volume::detail
