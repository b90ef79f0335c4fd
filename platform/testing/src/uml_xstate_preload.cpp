// Preloaded into the user-mode kernel by the kit (uml_fat.cpp), never into a test: the kernel
// moves each of its processes' vector registers with PTRACE_GETREGSET/SETREGSET NT_X86_XSTATE
// and a buffer whose size it fixed for itself, while the host takes a SETREGSET only at the
// whole size of its own XSAVE area and answers EFAULT to a shorter one. On a host whose area is
// larger than the kernel's buffer (one with AMX's tiles) the kernel then panics at its first
// process. Here every such transfer reaches the host at its whole size: the kernel sees as many
// first bytes as its buffer holds, and the rest is kept here for that buffer (the kernel keeps
// each thread's state at a place of its own, and one host process runs many of its threads),
// to lie under the kernel's bytes when it sets them again.
//
// TALMO_UML_XSTATE_SHORT=<bytes> shows the kernel no more than that many bytes, as such a host
// does, so that the keeping is taken, and proven, on every host.
//
// Built without the sanitizers in every tree: their runtime cannot be preloaded into the kernel.
// Only the C library is used, and no memory of the C library's heap: the kernel lays out the
// address space around it as it likes.
#include <dlfcn.h>
#include <elf.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Ptrace = long (*)(enum __ptrace_request, ...);

// Where the XSAVE header's component bitmap lies, and its bits of the x87 and SSE registers: a
// component whose bit is clear is set to its initial state by the host, whatever its bytes say.
constexpr std::size_t kXstateBv = 512;
constexpr std::uint64_t kLegacyComponents = 0x3;

Ptrace g_real = nullptr;
std::size_t g_short = 0;  // 0: the kernel is shown what its buffer holds
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
std::size_t g_whole = 0;  // the host's whole size, once learnt

// The whole state last moved for each of the kernel's buffers.
struct Kept {
    const void* buffer;
    unsigned char* state;
    bool held;  // the state is the one the host last took or gave for the buffer
};
Kept* g_table = nullptr;
std::size_t g_capacity = 0, g_used = 0;
// The states are cut from chunks mapped here, never given back: the kernel reuses its buffers.
unsigned char* g_chunk = nullptr;
std::size_t g_chunkLeft = 0;

