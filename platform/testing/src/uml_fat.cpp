#include "talmo/testkit/uml_fat.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "talmo/testkit/command.h"
#include "talmo/testkit/process.h"

extern char** environ;

namespace talmo::testkit {

namespace {

constexpr const char* kMark = "@@talmo-uml ";
constexpr const char* kModules[] = {"fat/fat.ko", "fat/vfat.ko", "nls/nls_cp437.ko",
                                    "nls/nls_iso8859-1.ko", "nls/nls_utf8.ko"};
// The device-mapper target the image is served through, when not plain.
constexpr const char* kMapped = "talmo-disk";
constexpr const char* kFlushCount = "talmo-disk-flushes: ";

// The folder of the user-mode kernel's file system modules, or "".
std::string moduleFolder() {
    glob_t g{};
    std::string found;
    if (::glob("/usr/lib/uml/modules/*/kernel/fs/fat/vfat.ko", 0, nullptr, &g) == 0 &&
        g.gl_pathc > 0) {
        found = g.gl_pathv[g.gl_pathc - 1];
        found.resize(found.size() - std::strlen("/fat/vfat.ko"));
    }
    ::globfree(&g);
    return found;
}

// The installed user-mode kernel, or the one TALMO_UML_KERNEL names (the kit's own tests give a
// stand-in whose boots they count).
std::string kernelPath() {
    if (const char* own = std::getenv("TALMO_UML_KERNEL"); own && *own)
        return ::access(own, X_OK) == 0 ? own : std::string();
    for (const char* p : {"/usr/bin/linux.uml", "/usr/bin/linux"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// Whether any process of session `sid` is still alive (a zombie counts as gone).
bool sessionAlive(pid_t sid) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool alive = false;
    while (!alive) {
        dirent* e = ::readdir(proc);
        if (!e) break;
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        std::string text;
        if (pid <= 0 || !readProcessFile(pid, "stat", text)) continue;  // gone meanwhile
        // pid (comm) state ppid pgrp session ...: the name may hold spaces, so read after ')'.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        long ppid = 0, pgrp = 0, session = 0;
        rest >> state >> ppid >> pgrp >> session;
        alive = session == sid && state != "Z" && state != "X";
    }
    ::closedir(proc);
    return alive;
}

// The folders a step would otherwise share with every process of this machine that shares the
// same test home: in their place, folders of the image's own below `home`.
constexpr const char* kOwnFolders[][2] = {{"HOME", ""},
                                          {"XDG_CACHE_HOME", "/cache"},
                                          {"XDG_CONFIG_HOME", "/config"},
                                          {"XDG_DATA_HOME", "/data"},
                                          {"XDG_RUNTIME_DIR", "/runtime"}};

// The environment the steps get from this process, with the image's own folders below `home`,
// then `extra` over it.
std::vector<std::string> stepEnvironment(const std::string& home,
                                         const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    auto passed = [](const std::string& name) {
        for (const auto& own : kOwnFolders)
            if (name == own[0]) return false;
        for (const char* prefix : {"TALMO_", "XDG_", "LC_"})
            if (name.rfind(prefix, 0) == 0) return true;
        for (const char* exact : {"LANG", "TZ", "QT_QPA_PLATFORM", "UBSAN_OPTIONS"})
            if (name == exact) return true;
        return false;
    };
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos && passed(entry.substr(0, eq))) env.push_back(entry);
    }
    for (const auto& own : kOwnFolders)
        env.push_back(std::string(own[0]) + "=" + home + own[1]);
    for (const std::string& entry : extra)
        env.push_back(entry);
    return env;
}

bool writeFileExclusive(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    return ok;
}

// The kernel's environment: this process's, with the kit's preload library before any other,
// which moves the kernel's processes' vector registers at the host's whole size
// (uml_xstate_preload.cpp). Nothing else started here gets it.
std::vector<std::string> kernelEnvironment() {
    std::vector<std::string> env;
    std::string preload = TALMO_UML_XSTATE_PRELOAD;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) != 0)
            env.push_back(entry);
        else if (entry.size() > std::strlen("LD_PRELOAD="))
            preload += ":" + entry.substr(std::strlen("LD_PRELOAD="));
    }
    env.push_back("LD_PRELOAD=" + preload);
    return env;
}

