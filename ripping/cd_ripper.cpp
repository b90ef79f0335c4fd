/*
 * Rips one audio track at a time to a .wma file on a thread of its own. SetUp loads the ripping
 * library and has to succeed before StartRip, which reads the table of contents, fills a job and
 * starts ripThread; that runs RipTrack, which reads sectors and passes samples to the encoder
 * through a CBlockQueue. Stop sets stop_, which the read loop, the queue and the library's read
 * call are given to watch. lock_ guards the job list, the thread handle, the running flag and the
 * pointer to the active queue.
 */
#include "cd_ripper.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "win/module.h"
#include "win/text.h"
#include "win/thread.h"

namespace talmo::ripping {

namespace {

constexpr char16_t kForbidden[] = u"\\/:*?'\"<>|";

std::mutex& sinkLock() {
    static std::mutex m;
    return m;
}
std::function<void(const std::u16string&)>& sink() {
    static std::function<void(const std::u16string&)> s = [](const std::u16string& text) {
        std::fprintf(stderr, "%s\n", text::toNarrow(text, CP_UTF8).c_str());
    };
    return s;
}

std::u16string withoutForbidden(const std::u16string& text) {
    std::u16string out;
    for (char16_t c : text)
        if (std::u16string_view(kForbidden).find(c) == std::u16string_view::npos) out += c;
    return out;
}

}  // namespace

// Only the part after the last backslash is cleaned, so the drive colon and folder separators
// stay: C:\Music\01 Who?.wma becomes C:\Music\01 Who.wma. Without a folder part the whole text is
// cleaned.
std::u16string cleanFileName(const std::u16string& text) {
    const std::size_t slash = text.rfind(u'\\');
    if (slash == std::u16string::npos || slash == 0) return withoutForbidden(text);
    return text.substr(0, slash + 1) + withoutForbidden(text.substr(slash + 1));
}

std::u16string ripperString(int id) {
    switch (id) {
        case 101:
            return u"Could not load the encoder %s\nMake sure that you start DiscGrabber.dll where "
                   u"the DLLs are located\nIf you have created a short-cut, make sure the working "
                   u"directory is set correctly";
        case 104:
            return u"AudioTrack %02d";
        case 105:
            return u"no title";
        case 106:
            return u"no artist";
        case 107:
            return u"Unknown";
        default:
            return {};
    }
}

void CCDRipper::setLoadFailureSink(std::function<void(const std::u16string&)> s) {
    std::lock_guard<std::mutex> hold(sinkLock());
    sink() = std::move(s);
}

CCDRipper::CCDRipper() {
    finished_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

// The rip thread calls into the library and sets the event, so it must have ended before either is
// released; joinThread waits without limit if Stop gave up.
CCDRipper::~CCDRipper() {
    Stop();
    joinThread();
    if (module_) FreeLibrary(module_);
    if (finished_) CloseHandle(finished_);
}

// No rip may be running, since an earlier copy of the library is released first. On failure
// module_ and table_ are both null, which makes StartRip refuse.
bool CCDRipper::SetUp() {
    if (module_) {
        if (table_) op<CDRipDeinit>(23)();
        FreeLibrary(module_);
        module_ = nullptr;
        table_ = nullptr;
    }
    module_ = LoadLibraryW(u"CDRip.dll");
    if (module_) {
        auto get = reinterpret_cast<CDRipTableFn>(GetProcAddress(module_, kCDRipTableExport));
        const CDRipTable* t = get ? get() : nullptr;
        // Entries are later called by index with no further check, so a shorter table is refused
        // here.
        if (t && t->count >= kCDRipOrdinals) table_ = t;
    }
    if (!table_) {
        if (module_) FreeLibrary(module_);
        module_ = nullptr;
        std::u16string text = ripperString(101);
        text.replace(text.find(u"%s"), 2, u"CDRip.dll");
        // The sink runs with this lock held: one that calls setLoadFailureSink would wait for
        // itself.
        std::lock_guard<std::mutex> hold(sinkLock());
        if (sink()) sink()(text);
        return false;
    }
    op<CDRipInit>(13)("CDRip.ini");
    return true;
}

bool CCDRipper::ripping() const {
    std::lock_guard<std::mutex> hold(lock_);
    return threadRunning_;
}

CRipJob CCDRipper::currentJob() const {
    std::lock_guard<std::mutex> hold(lock_);
    return current_;
}

// Takes the handle out under the lock and waits outside it, as ripThread needs the lock to finish.
// A second call finds null and returns at once.
void CCDRipper::joinThread() {
    HANDLE t;
    {
        std::lock_guard<std::mutex> hold(lock_);
        t = thread_;
        thread_ = nullptr;
    }
    if (t) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
}

std::u16string CCDRipper::StartRip(int drive, int track, std::u16string title,
                                   std::u16string artist, std::u16string album, std::u16string year,
                                   std::u16string genre, std::u16string comment,
                                   std::u16string tagFileId) {
    // A record exists for tracks 1 to 99 only.
    if (track < 1 || track > 99 || !table_ || ripping()) return {};
    joinThread();
    if (title.empty()) {
        char16_t buffer[64];
        text::formatInto(buffer, 64, ripperString(104).c_str(), track);
        title = buffer;
    }
    // Unknown album, artist and genre stay empty: a placeholder written as tag data would read
    // as a real artist or album in every program that shows the file.

    drive_ = drive;
    op<CDRipSelectDrive>(4)(drive);
    info_.ReadToc(*table_);
    // A rip that ended with nobody waiting leaves the event set, and the next Stop would take that
    // for the end of the new rip.
    ResetEvent(finished_);
    info_.setTrackName(track, title);
    char16_t base[16];
    text::formatInto(base, 16, u"%02d ", track);
    // Cleaned before the path is built, so a backslash in a title can't turn into a folder: track
    // 3, AC\DC gives 03 ACDC.
    const std::u16string fileBase = withoutForbidden(base + title);
    info_.album = album;
    info_.artist = artist;
    info_.genre = genre;
    info_.year = year;
    info_.comment = comment;
    info_.tagFileId = tagFileId;
    if (!info_.IsAudioTrack(track)) return {};

    CRipJob job;
    job.title = title;
    job.artist = artist;
    job.album = album;
    job.year = year;
    job.genre = genre;
    job.comment = comment;
    job.tagFileId = tagFileId;
    job.firstSector = info_.GetTrackStart(track);
    job.lastSector = info_.GetTrackEnd(track);
    job.trackNumber = track;
    job.encoderType = kEncoderWma;
    job.outputPath = saveFolder_ + u"\\" + fileBase + u".wma";
    {
        // Held across CreateThread, so the new thread, which takes the lock first, can't clear
        // threadRunning_ before thread_ is set.
        std::lock_guard<std::mutex> hold(lock_);
        jobs_.push_back(job);
        stop_ = 0;
        threadRunning_ = true;
        thread_ = CreateThread(nullptr, 0, &CCDRipper::ripThread, this, 0, nullptr);
        if (!thread_) {
            threadRunning_ = false;
            jobs_.clear();
            return {};
        }
    }
    return cleanFileName(job.outputPath);
}

bool CCDRipper::Stop(DWORD waitMs) {
    stop_ = 1;
    bool running;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The lock keeps RipTrack from destroying the queue during this call, as it clears the
        // pointer under the same lock first.
        if (activeQueue_) activeQueue_->wake();
        running = threadRunning_;
    }
    bool ended = true;
    // The rip can end just after the wait times out, hence the second look. If it hasn't ended,
    // the handle is kept for a later join and entry 20 isn't called.
    if (running) ended = WaitForSingleObject(finished_, waitMs) == WAIT_OBJECT_0 || !ripping();
    if (ended) joinThread();
    {
        std::lock_guard<std::mutex> hold(lock_);
        jobs_.clear();
    }
    if (table_ && ended) op<CDRipEnded>(20)(0);
    return ended;
}

DWORD CCDRipper::ripThread(LPVOID self) {
    auto* r = static_cast<CCDRipper*>(self);
    CRipJob job;
    {
        std::lock_guard<std::mutex> hold(r->lock_);
        if (!r->jobs_.empty()) job = r->jobs_.front();
        r->current_ = job;
    }
    const int result = r->RipTrack(job);
    r->lastResult_ = result;
    HWND window = r->hidden_;
    {
        // Cleared before the event is set, so whoever that wakes finds no rip running. Afterwards
        // only the copy of the window handle is used.
        std::lock_guard<std::mutex> hold(r->lock_);
        r->threadRunning_ = false;
    }
    SetEvent(r->finished_);
    if (window) PostMessageW(window, UWM_RIP_TRACK_DONE, static_cast<WPARAM>(result), 0);
    return 0;
}

int CCDRipper::RipTrack(const CRipJob& job) {
    lastPercent_ = 0;
    if (progress_) progress_(drive_, job.trackNumber, 0);
    std::unique_ptr<CEncoder> encoder = createEncoder(job.encoderType);
    if (!encoder || encoder->Init(job) != 0) return kRipNotStarted;
    encoder->setDrm(drm_);
    encoder->setBitRate(bitRate_);
    std::u16string base = job.outputPath;
    if (const std::size_t dot = base.rfind(u'.'); dot != std::u16string::npos) base.resize(dot);
    if (encoder->Open(base, 44100, 2) != 0) {
        encoder->DeInit();
        return kRipNotStarted;
    }
    // A block size of 0 would keep the inner loop below from ever ending.
    const int blk = std::max(1, encoder->blockSize());
    std::int32_t chunk = 0;
    if (op<CDRipOpenRange>(9)(&chunk, job.firstSector, job.lastSector) != 0 || chunk <= 0) {
        encoder->Close(1);
        encoder->DeInit();
        return kRipNotStarted;
    }

    auto queue = std::make_unique<CBlockQueue>(encoder.get(), &stop_, blk, 256);
    {
        std::lock_guard<std::mutex> hold(lock_);
        activeQueue_ = queue.get();
    }
    const auto read = op<CDRipReadChunk>(15);
    const auto percent = op<CDRipPercent>(11);
    const auto* stopFlag = reinterpret_cast<const std::int32_t*>(&stop_);
    // Less than one block, under 2 * blk bytes, is carried over, so a full chunk still fits behind
    // it.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(chunk) + 2u * blk * 2u);
    auto* samples = reinterpret_cast<std::int16_t*>(buffer.data());
    std::size_t carried = 0;  // bytes
    bool encoderFailed = false, readFailed = false;

    std::int32_t bytes = 0;
    std::int32_t status = read(buffer.data() + carried, &bytes, stopFlag);
    while (status != 4) {
        if (stop_) break;
        // A read failure fails the track; so does a library that claims more than its chunk.
        if (status == 1 || bytes < 0 || bytes > chunk) {
            readFailed = true;
            break;
        }
        std::size_t count = (carried + static_cast<std::size_t>(bytes)) / 2;
        const int p = percent();
        if (p != lastPercent_) {
            lastPercent_ = p;
            if (progress_) progress_(drive_, job.trackNumber, p);
        }
        // With blk 1000 and 4704 bytes read there are 2352 samples: two blocks go out and 352
        // samples (704 bytes) move to the front. The next read lands behind them and gives (704 +
        // 4704) / 2 = 2704.
        std::size_t at = 0;
        while (count >= static_cast<std::size_t>(blk)) {
            if (queue->Push(samples + at, blk) != 0) {
                encoderFailed = true;
                break;
            }
            at += static_cast<std::size_t>(blk);
            count -= static_cast<std::size_t>(blk);
        }
        if (encoderFailed) break;
        std::memmove(samples, samples + at, count * 2);
        carried = count * 2;
        bytes = 0;
        status = read(buffer.data() + carried, &bytes, stopFlag);
    }
    // What is left is shorter than a block and goes out only after a normal end.
    if (!encoderFailed && !readFailed && carried > 0 && !stop_)
        encoderFailed = queue->Push(samples, static_cast<int>(carried / 2)) != 0;

    // Waits for the blocks still queued, whose errors no Push has reported. The encoder thread is
    // gone after it, so Close can't run beside EncodeChunk.
    queue->Finish();
    const int late = queue->encoderResult();
    {
        std::lock_guard<std::mutex> hold(lock_);
        activeQueue_ = nullptr;
    }
    queue.reset();
    op<CDRipCloseRange>(10)();
    // A failed read or a failing encoder (also after the last push) leaves no file.
    if (encoderFailed || readFailed || late != 0) {
        encoder->Close(1);
        encoder->DeInit();
        return kRipStopped;
    }
    // Read once, so a stop arriving during Close can't make the result disagree with the way the
    // file was closed.
    const bool stopped = stop_ != 0;
    const int closed = encoder->Close(stopped ? 1 : 0);
    encoder->DeInit();
    if (stopped || closed != 0) return kRipStopped;
    return kRipFinished;
}

}  // namespace talmo::ripping
