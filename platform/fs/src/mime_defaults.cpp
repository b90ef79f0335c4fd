// The desktop's default applications for MIME types: asked of xdg-mime (the desktop's own tool),
// or read, set and taken out in the user's lists of defaults (mimeapps.list and the lists of the
// desktops the session names) by the program's own reader and writer (which keep the list's line
// ends, where the tool misreads a line ending in CR, and its mode), written through a list that
// is a symbolic link (the tool would replace the link by a file).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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

// An entry of a type's line in the user's list: what the list itself can hold on one line as one
// entry of it.
bool listEntry(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || c == ';') return false;
    return true;
}

std::atomic<std::int64_t> g_toolLimitMs{10000};

// Runs xdg-mime with `args` (no shell), its output in `out`; false when it could not run, did
// not end within the limit (it is then killed with everything it started) or ended with a
// failure. The limit covers the output and the end alike: a tool that closes its output and
// goes on is not waited for beyond it.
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
    // A group of its own, so that what the tool starts goes with it when it is killed.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> all{"xdg-mime"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "xdg-mime", &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        SetLastError(rc == ENOENT ? ERROR_FILE_NOT_FOUND : win32FromErrno(rc));
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(g_toolLimitMs.load());
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    };
    bool timedOut = false;
    for (;;) {
        const auto wait = left();
        if (wait <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(wait));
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
    int status = 0;
    bool ended = false;
    while (!timedOut) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            ended = true;
            break;
        }
        if (r < 0 && errno != EINTR) break;
        if (left() <= 0) {
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        SetLastError(timedOut ? WAIT_TIMEOUT : ERROR_GEN_FAILURE);
        return false;
    }
    return true;
}

// The user's configuration folder, empty when there is none.
std::string configFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (config && config[0] == '/') return config;
    if (home && home[0] == '/') return std::string(home) + "/.config";
    return {};
}

std::string userMimeAppsList() {
    const std::string folder = configFolder();
    return folder.empty() ? std::string() : folder + "/mimeapps.list";
}

// The lines of the user's list, each with the end it had ("\r\n", "\n", or none for a last line
// without one), so that a list written with CRLF ends keeps them.
struct ListLine {
    std::string text;
    std::string end;
};

std::vector<ListLine> readListLines(const std::string& path) {
    std::vector<ListLine> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; in && std::getline(in, line);) {
        ListLine l;
        l.end = in.eof() ? "" : "\n";
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            l.end.insert(0, "\r");
        }
        l.text = std::move(line);
        lines.push_back(std::move(l));
    }
    return lines;
}

// The end new lines take: the one the list's first line has, else a plain newline.
std::string listLineEnd(const std::vector<ListLine>& lines) {
    for (const ListLine& l : lines)
        if (!l.end.empty() && l.end.back() == '\n') return l.end;
    return "\n";
}

std::string joinListLines(const std::vector<ListLine>& lines, const std::string& end) {
    std::string text;
    for (const ListLine& l : lines)
        text += l.text + (l.end.ends_with('\n') ? l.end : end);
    return text;
}

// The entries of the type's line of [Default Applications] in a list, in order.
std::vector<std::string> listDefaults(const std::string& path, const std::string& mimeType) {
    std::ifstream in(path);
    std::string line;
    bool inDefaults = false;
    while (in && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') inDefaults = line == "[Default Applications]";
        if (inDefaults && line.starts_with(mimeType + "="))
            return splitDefaultsValue(std::string_view(line).substr(mimeType.size() + 1));
    }
    return {};
}

// The file a list is kept in: the list itself, or the file it links to (nothing for a link to
// nothing).
std::optional<std::string> listFile(const std::string& path) {
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    std::error_code error;
    if (!std::filesystem::is_symlink(path, error)) return path;
    const std::filesystem::path target = std::filesystem::canonical(path, error);
    if (error) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    return target.string();
}

// Replaces the file by a complete new copy holding `text`, with the mode the file had (a list
// the user keeps private stays so).
bool replaceFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".talmo-new";
    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    {
        std::ofstream out(temporary, std::ios::trunc);
        // The mode is set before the text is written: the text is never readable wider.
        if (out && existed && ::chmod(temporary.c_str(), before.st_mode & 07777) != 0) {
            SetLastError(win32FromErrno(errno));
            out.close();
            std::remove(temporary.c_str());
            return false;
        }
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

// Takes `entry` out of the type's line of [Default Applications] in a list (the line goes when
// nothing remains). The list is replaced by a complete new copy; when it is a symbolic link, the
// file it names is (the link stays).
bool removeListDefault(const std::string& list, const std::string& mimeType,
                       const std::string& entry) {
    if (list.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    const std::optional<std::string> path = listFile(list);
    if (!path) return true;  // a link to nothing: no list of the user's
    std::error_code error;
    if (!std::filesystem::exists(*path, error)) return true;  // no list of the user's
    std::vector<ListLine> lines = readListLines(*path);
    const std::string end = listLineEnd(lines);
    bool inDefaults = false, changed = false;
    std::vector<ListLine> kept;
    for (ListLine& line : lines) {
        if (!line.text.empty() && line.text.front() == '[')
            inDefaults = line.text == "[Default Applications]";
        if (inDefaults && line.text.starts_with(mimeType + "=")) {
            std::string entries;
            for (const std::string& e :
                 splitDefaultsValue(std::string_view(line.text).substr(mimeType.size() + 1)))
                if (e != entry) entries += e + ";";
            changed = true;
            if (entries.empty()) continue;
            line.text = mimeType + "=" + entries;
        }
        kept.push_back(std::move(line));
    }
    if (!changed) return true;
    const std::string text = joinListLines(kept, end);
    return replaceFile(*path, text);
}

// Makes `entries` the type's defaults, in order, in [Default Applications] of a list, in the
// form the desktop's tool writes, writing through a list that is a symbolic link.
bool setListDefault(const std::string& list, const std::string& mimeType,
                    const std::vector<std::string>& entries) {
    const std::optional<std::string> path = listFile(list);
    if (!path) return false;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), error);
    std::vector<ListLine> lines = readListLines(*path);
    const std::string end = listLineEnd(lines);
    std::string wanted = mimeType + "=";
    for (const std::string& entry : entries)
        wanted += entry + ";";
    bool inDefaults = false, placed = false;
    std::size_t sectionEnd = lines.size();  // where a missing line joins the section
    bool found = false;
    for (std::size_t i = 0; i < lines.size() && !placed; ++i) {
        const std::string& line = lines[i].text;
        if (!line.empty() && line.front() == '[') {
            if (inDefaults) break;
            inDefaults = line == "[Default Applications]";
            if (inDefaults) {
                found = true;
                sectionEnd = i + 1;
            }
            continue;
        }
        if (!inDefaults) continue;
        if (line.starts_with(mimeType + "=")) {
            lines[i].text = wanted;
            placed = true;
        } else if (!line.empty()) {
            sectionEnd = i + 1;
        }
    }
    if (!placed && found) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd),
                     ListLine{wanted, end});
    } else if (!placed) {
        if (!lines.empty() && !lines.back().text.empty()) lines.push_back({"", end});
        lines.push_back({"[Default Applications]", end});
        lines.push_back({wanted, end});
    }
    return replaceFile(*path, joinListLines(lines, end));
}