// Starts the user-mode kernel with `args` in a session of its own (so that a power cut ends the
// kernel and every process of it), its console on the pipe whose reading end `console` gets
// (standard input empty); the kernel's pid, or -1 and why.
pid_t startKernel(std::vector<std::string> args, int* console, std::string* why) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        *why = "no pipe for the user-mode kernel's console: " + std::string(strerror(errno));
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = kernelEnvironment();
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        *why = "the user-mode kernel could not be started: " + std::string(strerror(spawned));
        return -1;
    }
    *console = out[0];
    return pid;
}

// Waits for the kernel `pid` and the helpers that leave after it: the image is free only once
// the last is gone. `cut`: they are killed first.
void awaitKernel(pid_t pid, bool cut) {
    int status = 0;
    if (cut) ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    if (cut) ::kill(-pid, SIGKILL);
    for (int i = 0; sessionAlive(pid); ++i) {
        if (i % 50 == 0) ::kill(-pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The console's lines that tell why the kernel stopped (its panic and what it printed just
// before), or its last lines.
std::string stopReason(const std::string& console) {
    std::vector<std::string> lines;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::size_t end = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("panic") != std::string::npos) {
            end = i + 1;
            break;
        }
    }
    std::string reason;
    for (std::size_t i = end > 12 ? end - 12 : 0; i < end; ++i)
        reason += lines[i] + "\n";
    return reason;
}

// Whether the kernel starts its first program here, booted once with a script that only says
// so; when it stops before that, `why` holds the console's reason. A boot that cannot be made or
// has not ended within its time counts as started: the boots of the tests then tell what holds
// them, and `conclusive` is false (the answer is not worth keeping).
bool kernelStarts(std::string* why, bool* conclusive) {
    *conclusive = false;
    std::error_code ec;
    const std::string folder =
        (std::filesystem::temp_directory_path(ec) / "talmo-uml-probe-XXXXXX").string();
    std::vector<char> name(folder.begin(), folder.end());
    name.push_back('\0');
    // Where this boot cannot be made, the boots of the tests tell what stops them.
    if (!::mkdtemp(name.data())) return true;
    const std::string dir = name.data(), script = dir + "/probe.sh";
    const std::string said = std::string(kMark) + "started";
    if (!writeFileExclusive(script, "#!/bin/sh\necho '" + said +
                                        "'\nmount -t proc proc /proc\necho o > "
                                        "/proc/sysrq-trigger\n")) {
        std::filesystem::remove_all(dir, ec);
        return true;
    }
    int console = -1;
    const pid_t pid =
        startKernel({kernelPath(), "mem=128M", "root=/dev/root", "rootfstype=hostfs", "rootflags=/",
                     "rw", "loglevel=4", "init=" + script, "con=null", "con0=fd:0,fd:1"},
                    &console, why);
    if (pid < 0) {
        std::filesystem::remove_all(dir, ec);
        return false;
    }
    std::string text;
    bool started = false, ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    char buffer[4096];
    // Read to its end: powered off, the kernel leaves nothing behind.
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd p{console, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        const ssize_t n = ::read(console, buffer, sizeof buffer);
        ended = n <= 0;
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    started = text.find(said) != std::string::npos;
    ::close(console);
    awaitKernel(pid, !ended);
    std::filesystem::remove_all(dir, ec);
    *conclusive = started || ended;
    if (started || !ended) return true;
    *why =
        "the user-mode kernel stops before it runs its first program on this machine, so its "
        "tests are skipped; what it printed last:\n" +
        stopReason(text);
    return false;
}

// What the probe's answer depends on: the kernel's binary (its file's identity and time), the
// library preloaded into it, the host's processor features and its kernel's release. One line
// each; a file or value that cannot be read leaves its line empty, which no kept key matches
// once it can.
std::string probeKey(const std::string& kernel) {
    auto identity = [](const std::string& path) {
        struct stat st {};
        if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::string();
        return path + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
               std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
               std::to_string(st.st_ctim.tv_nsec);
    };
    std::string flags;
    {
        std::ifstream cpu("/proc/cpuinfo");
        for (std::string line; flags.empty() && std::getline(cpu, line);)
            if (line.rfind("flags", 0) == 0) flags = line.substr(line.find(':') + 1);
    }
    std::string release;
    std::getline(std::ifstream("/proc/sys/kernel/osrelease"), release);
    return "talmo-uml-probe 1\nkernel " + identity(kernel) + "\npreload " +
           identity(TALMO_UML_XSTATE_PRELOAD) + "\ncpu" + flags + "\nrelease " + release + "\n";
}

// Where the build tree keeps the probe's answer, or "" outside one (every process probes).
std::string keptProbePath() {
    const char* build = std::getenv("TALMO_BUILD_DIR");
    if (!build || !*build) return {};
    return std::string(build) + "/uml/probe-kept.txt";
}

// Whether the build tree keeps, for `key`, the answer that the kernel starts: the key's lines then
// "starts". A missing, unreadable or malformed file, or one kept for another key, is no answer.
bool keptStarts(const std::string& file, const std::string& key) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return !in.bad() && text == key + "starts\n";
}

// Keeps the answer for `key`, whole or not at all: written beside the file and renamed over it.
// A failure only means the next process probes again.
void keepStarts(const std::string& file, const std::string& key) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    const std::string fresh = file + "." + std::to_string(::getpid()) + ".new";
    ::unlink(fresh.c_str());
    if (!writeFileExclusive(fresh, key + "starts\n") || ::rename(fresh.c_str(), file.c_str()) != 0)
        ::unlink(fresh.c_str());
}

