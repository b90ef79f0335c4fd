// The desktop's default applications for MIME types, through xdg-mime (the desktop's own tool),
// and the user's mimeapps.list where that tool has no verb (removing a default).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal.h"
#include "win/file.h"
#include "win/shell.h"

extern char** environ;

namespace talmo::fs {

namespace {

// A MIME type or a desktop entry's file name as the tool takes them: no path, no option, nothing
// a shell or the tool could read as more than one word.
bool plainWord(std::string_view text) {
    if (text.empty() || text.size() > 255 || text.front() == '-' || text.front() == '.')
        return false;
    for (unsigned char c : text)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '+' || c == '/'))
            return false;
    return text.find("..") == std::string_view::npos;
}

// Runs xdg-mime with `args` (no shell), its output in `out`; false when it could not run, did
// not end within 30 seconds (it is then killed) or ended with a failure.
bool runXdgMime(const std::vector<std::string>& args, std::string& out) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        SetLastError(win32FromErrno(errno));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> all{"xdg-mime"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "xdg-mime", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        SetLastError(rc == ENOENT ? ERROR_FILE_NOT_FOUND : win32FromErrno(rc));
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        char buf[4096];
        const ssize_t n = read(pipeFds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        SetLastError(timedOut ? WAIT_TIMEOUT : ERROR_GEN_FAILURE);
        return false;
    }
    return true;
}

std::string userMimeAppsList() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (config && config[0] == '/') return std::string(config) + "/mimeapps.list";
    if (home && home[0] == '/') return std::string(home) + "/.config/mimeapps.list";
    return {};
}

// Takes `entry` out of the type's line of [Default Applications] in the user's list (the line
// goes when nothing remains). The list is replaced by a complete new copy.
bool removeUserDefault(const std::string& mimeType, const std::string& entry) {
    const std::string path = userMimeAppsList();
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::ifstream in(path);
    if (!in) return true;  // no list of the user's: nothing of ours in it
    std::string line, text;
    bool inDefaults = false, changed = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() == '[') inDefaults = line == "[Default Applications]";
        if (inDefaults && line.starts_with(mimeType + "=")) {
            std::string kept;
            std::stringstream entries(line.substr(mimeType.size() + 1));
            for (std::string e; std::getline(entries, e, ';');)
                if (!e.empty() && e != entry) kept += e + ";";
            changed = true;
            if (kept.empty()) continue;
            line = mimeType + "=" + kept;
        }
        text += line + "\n";
    }
    in.close();
    if (!changed) return true;
    const std::string temporary = path + ".talmo-new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            std::remove(temporary.c_str());
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        SetLastError(win32FromErrno(errno));
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> defaultApplication(std::string_view mimeType) {
    if (!plainWord(mimeType)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    std::string out;
    if (!runXdgMime({"query", "default", std::string(mimeType)}, out)) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    if (out.empty()) return std::nullopt;
    return out;
}

bool setDefaultApplication(std::string_view mimeType, std::string_view desktopEntry) {
    if (!plainWord(mimeType) || !plainWord(desktopEntry) || !desktopEntry.ends_with(".desktop")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string out;
    return runXdgMime({"default", std::string(desktopEntry), std::string(mimeType)}, out);
}

bool removeDefaultApplication(std::string_view mimeType, std::string_view desktopEntry) {
    if (!plainWord(mimeType) || !plainWord(desktopEntry)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return removeUserDefault(std::string(mimeType), std::string(desktopEntry));
}

}  // namespace talmo::fs
