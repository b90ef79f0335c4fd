// Track-at-once writing: the caller queues sectors, a writer thread sends them in 64 KB batches.
#include <cstring>
#include <new>
#include <vector>

#include "debug_log.h"
#include "drive_flags.h"
#include "mmc_class.h"
#include "scsi_helpers.h"
#include "write_queue.h"

namespace talmo::burn {

// Reads disc, ATIP and track information purely for the log. A failed query is skipped or noted
// and does not stop the write that is about to start.
void MmcClass::AddDiscInfoToDebugLog() {
    const char* header = "AddDiscInfoToDebugLog ------------------------------";
    std::uint8_t d[36];
    DebugLog("%s", header);
    if (ReadDiscInfo(d) == 0) {
        DebugLog("discstatus %02x firsttrack %02x numsessions %02x", d[2], d[3], d[4]);
        DebugLog("firsttracksess %02x lasttracksess %02x flags %02x", d[5], d[6], d[7]);
        DebugLog("disctype %02x discid %08lx", d[8], static_cast<long>(ReadBe32(d + 12)));
        DebugLog("leadinstart %08lx leadoutstart %08lx", static_cast<long>(ReadBe32(d + 16)),
                 static_cast<long>(ReadBe32(d + 20)));
    } else {
        DebugLog("AddDiscInfoToDebugLog: FAILED");
    }
    DebugLog("%s", header);
    header = "AddDiscInfoToDebugLog ----------- ATIP -------------";
    DebugLog("%s", header);
    if (ReadAtip(d) == 0) {
        DebugLog("wrtpwrspd %02x uru %02x typea123 %02x", d[4], d[5], d[6]);
        DebugLog("leadin %02x %02x %02x leadout %02x %02x %02x", d[8], d[9], d[10], d[12], d[13],
                 d[14]);
        DebugLog("clvspeeds %02x powerfactor %02x erasefactor %02x", d[16], d[17], d[18]);
    } else {
        DebugLog("AddDiscInfoToDebugLog: ATIP FAILED");
    }
    DebugLog("%s", header);
    header = "AddDiscInfoToDebugLog ----------- TRACK INFO -------";
    DebugLog("%s", header);
    if (ReadTrackInfo(0xFF, d) == 0) {
        std::uint32_t v[6];
        // The six words fill bytes 8 to 31 of the reply. The second one, logged as nwa, is the
        // same field that StartTAO takes as its start address.
        std::memcpy(v, d + 8, sizeof v);
        DebugLog("tracknum %02x sessionnum %02x dmg_copy %02x", d[2], d[3], d[5]);
        DebugLog("rt_blank %02x lra_nwa %02x start %08lx", d[6], d[7], static_cast<long>(v[0]));
        DebugLog("nwa %08lx free %08lx", static_cast<long>(v[1]), static_cast<long>(v[2]));
        DebugLog("fixedsize %08lx tracksize %08lx", static_cast<long>(v[3]),
                 static_cast<long>(v[4]));
        DebugLog("lra %08lx", static_cast<long>(v[5]));
    }
    DebugLog("%s", header);
}

// Checks the track, then sets up the queue and the writer thread. Returns 6 for an unsupported
// data type and 1 for other failures; 0 means that writing has been started, not that the drive
// has accepted the mode.
int MmcClass::StartTAO(int track, int dataType, std::uint32_t options, const char* isrc,
                       const std::uint8_t* subheader) {
    DebugLog("StartTAO %lx %lx %lx %x", static_cast<long>(track), static_cast<long>(dataType),
             static_cast<long>(options), isrc ? 0 : 1);
    if (writeState_ != 0) {
        SetError("Already in write mode.", nullptr);
        return 1;
    }
    ClearError();
    // Cleared before any check, so that an ISRC or subheader from an earlier track cannot reach
    // the mode page of this one.
    taoOptions_ = 0;
    std::memset(taoIsrc_, 0, sizeof taoIsrc_);
    taoHasSub_ = false;
    std::memset(taoSub_, 0, sizeof taoSub_);
    switch (dataType) {
        case 1:
            taoSize_ = 2352;
            break;
        case 2:
            taoSize_ = 2048;
            break;
        case 4:
            // With a subheader given here the sectors are bare 2048-byte data; without it each
            // sector brings its own 8 subheader bytes, which makes 2056.
            taoSize_ = subheader ? 2048 : 2056;
            break;
        case 5:
            taoSize_ = 2332;
            break;
        default:
            SetError("Track mode not supported.", nullptr);
            return 6;
    }
    std::uint8_t info[36];
    if (ReadTrackInfo(track, info) != 0) {
        SetError("Invalid track number.", nullptr);
        return 1;
    }
    // Of these two bits the blank bit must be set and the packet bit clear: 40h passes, while 60h
    // and 00h are refused.
    if ((info[6] & 0x60) != 0x40) {
        SetError("Track is not blank or is in packet mode.", nullptr);
        return 1;
    }
    std::memcpy(&trackStart_, info + 12, 4);
    // Both counters start at the track's write address: the first numbers the queued sectors, the
    // second the ones already written.
    nextQueued_ = nextWritten_ = trackStart_;
    if (subheader) {
        taoHasSub_ = true;
        std::memcpy(taoSub_, subheader, 8);
    }
    taoOptions_ = options;
    if ((options & CDR_ISRC) && isrc) CopyBounded(taoIsrc_, isrc, 13);
    taoTrack_ = track;
    taoType_ = dataType;
    finishRequested_ = false;
    threadDone_ = false;
    AddDiscInfoToDebugLog();
    std::uint32_t slots = 2048;
    if (options & CDR_NOBUF) {
        DebugLog("StartTAO: CDR_NOBUF flag disabled internal buffer");
        slots = 32;
    }
    try {
        queue_ = new CDRQueueClass(slots, taoSize_);
    } catch (const std::bad_alloc&) {
        SetError("Could not allocate the write queue.", nullptr);
        return 1;
    }
    // Set before the thread starts and taken back if it cannot, so a failed start leaves the
    // object idle.
    writeState_ = 1;
    if (!StartThread(TaoThread, this)) {
        delete queue_;
        queue_ = nullptr;
        writeState_ = 0;
        SetError("Could not start the writer thread.", nullptr);
        return 1;
    }
    return 0;
}

// Copies sectors into the queue and blocks while it is full. On a return of 1 some of them may
// already have been queued.
int MmcClass::WriteTAO(int sectorSize, std::uint32_t count, const void* sectors) {
    if (writeState_ != 1 || threadDone_) return 1;
    if (static_cast<std::uint32_t>(sectorSize) != taoSize_) {
        DebugLog("WriteTAO: -------- INVALID SECTOR SIZE -----------");
        return 1;
    }
    const auto* p = static_cast<const std::uint8_t*>(sectors);
    while (count) {
        std::uint32_t put = queue_->PutRun(count, [&](QueueEntry& e, std::uint32_t i) {
            e.track = static_cast<std::uint32_t>(taoTrack_);
            e.address = nextQueued_ + i;
            e.dataType = static_cast<std::uint32_t>(taoType_);
            e.size = taoSize_;
            std::memcpy(e.data, p + std::size_t(i) * taoSize_, taoSize_);
        });
        if (!put) {
            // The writer thread ends early when the drive fails; without this test the caller
            // would wait for room that never comes.
            if (threadDone_) return 1;
            // The unbuffered queue has only 32 slots and drains fast, so the wait is kept shorter.
            queue_->WaitChange((taoOptions_ & CDR_NOBUF) ? 1 : 10);
            continue;
        }
        nextQueued_ += put;
        p += std::size_t(put) * taoSize_;
        count -= put;
    }
    return 0;
}

int MmcClass::FinishTAO() {
    DebugLog("Finish TAO called.");
    return FinishWriterThread(1);
}

// Shared end of both write modes: state is 1 for track-at-once and 2 for session-at-once, and a
// mismatch returns 1 without touching anything. All sectors must be queued before this call,
// because the thread takes an empty queue after the request as the end of the data.
int MmcClass::FinishWriterThread(int state) {
    if (writeState_ != state) return 1;
    finishRequested_ = true;
    // The thread may be asleep waiting for sectors; waking it lets it see the request at once.
    queue_->Wake();
    while (!threadDone_)
        queue_->WaitChange(10);
    // The queue is deleted only after threadDone_ is seen, since the writer thread uses it up to
    // that point.
    writeState_ = 0;
    delete queue_;
    queue_ = nullptr;
    return 0;
}

// Frame for both writer threads. It keeps exceptions from leaving the thread and sets threadDone_
// on either path, without which a finish would wait forever. The flush here also covers the write
// functions' early returns, which skip their own.
void MmcClass::RunWriterThread(void (MmcClass::*write)(), const char* started, const char* caught) {
    DebugLog("%s", started);
    try {
        (this->*write)();
        Flush();
    } catch (...) {
        DebugLog("%s", caught);
        Flush();
    }
    // The last touch of the object: a finish may free the queue as soon as it sees this.
    threadDone_ = true;
}

void MmcClass::TaoThread(void* self) {
    static_cast<MmcClass*>(self)->RunWriterThread(&MmcClass::DoTAOWrite,
                                                  "Track-at-once thread started.",
                                                  "MmcTaoStartThread caught exception!");
}

// Sets the mode page, waits for the queue to fill, then sends batches until the queue is empty and
// a finish was requested.
void MmcClass::DoTAOWrite() {
    std::vector<std::uint8_t> batch;
    try {
        batch.resize(65536);
    } catch (const std::bad_alloc&) {
        return;
    }
    bool alternative = false;
    if (!SetTAOWriteMode(taoType_, taoOptions_, taoHasSub_ ? taoSub_ : nullptr)) {
        // A drive may refuse 2056-byte blocks. The alternative sends 2048-byte blocks with the
        // subheader in the mode page, and as that is known only from the first sector, the mode is
        // set later, in the loop.
        if (taoSize_ != 2056) return;
        errorRecorded_ = 0;
        DebugLog("DoTAOWrite: Will try alt write mode");
        alternative = true;
    }
    DebugLog("DoTAOWrite: Waiting for queue to fill");
    // A full queue gives the drive a reserve before the first write; a track shorter than the
    // queue starts when the finish is requested.
    while (!queue_->IsFull() && !finishRequested_)
        queue_->WaitChange(10);
    RaiseThreadPriority();

    // Up to `max` of the oldest sectors; none once the queue is empty after finish was asked for.
    QueueEntry* run[65536 / 2048];  // the largest batch: 2048-byte sectors
    auto next = [&](std::uint32_t max) -> std::uint32_t {
        for (;;) {
            if (std::uint32_t got = queue_->PeekRun(run, max)) return got;
            if (finishRequested_) {
                // The caller queues everything before asking to finish: look once more.
                return queue_->PeekRun(run, max);
            }
            queue_->WaitChange((taoOptions_ & CDR_NOBUF) ? 1 : 10);
        }
    };

    // As many whole blocks as fit in 64 KB: 27 of 2352 bytes, 32 of 2048, 31 of 2056 and 28 of
    // 2332. None exceeds the 32 entries of run. The alternative keeps the 31 of its 2056-byte
    // sectors.
    const std::uint32_t perBatch = alternative ? 31 : 65536 / taoSize_;
    bool done = false;
    while (!done) {
        std::uint32_t n = 0;
        while (n < perBatch) {
            const std::uint32_t got = next(perBatch - n);
            if (!got) {
                done = true;
                break;
            }
            for (std::uint32_t k = 0; k < got; ++k, ++n) {
                const QueueEntry* e = run[k];
                if (alternative) {
                    if (!taoHasSub_) {
                        // The first sector's subheader goes into the mode page before any data is
                        // written and then stands for the whole track; those of later sectors are
                        // dropped.
                        std::memcpy(taoSub_, e->data, 8);
                        taoHasSub_ = true;
                        if (!SetTAOWriteMode(4, taoOptions_, taoSub_)) {
                            DebugLog("DoTAOWrite: Alt write mode failed");
                            return;
                        }
                    }
                    // Skips the 8 subheader bytes, leaving the 2048 bytes of user data.
                    std::memcpy(batch.data() + std::size_t(n) * 2048, e->data + 8, 2048);
                } else {
                    std::memcpy(batch.data() + std::size_t(n) * taoSize_, e->data, taoSize_);
                }
            }
            // Only now may the slots be refilled, as run points straight into the queue.
            queue_->ReleaseRun(got);
        }
        std::uint32_t block = alternative ? 2048 : taoSize_;
        if (!Write(nextWritten_, n, block, batch.data())) {
            DebugLog("DoTAOWrite: Aborted write failure");
            return;
        }
        // Counts what was really sent, so the next batch follows without a gap and the last one
        // may be shorter.
        nextWritten_ += n;
    }
    if (!Flush())
        DebugLog("DoTAOWrite: Aborted flush failure");
    else
        DebugLog("DoTAOWrite: Finished");
}

}  // namespace talmo::burn