// The probe, answered from the build tree when a boot there found that this kernel starts on
// this host; else booted, and a start seen kept for the next processes. A kernel that stopped is
// asked again by the next process: what stopped it may have been passing (memory, a full
// folder), and a kept refusal would skip every kernel test of the tree.
bool probeKernel(std::string* why) {
    const std::string file = keptProbePath();
    const std::string key = file.empty() ? std::string() : probeKey(kernelPath());
    if (!file.empty() && keptStarts(file, key)) return true;
    bool conclusive = false;
    const bool starts = kernelStarts(why, &conclusive);
    if (!file.empty() && starts && conclusive) keepStarts(file, key);
    return starts;
}

}  // namespace

bool UmlBootResult::ok() const {
    if (!booted || !mounted || steps.empty()) return false;
    for (const UmlStepResult& s : steps)
        if (!s.ended || s.exitCode != 0) return false;
    return true;
}

std::vector<std::string> FsckResult::brokenFiles() const {
    std::vector<std::string> broken;
    std::istringstream in(out);
    std::string line, previous;
    while (std::getline(in, line)) {
        for (const char* sign :
             {"free cluster", "cluster chain length", "share clusters", "Bad cluster",
              "invalid cluster", "beyond end", "Cluster chain", "truncating", "Truncating",
              "point to root", "zero start", "Deleting"}) {
            if (line.find(sign) != std::string::npos) {
                // fsck names the file on the line before its finding.
                broken.push_back(previous.empty() || previous[0] != '/' ? line
                                                                        : previous + ": " + line);
                break;
            }
        }
        if (!line.empty() && line[0] == '/')
            previous = line;
        else if (line.empty() || line[0] != ' ')
            previous.clear();
    }
    return broken;
}

