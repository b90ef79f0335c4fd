// Whole-address transfers: one easy handle driven through a multi handle, so that the caller's
// cancel is looked at every 50 ms whatever the server does. Redirects are followed here, not by
// the library, so that each hop's scheme is checked.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "win/http.h"
#include "win/path.h"

namespace talmo::http {

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only `text` is folded, so `prefix` must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// SHA-256 on a thread of its own, fed with copies of the body's pieces, so that hashing overlaps
// the transfer instead of adding to it.
class AsyncHash {
  public:
    AsyncHash() : worker_([this] { run(); }) {}
    ~AsyncHash() { finish(); }
    // The wait tests the queue before the piece is added, so the queue can pass the bound by one
    // piece. It runs inside curl's write callback, so waiting here holds the transfer back too.
    void add(const char* data, std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Bounded: a transfer far faster than the hash waits for it.
        roomy_.wait(lock, [this] { return queued_ < kMaxQueued; });
        // Copied, because curl's buffer is valid only during the callback.
        pieces_.emplace_back(data, n);
        queued_ += n;
        ready_.notify_one();
    }
    // Lets the worker drain what is queued, then joins it; the join is what makes reading
    // `digest_` without the lock correct. A second call, such as the destructor's, finds nothing
    // to join and returns the same digest. No piece may be added afterwards, as nobody would hash
    // it.
    std::string finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            ready_.notify_one();
        }
        if (worker_.joinable()) worker_.join();
        return digest_;
    }

  private:
    static constexpr std::size_t kMaxQueued = 32u << 20;
    void run() {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        while (true) {
            std::string piece;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return done_ || !pieces_.empty(); });
                // Reached with an empty queue only once `done_` is set, so pieces queued before
                // finish() are still hashed.
                if (pieces_.empty()) break;
                piece = std::move(pieces_.front());
                pieces_.pop_front();
                queued_ -= piece.size();
                roomy_.notify_one();
            }
            // Done outside the lock, so add() can queue further pieces meanwhile.
            hash.addData(QByteArrayView(piece.data(), static_cast<qsizetype>(piece.size())));
        }
        digest_ = hash.result().toHex().toStdString();
    }
    std::mutex mutex_;
    std::condition_variable ready_, roomy_;
    std::deque<std::string> pieces_;
    std::size_t queued_ = 0;
    bool done_ = false;
    std::string digest_;
    // Must stay the last member: members are built in order of declaration, and the thread uses
    // the others as soon as it starts.
    std::thread worker_;
};

// Where the body goes and what is known of it, shared by the curl callbacks, the driving loop and
// transfer(). Either `body` or `fd` is set by the caller. The callbacks run inside curl's calls on
// the transferring thread, so these fields need no lock.
struct Sink {
    CURL* curl = nullptr;
    std::string* body = nullptr;  // buffer mode
    int fd = -1;                  // file mode
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
    std::int64_t expected = -1;
    bool sawBody = false;
    bool tooLarge = false;
    bool writeFailed = false;
    // The last time a byte of the reply (header or body) arrived.
    std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
    // Bytes of the reply since the low-speed window began.
    std::uint64_t windowBytes = 0;
    std::unique_ptr<AsyncHash> hash = std::make_unique<AsyncHash>();

    // Run before each request of a redirect chain, so nothing of an earlier reply stays in the
    // buffer, file or digest. `tooLarge` and `writeFailed` are not cleared, as either one ends the
    // chain.
    void reset() {
        if (body) body->clear();
        if (fd >= 0) {
            if (ftruncate(fd, 0) != 0) writeFailed = true;
            // Truncating does not move the file offset; without this, a later write would leave a
            // gap of zero bytes at the front.
            lseek(fd, 0, SEEK_SET);
        }
        received = 0;
        expected = -1;
        sawBody = false;
        // Replacing the old hash destroys it, which joins its thread.
        hash = std::make_unique<AsyncHash>();
    }
};

bool success(long code) {
    return code >= 200 && code < 300;
}

// Headers count as signs of life, so a server that is still sending them is not taken for stalled.
// Returning any other size would make curl abort.
std::size_t headerSeen(char*, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    sink->lastByte = std::chrono::steady_clock::now();
    sink->windowBytes += size * count;
    return size * count;
}

