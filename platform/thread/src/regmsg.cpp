// Registered window messages: one number per name for every process of the user.
//
// The number comes from a hash of the case-folded name, so that processes agree without talking
// to each other. Should two names meet on one number, the first process to register either
// claims it in a small table in the user's runtime folder ("window-messages", one line per
// name: the number in hex and the folded name in hex UTF-8), and every later registration of
// either name, in any process, reads the table and gets the same answer. The next candidates of
// a name follow a probe sequence derived from the name as well. Without a usable runtime folder
// the numbers are still derived from the names, and only collisions are settled per process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "internal.h"
#include "win/utf.h"

namespace talmo::thread {

namespace {

constexpr UINT kFirst = 0xC000;
constexpr UINT kCount = 0x4000;

std::uint32_t fnv1a(std::u16string_view s, std::uint32_t seed) {
    std::uint32_t h = seed;
    for (char16_t c : s) {
        h ^= static_cast<std::uint32_t>(c & 0xFF);
        h *= 16777619u;
        h ^= static_cast<std::uint32_t>(c >> 8);
        h *= 16777619u;
    }
    // Final avalanche so that the low bits depend on every character.
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

// The k-th candidate number of a folded name.
UINT candidate(std::u16string_view folded, UINT k) {
    std::uint32_t h = fnv1a(folded, 2166136261u);
    std::uint32_t step = (fnv1a(folded, 0x9747b28cu) % (kCount / 2)) * 2 + 1;  // odd: visits all
    return kFirst + static_cast<UINT>((h + static_cast<std::uint64_t>(k) * step) % kCount);
}

std::string hexOf(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

bool unhex(std::string_view hex, std::string* out) {
    if (hex.size() % 2) return false;
    out->clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto val = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int a = val(hex[i]), b = val(hex[i + 1]);
        if (a < 0 || b < 0) return false;
        out->push_back(static_cast<char>(a * 16 + b));
    }
    return true;
}

// The user's runtime folder for the system ($XDG_RUNTIME_DIR/talmo, else /tmp/talmo-<uid>),
// created 0700; empty when it is missing and cannot be made, or belongs to someone else.
std::string runtimeFolder() {
    std::string base;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/')
        base = std::string(xdg) + "/talmo";
    else
        base = "/tmp/talmo-" + std::to_string(::getuid());
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st {};
    if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077))
        return {};
    return base;
}

struct Registered {
    std::mutex m;
    std::map<std::u16string, UINT> byName;  // folded name -> number
    std::set<UINT> used;
};

Registered& registered() {
    static auto* r = new Registered;
    return *r;
}

// Looks the name up in (or adds it to) the shared table. 0 when the table cannot be used.
UINT fromSharedTable(Registered& r, const std::u16string& folded) {
    std::string folder = runtimeFolder();
    if (folder.empty()) return 0;
    std::string path = folder + "/window-messages";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return 0;
    if (::flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        return 0;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > (8u << 20)) break;  // a runaway file: read no further
    }
    // Every claim in the file joins this process's table: they never change.
    std::set<UINT> claimed;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;  // an unfinished line is ignored
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        std::size_t sp = line.find(' ');
        if (sp != 4) continue;
        char* stop = nullptr;
        std::string num(line.substr(0, 4));
        unsigned long v = std::strtoul(num.c_str(), &stop, 16);
        std::string name;
        if (*stop || v < kFirst || v >= kFirst + kCount || !unhex(line.substr(5), &name)) continue;
        std::u16string n16 = toUtf16(name);
        if (claimed.count(static_cast<UINT>(v))) continue;  // first claim wins
        claimed.insert(static_cast<UINT>(v));
        if (!r.byName.count(n16)) {
            r.byName[n16] = static_cast<UINT>(v);
            r.used.insert(static_cast<UINT>(v));
        }
    }
    UINT value = 0;
    auto it = r.byName.find(folded);
    if (it != r.byName.end()) {
        value = it->second;
    } else {
        for (UINT k = 0; k < kCount && !value; ++k) {
            UINT c = candidate(folded, k);
            if (!claimed.count(c) && !r.used.count(c)) value = c;
        }
        if (value) {
            char head[16];
            std::snprintf(head, sizeof head, "%04X ", value);
            std::string line = head + hexOf(toUtf8(folded)) + "\n";
            // Start on a fresh line should a writer have died half way through one.
            if (!text.empty() && text.back() != '\n') line.insert(line.begin(), '\n');
            ::lseek(fd, 0, SEEK_END);
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                value = 0;
        }
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return value;
}

}  // namespace

UINT preferredWindowMessage(std::u16string_view name) {
    return candidate(foldCase(name), 0);
}

}  // namespace talmo::thread

using namespace talmo::thread;

extern "C" UINT RegisterWindowMessageW(LPCWSTR lpString) {
    std::size_t len = talmo::u16len(lpString);
    if (len == 0 || len > 255) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string folded = talmo::foldCase({lpString, len});
    Registered& r = registered();
    std::lock_guard lock(r.m);
    auto it = r.byName.find(folded);
    if (it != r.byName.end()) return it->second;
    UINT value = fromSharedTable(r, folded);
    if (!value) {
        for (UINT k = 0; k < kCount && !value; ++k) {
            UINT c = candidate(folded, k);
            if (!r.used.count(c)) value = c;
        }
    }
    if (!value) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    r.byName[folded] = value;
    r.used.insert(value);
    return value;
}