bool umlUsable(std::string* why) {
    auto no = [&](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    if (kernelPath().empty())
        return no("the user-mode Linux kernel is not installed (Debian package user-mode-linux)");
    if (moduleFolder().empty())
        return no("the user-mode kernel's FAT modules are missing (/usr/lib/uml/modules)");
    if (run("command -v insmod || test -x /sbin/insmod && echo /sbin/insmod").empty())
        return no("insmod is not installed (Debian package kmod)");
    if (run("command -v mkfs.fat || test -x /sbin/mkfs.fat && echo yes").empty())
        return no("mkfs.fat is not installed (Debian package dosfstools)");
    // The kernel maps its memory from a file in TMPDIR (or /dev/shm, or /tmp): one of them must
    // take executable mappings.
    bool mappable = false;
    for (const char* folder :
         {static_cast<const char*>(std::getenv("TMPDIR")), "/dev/shm", "/tmp"}) {
        struct statvfs v {};
        if (folder && *folder && ::statvfs(folder, &v) == 0 && !(v.f_flag & ST_NOEXEC) &&
            ::access(folder, W_OK) == 0)
            mappable = true;
    }
    if (!mappable) return no("no folder for the user-mode kernel's memory allows execution");
    if (::access(TALMO_UML_XSTATE_PRELOAD, R_OK) != 0)
        return no(
            "the kit's library preloaded into the user-mode kernel is not "
            "built: " TALMO_UML_XSTATE_PRELOAD
            "; build the target talmo_uml_xstate (./test builds it)");
    // Once a process, and once a build tree for a kernel and a host: the first program's start
    // does not change while the tests run, and each probe is a boot of its own.
    static std::string stopped;
    static std::once_flag probed;
    static bool starts = false;
    std::call_once(probed, [] { starts = probeKernel(&stopped); });
    if (!starts) {
        if (why) *why = stopped;
        return false;
    }
    return true;
}

std::string umlProgram(const std::string& name) {
    const char* build = std::getenv("TALMO_BUILD_DIR");
    const std::string root = build ? build : ".";
    const std::string plain = root + "/uml/bin/" + name;
    if (::access(plain.c_str(), X_OK) == 0) return plain;
    return root + "/bin/" + name;
}

UmlFat::UmlFat(std::string mountPoint, int megabytes, int clusterBytes)
    : mountPoint_(std::move(mountPoint)),
      image_(mountPoint_ + ".img"),
      scripts_(mountPoint_ + ".uml"),
      start_(scripts_ + "/start.img"),
      log_(scripts_ + "/writes.log") {
    if (!umlUsable(&why_)) return;
    std::error_code ec;
    madeFolder_ = std::filesystem::create_directories(mountPoint_, ec);
    if (::mkdir(scripts_.c_str(), 0700) != 0) {
        why_ = "the boot scripts' folder's name is taken: " + scripts_;
        return;
    }
    madeScripts_ = true;
    const std::string home = scripts_ + "/home";
    if (::mkdir(home.c_str(), 0700) != 0) {
        why_ = "the steps' home folder could not be made: " + home;
        return;
    }
    madeHome_ = true;
    for (const auto& own : kOwnFolders) {
        if (*own[1] && ::mkdir((home + own[1]).c_str(), 0700) != 0) {
            why_ = "the steps' folder could not be made: " + home + own[1];
            return;
        }
    }
    const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        why_ = "the FAT image's name is taken: " + image_;
        return;
    }
    madeImage_ = true;
    const bool sized = ::ftruncate(fd, static_cast<off_t>(megabytes) << 20) == 0;
    ::close(fd);
    const CommandResult made = runCommand(
        "PATH=$PATH:/sbin:/usr/sbin mkfs.fat -F 32 -n TALMOQ5 " +
            (clusterBytes > 0 ? "-s " + std::to_string(std::max(1, clusterBytes / 512)) + " "
                              : "") +
            shellQuote(image_),
        {true});
    if (!sized || !made.ok()) {
        why_ = "mkfs.fat could not make the FAT32 image: " + made.out;
        return;
    }
    usable_ = true;
}

