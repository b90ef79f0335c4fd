/*
 * Starts a native program in answer to a Windows shell-execute request; documents are not opened
 * through an associated program. ShellExecuteExW checks the request, finds the native path and has
 * splitParameters cut the parameter text into arguments. The child is started with posix_spawn and
 * a detached thread waits for its exit, so the call returns without waiting and hands out no
 * process handle. Failures give FALSE with the reason in the last error.
 */
#include "win/shell_execute.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "win/path.h"
#include "win/utf.h"

extern char** environ;

namespace {

// lpParameters as arguments: split at blanks, double quotes group (and are dropped).
std::vector<std::string> splitParameters(std::u16string_view text) {
    std::vector<std::string> out;
    std::u16string word;
    // inWord is kept apart from word so that an empty pair of quotes still yields an empty
    // argument. The text -t "a b"c gives -t and a bc; a quote left open runs to the end.
    bool inWord = false, quoted = false;
    for (char16_t c : text) {
        if (c == u'"') {
            quoted = !quoted;
            inWord = true;
        } else if ((c == u' ' || c == u'\t') && !quoted) {
            if (inWord) out.push_back(talmo::toUtf8(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) out.push_back(talmo::toUtf8(word));
    return out;
}

}  // namespace

extern "C" BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
    if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOW) || !info->lpFile) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->hProcess = nullptr;
    std::u16string_view verb = talmo::u16view(info->lpVerb);
    if (!verb.empty() && !talmo::equalNoCase(verb, u"open")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto native = talmo::fs::toNative(talmo::u16view(info->lpFile));
    struct stat st;
    if (!native || stat(native->c_str(), &st) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // Folders and files without execute permission end here, as there is no lookup of a program
    // for them.
    if (!S_ISREG(st.st_mode) || access(native->c_str(), X_OK) != 0) {
        SetLastError(ERROR_NO_ASSOCIATION);
        return FALSE;
    }
    std::vector<std::string> args{*native};
    for (auto& a : splitParameters(talmo::u16view(info->lpParameters)))
        args.push_back(std::move(a));
    // argv points into the strings of args, so it is filled once args is complete; a later
    // push_back could move them and leave dangling pointers.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string dir;
    if (info->lpDirectory && *info->lpDirectory) {
        if (auto d = talmo::fs::toNative(talmo::u16view(info->lpDirectory))) dir = *d;
        // The change happens in the child, so the caller's working folder stays as it is.
        if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    }
    pid_t pid = 0;
    int rc = posix_spawn(&pid, native->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) {
        SetLastError(rc == EACCES ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
        return FALSE;
    }
    // The child lives on its own; its exit is collected here so it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    // Windows callers read a value above 32 as success.
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(33));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