// Passes on the body of 2xx replies alone. The status is already known here because headers come
// before the body. Returning 0 for a piece makes curl end the transfer, and the flag set
// beforehand tells transfer() why.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    sink->lastByte = std::chrono::steady_clock::now();
    sink->windowBytes += n;
    long code = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &code);
    if (!success(code)) return n;  // an error page or a redirect's body is not kept
    // The announced length is read once, at the first piece of body, so progress sees -1 until
    // then. A length over the limit ends the transfer before a byte is stored.
    if (!sink->sawBody) {
        sink->sawBody = true;
        curl_off_t length = -1;
        if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                CURLE_OK &&
            length >= 0) {
            sink->expected = length;
            if (static_cast<std::uint64_t>(length) > sink->limit) {
                sink->tooLarge = true;
                return 0;
            }
        }
    }
    // `received` cannot exceed `limit`, so the subtraction does not wrap. A piece that does not
    // fit is dropped whole: with a limit of 100 and 90 received, a piece of 20 leaves 90.
    if (n > sink->limit - sink->received) {
        sink->tooLarge = true;
        return 0;
    }
    if (sink->body) {
        sink->body->append(data, n);
    } else {
        std::size_t done = 0;
        // write() may take fewer bytes than asked or be interrupted by a signal, so it is repeated
        // until the piece is out.
        while (done < n) {
            const ssize_t w = ::write(sink->fd, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                sink->writeFailed = true;
                return 0;
            }
            done += static_cast<std::size_t>(w);
        }
    }
    // Hashed and counted only once stored in full, so the digest and `received` describe the same
    // bytes.
    sink->hash->add(data, n);
    sink->received += n;
    return n;
}

std::string hexDigest(QCryptographicHash& hash) {
    return hash.result().toHex().toStdString();
}