UmlFat::~UmlFat() {
    std::error_code ec;
    if (madeImage_) std::filesystem::remove(image_, ec);
    // The home was made empty here, inside the scripts' folder made here: what is in it is the
    // steps'.
    if (madeHome_) std::filesystem::remove_all(scripts_ + "/home", ec);
    if (madeStart_) std::filesystem::remove(start_, ec);
    if (madeLog_) std::filesystem::remove(log_, ec);
    // The devices' file system was mounted inside the user-mode kernel only: here it is empty.
    if (madeDevices_) std::filesystem::remove(scripts_ + "/dev", ec);
    if (madeScripts_) {
        for (int i = 0; i < boots_; ++i)
            std::filesystem::remove(scripts_ + "/boot-" + std::to_string(i) + ".sh", ec);
        std::filesystem::remove(scripts_, ec);  // only once empty
    }
    if (madeFolder_) std::filesystem::remove(mountPoint_, ec);  // only once empty
}

UmlBootResult UmlFat::boot(const std::vector<std::string>& steps, const UmlBootOptions& options) {
    UmlBootResult result;
    if (!usable_) {
        result.why = why_;
        return result;
    }
    const std::string mp = shellQuote(mountPoint_);
    const bool mapped = options.disk != UmlDisk::plain;
    const std::string devices = scripts_ + "/dev";
    if (mapped && !madeDevices_) {
        if (::mkdir(devices.c_str(), 0700) != 0) {
            result.why = "the devices' folder could not be made: " + devices;
            return result;
        }
        madeDevices_ = true;
    }
    if (options.disk == UmlDisk::logWrites) {
        std::error_code ec;
        std::filesystem::copy_file(image_, start_,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        madeStart_ = true;
        std::filesystem::remove(log_);
        madeLog_ = true;
        const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool sized =
            fd >= 0 && ::ftruncate(fd, static_cast<off_t>(options.logMegabytes) << 20) == 0;
        if (fd >= 0) ::close(fd);
        if (ec || !sized) {
            result.why = "the image's copy or the write log could not be made: " + ec.message();
            return result;
        }
    }
    std::string script =
        "#!/bin/sh\n"
        "export PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin\n"
        "mount -t proc proc /proc 2>/dev/null\n"
        "mount -t sysfs sys /sys 2>/dev/null\n"
        // What a step writes on this machine's files reaches them at once: a
        // power cut takes what the player had not written, not the computer's.
        "mount -o remount,sync / 2>/dev/null\n"
        "echo '" +
        std::string(kMark) + "booted'\n";
    script += "M=" + shellQuote(moduleFolder()) + "\n";
    for (const char* m : kModules)
        script += "insmod \"$M/" + std::string(m) + "\" 2>/dev/null\n";
    std::string disk = "/dev/ubda";
    if (mapped) {
        // This machine's /dev is the kernel's too (the root is shared): the device nodes go in
        // a devices' file system of the boot's own, and dmsetup neither waits for udev nor looks
        // for its nodes anywhere else.
        const std::string d = shellQuote(devices);
        script += "insmod \"$M/../drivers/md/dm-mod.ko\"\n";
        script += std::string("insmod \"$M/../drivers/md/") +
                  (options.disk == UmlDisk::logWrites ? "dm-log-writes" : "dm-delay") + ".ko\"\n";
        script += "mount -t devtmpfs devtmpfs " + d + " || echo 'no devices file system'\n";
        script += "export DM_DEV_DIR=" + d + "\n";
        const std::string table = options.disk == UmlDisk::logWrites
                                      ? "log-writes " + devices + "/ubda " + devices + "/ubdb"
                                      : "delay " + devices + "/ubda 0 0 " + devices + "/ubda 0 0 " +
                                            devices + "/ubda 0 " +
                                            std::to_string(options.flushDelayMs);
        script += std::string("dmsetup create --noudevsync ") + kMapped +
                  " --table \"0 $(cat /sys/block/ubda/size) " + table + "\" && dmsetup mknodes " +
                  kMapped + "\n";
        disk = devices + "/mapper/" + kMapped;
    }
    if (options.mount) {
        script += "if mount -t vfat -o " + shellQuote(options.mountOptions) + " " +
                  shellQuote(disk) + " " + mp + "; then echo '" + kMark + "mounted'; else echo '" +
                  kMark + "unmounted'; echo o > /proc/sysrq-trigger; exit 0; fi\n";
    } else {
        script += "echo '" + std::string(kMark) + "mounted'\n";
    }
    // The variables are written into the script itself: the kernel's command line passes no
    // quoting.
    for (const std::string& entry : stepEnvironment(scripts_ + "/home", options.environment)) {
        const auto eq = entry.find('=');
        script += "export " + entry.substr(0, eq) + "=" + shellQuote(entry.substr(eq + 1)) + "\n";
    }
    script += "cd /\n";
    const bool logged = options.disk == UmlDisk::logWrites;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string n = std::to_string(i);
        script += "echo '" + std::string(kMark) + "begin " + n + "'\n";
        if (logged) script += markStep("step-" + n + "-begin") + "\n";
        script += "( " + steps[i] + "\n) </dev/null 2>&1\n";
        script += "talmo_rc=$?\n";
        if (logged) script += markStep("step-" + n + "-end") + "\n";
        script += "echo \"\n" + std::string(kMark) + "end " + n + " $talmo_rc\"\n";
    }
    if (options.mount) script += "cd /; umount " + mp + " && echo '" + kMark + "unmounted'\n";
    // Taking the target down logs what no flush had made durable yet and the log's count.
    if (mapped)
        script += std::string("dmsetup remove --noudevsync ") + kMapped + "; umount " +
                  shellQuote(devices) + "\n";
    script += "sync\necho '" + std::string(kMark) + "off'\necho o > /proc/sysrq-trigger\n";

    const std::string path = scripts_ + "/boot-" + std::to_string(boots_++) + ".sh";
    if (!writeFileExclusive(path, script)) {
        result.why = "the boot script could not be written: " + path;
        return result;
    }

    const std::string kernel = kernelPath();
    std::vector<std::string> args = {kernel,
                                     "mem=512M",
                                     "ubd0=" + std::filesystem::absolute(image_).string(),
                                     "root=/dev/root",
                                     "rootfstype=hostfs",
                                     "rootflags=/",
                                     "rw",
                                     "loglevel=4",
                                     "init=" + std::filesystem::absolute(path).string(),
                                     "con=null",
                                     "con0=fd:0,fd:1"};
    if (options.disk == UmlDisk::logWrites)
        args.insert(args.begin() + 3, "ubd1=" + std::filesystem::absolute(log_).string());
    int console = -1;
    const pid_t pid = startKernel(std::move(args), &console, &result.why);
    if (pid < 0) return result;

    auto cutPower = [&] {
        result.cut = true;
        ::kill(-pid, SIGKILL);
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    std::string pending;
    int current = -1;
    bool open = true;
    auto handleLine = [&](const std::string& line) {
        result.console += line + "\n";
        const auto at = line.find(kMark);
        if (at == std::string::npos) {
            if (current >= 0) {
                result.steps[current].out += line + "\n";
                if (!options.cutAtLine.empty() &&
                    line.find(options.cutAtLine) != std::string::npos && !result.cut)
                    cutPower();
            }
            return;
        }
        std::istringstream words(line.substr(at + std::strlen(kMark)));
        std::string word;
        words >> word;
        if (word == "booted") {
            result.booted = true;
        } else if (word == "mounted") {
            result.mounted = true;
        } else if (word == "begin") {
            words >> current;
            result.steps.resize(current + 1);
            result.steps[current].ran = true;
        } else if (word == "end") {
            int n = -1, rc = -1;
            words >> n >> rc;
            if (n >= 0 && n < static_cast<int>(result.steps.size())) {
                UmlStepResult& s = result.steps[n];
                // The end mark begins on a line of its own: the line ends it adds go.
                while (!s.out.empty() && s.out.back() == '\n')
                    s.out.pop_back();
                s.ended = true;
                s.exitCode = rc;
                if (n == options.cutAfterStep && !result.cut) cutPower();
            }
            current = -1;
        }
    };
    char buffer[4096];
    while (open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            result.timedOut = true;
            if (!result.cut) cutPower();
            break;
        }
        pollfd p{console, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
        const ssize_t n = ::read(console, buffer, sizeof buffer);
        if (n <= 0) break;
        // Heard from: the boot is not hung.
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, nl + 1);
            handleLine(line);
        }
    }
    if (!pending.empty()) handleLine(pending);
    ::close(console);
    awaitKernel(pid, result.cut);
    if (!result.booted)
        result.why = "the user-mode kernel did not run the boot script:\n" + result.console;
    else if (!result.mounted)
        result.why = "the user-mode kernel could not mount the image:\n" + result.console;
    else if (result.timedOut)
        result.why = "the boot printed nothing for " + std::to_string(options.timeoutSeconds) +
                     " s: taken for hung";
    return result;
}