// The folders the desktop looks for applications in, the user's first.
std::vector<std::string> applicationFolders() {
    std::vector<std::string> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (dataHome && dataHome[0] == '/')
        folders.push_back(dataHome);
    else if (home && home[0] == '/')
        folders.push_back(std::string(home) + "/.local/share");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::stringstream dirs(dataDirs && dataDirs[0] ? dataDirs : "/usr/local/share:/usr/share");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && d.front() == '/') folders.push_back(d);
    for (std::string& f : folders)
        f += "/applications/";
    return folders;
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
    if (!plainWord(desktopEntry) || !desktopEntry.ends_with(".desktop")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return setDefaultApplications(mimeType, {std::string(desktopEntry)});
}

bool setDefaultApplications(std::string_view mimeType, const std::vector<std::string>& entries) {
    return setListDefaultApplications(userMimeAppsList(), mimeType, entries);
}

bool setListDefaultApplications(const std::string& list, std::string_view mimeType,
                                const std::vector<std::string>& entries) {
    if (!plainWord(mimeType) || entries.empty() ||
        !std::all_of(entries.begin(), entries.end(),
                     [](const std::string& e) { return listEntry(e); })) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return setListDefault(list, std::string(mimeType), entries);
}

bool removeDefaultApplication(std::string_view mimeType, std::string_view desktopEntry) {
    return removeListDefaultApplication(userMimeAppsList(), mimeType, desktopEntry);
}

bool removeListDefaultApplication(const std::string& list, std::string_view mimeType,
                                  std::string_view desktopEntry) {
    if (!plainWord(mimeType) || !plainWord(desktopEntry)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return removeListDefault(list, std::string(mimeType), std::string(desktopEntry));
}

std::optional<std::string> userDefaultApplication(std::string_view mimeType) {
    std::vector<std::string> entries = userDefaultApplications(mimeType);
    if (entries.empty()) return std::nullopt;
    return entries.front();
}

std::vector<std::string> userDefaultApplications(std::string_view mimeType) {
    return listDefaultApplications(userMimeAppsList(), mimeType);
}

std::vector<std::string> listDefaultApplications(const std::string& list,
                                                 std::string_view mimeType) {
    if (!plainWord(mimeType)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    return listDefaults(list, std::string(mimeType));
}

std::vector<std::string> userDefaultLists() {
    const std::string folder = configFolder();
    if (folder.empty()) return {};
    std::vector<std::string> lists;
    // The desktop's tool reads each name lower-cased; a name that would reach out of the folder
    // names no list of the user's.
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    std::stringstream names(desktops ? desktops : "");
    for (std::string name; std::getline(names, name, ':');) {
        if (name.empty() || name.find('/') != std::string::npos) continue;
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string list = folder + "/" + name + "-mimeapps.list";
        if (std::find(lists.begin(), lists.end(), list) == lists.end()) lists.push_back(list);
    }
    lists.push_back(folder + "/mimeapps.list");
    return lists;
}

std::vector<std::string> splitDefaultsValue(std::string_view value) {
    std::vector<std::string> entries;
    while (!value.empty()) {
        const std::size_t end = std::min(value.find(';'), value.size());
        if (end > 0) entries.emplace_back(value.substr(0, end));
        value.remove_prefix(std::min(end + 1, value.size()));
    }
    return entries;
}

bool desktopEntryInstalled(std::string_view desktopEntry) {
    if (!plainWord(desktopEntry) || desktopEntry.find('/') != std::string_view::npos) return false;
    for (const std::string& folder : applicationFolders()) {
        std::error_code error;
        if (std::filesystem::is_regular_file(folder + std::string(desktopEntry), error))
            return true;
    }
    return false;
}

std::chrono::milliseconds setDesktopToolLimit(std::chrono::milliseconds limit) {
    return std::chrono::milliseconds(g_toolLimitMs.exchange(limit.count()));
}

}  // namespace talmo::fs