// One request of the chain, driven until it ends, the caller cancels or `deadline` passes.
// The stall time-out is kept here rather than by the library's speed average, which lags
// seconds behind a transfer that has just stopped.
CURLcode performOnce(CURL* c, const TransferRequest& request, Sink& sink, bool& cancelled,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
    // A new multi handle for each request also means a new connection pool, so each redirect
    // connects afresh.
    CURLM* multi = curl_multi_init();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    const auto stall = std::chrono::seconds(request.timeouts.stallSeconds);
    const auto connectLimit = std::chrono::seconds(request.timeouts.connectSeconds);
    // With the default time-outs this is 64 * 30 = 1920 bytes per window of 30 seconds.
    const std::uint64_t leastInWindow =
        static_cast<std::uint64_t>(std::max(request.timeouts.lowSpeedBytes, 1L)) *
        static_cast<std::uint64_t>(std::max(request.timeouts.stallSeconds, 1L));
    const auto begun = std::chrono::steady_clock::now();
    sink.lastByte = begun;
    auto windowStart = begun;
    sink.windowBytes = 0;
    curl_multi_add_handle(multi, c);
    CURLcode result = CURLE_OK;
    int running = 1;
    while (true) {
        // Moves the transfer on without blocking; the header and body callbacks run inside this
        // call.
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        // Tested before the progress callback, so a cancel cannot overturn a transfer that has
        // already ended.
        if (!running) break;
        if (request.progress && !request.progress(sink.received, sink.expected)) {
            cancelled = true;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        curl_off_t connected = 0;
        curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);  // 0 until connected
        // Until a connection exists, silence is left to curl's own connect time-out; the second
        // condition is a backstop. By default, silence ends a connected transfer after 30 seconds
        // and an unconnected one after 10 + 30 = 40.
        if (now - sink.lastByte > stall && (connected > 0 || now - begun > connectLimit + stall)) {
            result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        // Catches a server that drips bytes and so keeps renewing `lastByte`. Windows follow one
        // another without overlap: 1900 bytes in a default window end the transfer, 2000 let it go
        // on with the count back at zero. A window that closes before the connection is made is
        // not judged.
        if (now - windowStart >= stall) {
            if (connected > 0 && sink.windowBytes < leastInWindow) {
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            windowStart = now;
            sink.windowBytes = 0;
        }
        if (deadline && now >= *deadline) {
            result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        // Returns early when a socket is ready, and otherwise after 50 ms, so the callback and the
        // time-outs above are looked at again.
        curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    // curl's verdict is read only if the loop ended by itself; a time-out decided above must not
    // be overwritten.
    if (!cancelled && result == CURLE_OK) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    // The easy handle must leave the multi handle before that is freed. It stays valid, and
    // transfer() still asks it for the status and redirect address.
    curl_multi_remove_handle(multi, c);
    curl_multi_cleanup(multi);
    return result;
}

// Runs the redirect chain and turns its end into a status. The reply starts as `notOpened`, so the
// paths that set only an error text report that. The caller keeps ownership of the sink's buffer
// or descriptor.
TransferReply transfer(const TransferRequest& request, Sink& sink) {
    globalInit();
    TransferReply reply;
    std::string url = request.url;
    if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://")) {
        reply.error = "not an http address";
        return reply;
    }
    CURL* c = curl_easy_init();
    if (!c) {
        reply.error = "no client";
        return reply;
    }
    char errorText[CURL_ERROR_SIZE] = {};
    sink.curl = c;
    // The whole transfer, every redirect included, ends by its time bound.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Fixed once before the loop, so hops share it: with 40 seconds in all and 15 spent on a
    // redirect, the next request has 25 left.
    if (request.timeouts.totalSeconds > 0)
        deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(request.timeouts.totalSeconds);
    for (int hop = 0;; ++hop) {
        sink.reset();
        // Clears the options of the previous hop, so the whole set has to be given again below.
        curl_easy_reset(c);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_USERAGENT, request.userAgent.c_str());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.timeouts.connectSeconds);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &headerSeen);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
        errorText[0] = 0;
        bool cancelled = false;
        const CURLcode rc = performOnce(c, request, sink, cancelled, deadline);
        long code = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        // Copied before the outcome is judged, so failures also carry the code, address and byte
        // count.
        reply.responseCode = code;
        reply.effectiveUrl = url;
        reply.expected = sink.expected;
        reply.received = sink.received;
        // The order of these tests matters. A cancel, an oversized reply and a failed write can
        // each occur with a 2xx code, and the last two make curl report a write error, so they
        // must be told apart before `code` and `rc` are looked at.
        if (cancelled) {
            reply.status = TransferStatus::cancelled;
            reply.error = "cancelled";
            break;
        }
        if (sink.tooLarge) {
            reply.status = TransferStatus::tooLarge;
            reply.error = "the reply is larger than allowed";
            break;
        }
        if (sink.writeFailed) {
            reply.status = TransferStatus::failed;
            reply.error = "the file could not be written";
            break;
        }
        if (code >= 300 && code < 400 && rc == CURLE_OK) {
            char* next = nullptr;
            // curl supplies the address because it is not following redirects itself. A 304, for
            // example, normally has none and ends here.
            if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) {
                reply.error = "a redirect without an address";
                break;  // notOpened
            }
            // Copied, because the string belongs to the handle, which is reset for the next hop.
            const std::string target = next;
            // `hop` counts the redirects already followed. With a maximum of 5, the redirect met
            // at hop 5 is refused, so at most six requests are made; with 0, the first redirect is
            // refused.
            if (hop >= request.maxRedirects || !redirectAllowed(url, target)) {
                reply.status = TransferStatus::redirectRefused;
                reply.error = "redirect refused";
                break;
            }
            url = target;
            continue;
        }
        // A code of 0 means no status line came, so curl's own message is used, in its detailed
        // form when there is one.
        if (!success(code)) {
            reply.status = TransferStatus::notOpened;
            reply.error = code ? "HTTP status " + std::to_string(code)
                               : std::string(errorText[0] ? errorText : curl_easy_strerror(rc));
            break;
        }
        // A 2xx reply had begun, so this is `failed` and not `notOpened`.
        if (rc != CURLE_OK) {
            reply.status = TransferStatus::failed;
            reply.error = errorText[0] ? errorText : curl_easy_strerror(rc);
            break;
        }
        if (sink.expected >= 0 && static_cast<std::uint64_t>(sink.expected) != sink.received) {
            reply.status = TransferStatus::failed;
            reply.error = "the reply fell short of its length";
            break;
        }
        reply.status = TransferStatus::ok;
        break;
    }
    // Each way out of the loop passes here, so a partial body gets a digest too. The early returns
    // above leave it empty.
    reply.sha256 = sink.hash->finish();
    curl_easy_cleanup(c);
    return reply;
}

}  // namespace