FsckResult UmlFat::fsck() const {
    return fsckOf(image_);
}

FsckResult UmlFat::fsckOf(const std::string& image) {
    FsckResult r;
    const CommandResult c =
        runCommand("PATH=$PATH:/sbin:/usr/sbin fsck.fat -n " + shellQuote(image), {true});
    r.exitCode = c.exitCode;
    r.out = c.out;
    return r;
}

bool UmlFat::copyOut(const std::string& path, const std::string& to) const {
    return copyOutOf(image_, path, to);
}

bool UmlFat::copyOutOf(const std::string& image, const std::string& path, const std::string& to) {
    const CommandResult c =
        runCommand("MTOOLS_SKIP_CHECK=1 mcopy -s -n -p -m -i " + shellQuote(image) + " " +
                       shellQuote("::/" + path) + " " + shellQuote(to),
                   {false, true});
    return c.ok();
}

std::vector<std::string> UmlFat::list(const std::string& path) const {
    return listOf(image_, path);
}

std::vector<std::string> UmlFat::listOf(const std::string& image, const std::string& path) {
    const CommandResult c = runCommand(
        "MTOOLS_SKIP_CHECK=1 mdir -b -a -i " + shellQuote(image) + " " + shellQuote("::/" + path),
        {false, true});
    std::vector<std::string> names;
    if (!c.ok()) return names;
    std::istringstream in(c.out);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '/' || line.back() == '\r'))
            line.pop_back();
        const auto slash = line.find_last_of('/');
        std::string name = slash == std::string::npos ? line : line.substr(slash + 1);
        if (!name.empty() && name != "." && name != "..") names.push_back(name);
    }
    return names;
}