void* mapped(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

std::size_t slotOf(const void* buffer, std::size_t capacity) {
    return (reinterpret_cast<std::uintptr_t>(buffer) >> 3) * 0x9E3779B97F4A7C15ull & (capacity - 1);
}

bool grow() {
    const std::size_t capacity = g_capacity ? g_capacity * 2 : 1024;
    auto* table = static_cast<Kept*>(mapped(capacity * sizeof(Kept)));
    if (!table) return false;
    for (std::size_t i = 0; i < g_capacity; ++i) {
        if (!g_table[i].buffer) continue;
        std::size_t s = slotOf(g_table[i].buffer, capacity);
        while (table[s].buffer)
            s = (s + 1) & (capacity - 1);
        table[s] = g_table[i];
    }
    if (g_table) ::munmap(g_table, g_capacity * sizeof(Kept));
    g_table = table;
    g_capacity = capacity;
    return true;
}

// The kept state of `buffer`, made (not held yet) when there is none.
Kept* keptFor(const void* buffer) {
    if (g_used * 10 >= g_capacity * 7 && !grow()) return nullptr;
    std::size_t s = slotOf(buffer, g_capacity);
    for (; g_table[s].buffer; s = (s + 1) & (g_capacity - 1))
        if (g_table[s].buffer == buffer) return &g_table[s];
    const std::size_t size = (g_whole + 63) & ~std::size_t{63};
    if (g_chunkLeft < size) {
        const std::size_t chunk = size * 64;
        g_chunk = static_cast<unsigned char*>(mapped(chunk));
        if (!g_chunk) return nullptr;
        g_chunkLeft = chunk;
    }
    g_table[s] = {buffer, g_chunk, false};
    g_chunk += size;
    g_chunkLeft -= size;
    ++g_used;
    return &g_table[s];
}

long wholeMove(enum __ptrace_request request, pid_t pid, unsigned char* state) {
    iovec whole{state, g_whole};
    return g_real(request, pid, reinterpret_cast<void*>(NT_X86_XSTATE), &whole);
}

// A GETREGSET or SETREGSET of NT_X86_XSTATE whose buffer (or view of it) is shorter than the
// host's whole state, under g_lock.
long shortMove(enum __ptrace_request request, pid_t pid, iovec* iov, std::size_t shown) {
    Kept* kept = keptFor(iov->iov_base);
    if (!kept) {
        errno = ENOMEM;
        return -1;
    }
    // A buffer set before it was read (a state the kernel copied from another) lies over what
    // the process holds now.
    kept->held = kept->held && request == PTRACE_SETREGSET;
    if (!kept->held && wholeMove(PTRACE_GETREGSET, pid, kept->state) < 0) return -1;
    if (request == PTRACE_GETREGSET) {
        kept->held = true;
        std::memcpy(iov->iov_base, kept->state, shown);
        iov->iov_len = shown;
        return 0;
    }
    std::memcpy(kept->state, iov->iov_base, shown);
    if (shown < kXstateBv + sizeof(std::uint64_t)) {
        // The kernel's bytes do not reach the header: the registers it holds are taken as set.
        std::uint64_t bv;
        std::memcpy(&bv, kept->state + kXstateBv, sizeof bv);
        bv |= kLegacyComponents;
        std::memcpy(kept->state + kXstateBv, &bv, sizeof bv);
    }
    // A state the host did not take is no state of the buffer's.
    kept->held = wholeMove(PTRACE_SETREGSET, pid, kept->state) == 0;
    return kept->held ? 0 : -1;
}

// The host's whole size, read once from a stopped tracee (0 when it cannot be read).
std::size_t wholeSize(pid_t pid) {
    if (g_whole) return g_whole;
    static unsigned char probe[1 << 16];
    iovec iov{probe, sizeof probe};
    if (g_real(PTRACE_GETREGSET, pid, reinterpret_cast<void*>(NT_X86_XSTATE), &iov) == 0)
        g_whole = iov.iov_len;
    return g_whole;
}

__attribute__((constructor)) void start() {
    g_real = reinterpret_cast<Ptrace>(::dlsym(RTLD_NEXT, "ptrace"));
    if (const char* text = std::getenv("TALMO_UML_XSTATE_SHORT"); text && *text) {
        char* end = nullptr;
        const long bytes = std::strtol(text, &end, 10);
        // The host moves the state in whole 8-byte words.
        if (*end == '\0' && bytes >= 8)
            g_short = static_cast<std::size_t>(bytes) & ~std::size_t{7};
        else
            std::fprintf(stderr,
                         "talmo_uml_xstate: TALMO_UML_XSTATE_SHORT=%s is no size in bytes (8 or "
                         "more); the kernel is shown its whole buffer\n",
                         text);
    }
}

}  // namespace

extern "C" long ptrace(enum __ptrace_request request, ...) __THROW {
    va_list args;
    va_start(args, request);
    const pid_t pid = va_arg(args, pid_t);
    void* const addr = va_arg(args, void*);
    void* const data = va_arg(args, void*);
    va_end(args);
    if (!g_real) {
        errno = ENOSYS;
        return -1;
    }
    if ((request != PTRACE_GETREGSET && request != PTRACE_SETREGSET) ||
        reinterpret_cast<std::uintptr_t>(addr) != NT_X86_XSTATE || !data)
        return g_real(request, pid, addr, data);
    auto* iov = static_cast<iovec*>(data);
    std::size_t shown = iov->iov_len;
    if (g_short && g_short < shown) shown = g_short;
    // A length the host refuses is refused by the host.
    if (shown == 0 || iov->iov_len % 8 != 0) return g_real(request, pid, addr, data);
    pthread_mutex_lock(&g_lock);
    const std::size_t whole = wholeSize(pid);
    if (whole == 0 || shown >= whole) {
        pthread_mutex_unlock(&g_lock);
        return g_real(request, pid, addr, data);
    }
    static bool told = false;
    if (!told) {
        // Once on the console, so that a boot shows the keeping was taken.
        told = true;
        std::fprintf(stderr,
                     "talmo_uml_xstate: the kernel is shown %zu of the host's %zu bytes of its "
                     "processes' vector registers; the rest is kept for it\n",
                     shown, whole);
    }
    const long answer = shortMove(request, pid, iov, shown);
    const int error = errno;
    pthread_mutex_unlock(&g_lock);
    errno = error;
    return answer;
}