TransferReply fetch(const TransferRequest& request, std::string& body) {
    Sink sink;
    sink.body = &body;
    sink.limit = request.limit;
    TransferReply reply = transfer(request, sink);
    // A failed reply leaves no body, although `received` and `sha256` still tell what had been
    // kept until then.
    if (reply.status != TransferStatus::ok) body.clear();
    return reply;
}

FileDownload::FileDownload() = default;

FileDownload::~FileDownload() {
    discard();
}

TransferReply FileDownload::run(const TransferRequest& request, const std::u16string& target) {
    // An object holds one part file at a time, so an uncommitted one from an earlier run is
    // removed first.
    discard();
    TransferReply reply;
    const auto native = fs::toNative(target);
    if (!native || native->empty() || native->back() == '/') {
        reply.status = TransferStatus::failed;
        reply.error = "no place for the file";
        return reply;
    }
    // The part file sits beside the target so that the later rename stays within one file system.
    // For "/tmp/a.bin" the pattern is "/tmp/.a.bin.part-XXXXXX", and mkostemp writes the real name
    // over the X's in place.
    const std::size_t slash = native->rfind('/');
    std::string pattern =
        native->substr(0, slash + 1) + "." + native->substr(slash + 1) + ".part-XXXXXX";
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);  // exclusive, 0600
    if (fd < 0) {
        reply.status = TransferStatus::failed;
        reply.error = std::strerror(errno);
        return reply;
    }
    // Recorded before the transfer starts, so discard() or the destructor can remove the file
    // however the run ends.
    part_ = pattern;
    target_ = *native;
    Sink sink;
    sink.fd = fd;
    sink.limit = request.limit;
    reply = transfer(request, sink);
    // close() can be the first to report a failed write, so it may turn `ok` into `failed`; an
    // earlier failure keeps its own text.
    if (::close(fd) != 0 && reply.status == TransferStatus::ok) {
        reply.status = TransferStatus::failed;
        reply.error = "the file could not be written";
    }
    if (reply.status != TransferStatus::ok) discard();
    return reply;
}

// To be called after run() has returned: a failed run has already discarded its file, so a part
// name still set then stands for a complete one. rename() swaps the target in a single step. If it
// fails, the part file stays, and the caller may try again or discard it.
bool FileDownload::commit() {
    if (part_.empty()) return false;
    if (::rename(part_.c_str(), target_.c_str()) != 0) return false;
    // Forgotten without unlinking, since the file now bears the target's name.
    part_.clear();
    return true;
}

// May be called repeatedly; with no part file it does nothing.
void FileDownload::discard() {
    if (!part_.empty()) ::unlink(part_.c_str());
    part_.clear();
}

// Reads in pieces of 1 MiB, so memory use does not grow with the file. A read error gives an empty
// string rather than the digest of the part read so far.
std::string fileSha256(const std::u16string& windowsPath) {
    const auto native = fs::toNative(windowsPath);
    if (!native) return {};
    const int fd = ::open(native->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::string buffer(1 << 20, '\0');
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        hash.addData(QByteArrayView(buffer.data(), n));
    }
    ::close(fd);
    return ok ? hexDigest(hash) : std::string();
}

// http to http, http to https and https to https pass; https to http and a target of any other
// scheme do not.
bool redirectAllowed(std::string_view from, std::string_view to) {
    const bool toHttps = startsWithNoCase(to, "https://");
    if (!toHttps && !startsWithNoCase(to, "http://")) return false;
    return toHttps || !startsWithNoCase(from, "https://");
}

// Upper-case digits pass too, whereas the digests made here are lower case, so a comparison
// between them has to ignore case.
bool isSha256Text(std::string_view text) {
    if (text.size() != 64) return false;
    for (char ch : text)
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    return true;
}

}  // namespace talmo::http