std::optional<WriteLog> UmlFat::writeLog(std::string* why) const {
    if (!madeLog_) {
        if (why) *why = "no boot wrote a log";
        return std::nullopt;
    }
    return WriteLog::read(log_, why);
}

bool UmlFat::replayTo(const DiskState& state, const std::string& out, std::string* why) const {
    const auto log = writeLog(why);
    return log && log->replay(start_, state, out, why);
}

std::string UmlFat::markStep(const std::string& name) const {
    return "DM_DEV_DIR=" + shellQuote(scripts_ + "/dev") + " dmsetup message " + kMapped +
           " 0 mark " + shellQuote(name);
}

std::string UmlFat::countingDiskFlushes(const std::string& step) {
    // Field 16 of a disk's statistics: the flush requests it completed.
    const std::string count = "awk '{print $16}' /sys/block/ubda/stat";
    return "( talmo_f0=$(" + count + "); ( " + step + "\n); talmo_frc=$?; echo; echo \"" +
           kFlushCount + "$(( $(" + count + ") - talmo_f0 ))\"; exit $talmo_frc )";
}

std::optional<long> UmlFat::diskFlushes(const UmlStepResult& step) {
    const auto at = step.out.rfind(kFlushCount);
    if (at == std::string::npos) return std::nullopt;
    return std::strtol(step.out.c_str() + at + std::strlen(kFlushCount), nullptr, 10);
}

}  // namespace talmo::testkit
