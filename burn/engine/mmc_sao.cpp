// Session-at-once writing: the cue sheet (and CD-TEXT) first, then every sector of the session
// in order from the first pause to the lead-out, fed by the caller through the write queue.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "cdr_qsheet.h"
#include "debug_log.h"
#include "drive_flags.h"
#include "mmc_class.h"
#include "scsi_helpers.h"
#include "sector_encoder.h"
#include "system_helpers.h"
#include "write_queue.h"

namespace talmo::burn {

namespace {

// Room for one queued sector: 2352 bytes of sector plus 96 bytes of sub-channel.
// DoSAOWriteProcessTrack spaces its batch by the same step, so sector i of a batch always begins
// at i * 2448.
constexpr std::uint32_t kSlot = 2448;
// Counted in cue lines of 8 bytes. SendCueSheetAttempt allocates exactly this many and
// CreateSAOCueSheet writes without any other bound, so the two must keep using the same constant.
constexpr std::uint32_t kCueRoom = 1000;
// Sectors per write command. At the largest block this is 16 * 2448 = 39,168 bytes.
constexpr std::uint32_t kSaoBatch = 16;

// The packs of a CD-TEXT block, cut to the whole packs the block holds.
std::uint32_t CdTextPackBytes(const std::uint8_t* block) {
    // Copied out with memcpy because the block is a plain byte buffer; the value is taken in the
    // host's byte order.
    std::uint16_t length;
    std::memcpy(&length, block, 2);
    if (length <= 2) return 0;
    // The length counts two more header bytes before the packs, and a pack has 18 bytes. A length
    // of 38 gives 36 bytes, two packs; a length of 40 gives 38, which the last line cuts to the
    // same 36.
    std::uint32_t packs = length - 2u;
    if (packs > kCdTextBlock - 4) {
        DebugLog("CD-TEXT length %ld cut to %ld", static_cast<long>(length),
                 static_cast<long>((kCdTextBlock - 4) / 18 * 18 + 2));
        // StartSAO refuses a block this long, so the cut is a second guard that keeps
        // SendSAOCDText from reading past the buffer.
        packs = (kCdTextBlock - 4) / 18 * 18;
    }
    return packs / 18 * 18;
}

// Whether a CD-TEXT block's length asks for more bytes of packs than the block holds.
bool CdTextOverflows(const std::uint8_t* block) {
    std::uint16_t length;
    std::memcpy(&length, block, 2);
    return length > 2 && length - 2u > kCdTextBlock - 4;
}

// Built on the first call and then shared; the language makes the initialisation of a local static
// safe between threads.
const SectorEncoder& Encoder() {
    static const SectorEncoder encoder;
    return encoder;
}

}  // namespace

// Gives the sub-channel part of the audio form, used both as the form byte of audio cue lines and
// to choose between 2352 and 2448-byte blocks. If both options are set, C0h wins.
std::uint8_t MmcClass::AudioForm() const {
    if (saoOptions_ & CDR_SUBCODEC0) return 0xC0;
    if (saoOptions_ & CDR_SUBCODE40) return 0x40;
    return 0x00;
}

// Checks the sheet, builds the queue and starts the writer thread; the drive's write mode and cue
// sheet are set later, on that thread. A return of 0 therefore means only that writing has been
// started. The sheet is kept by pointer and not copied, so the caller must keep it alive and
// unchanged until FinishSAO returns.
int MmcClass::StartSAO(const void* cueSheet, std::uint32_t options) {
    DebugLog("StartSAO");
    if (writeState_ != 0) {
        SetError("Already in write mode.", nullptr);
        return 1;
    }
    ClearError();
    if (!cueSheet) {
        SetError("No cue sheet.", nullptr);
        return 1;
    }
    // The lead-in carries one block: packs past it would be cut off, and with them the size
    // information that closes the block. Refused before any command reaches the drive.
    {
        std::vector<std::uint8_t> cdtext(kCdTextBlock, 0);
        static_cast<CdrQSheet*>(const_cast<void*>(cueSheet))->GetCDTEXT(cdtext.data());
        if (CdTextOverflows(cdtext.data())) {
            SetError(
                "The CD-TEXT holds more than one block (8,190 bytes of packs); write it with "
                "fewer texts or languages.",
                nullptr);
            return 1;
        }
    }
    // Without buffering the queue is just two batches of 16 deep; otherwise 2048 slots take about
    // 5 MB of sector data.
    std::uint32_t slots = (options & CDR_NOBUF) ? 32 : 2048;
    try {
        queue_ = new CDRQueueClass(slots, kSlot);
    } catch (const std::bad_alloc&) {
        SetError("Could not allocate the write queue.", nullptr);
        return 1;
    }
    sheet_ = static_cast<CdrQSheet*>(const_cast<void*>(cueSheet));
    saoOptions_ = options;
    // The state, both flags and the counters have to be set before StartThread, since the thread
    // may read them at once and the flags still hold the values of the previous write.
    writeState_ = 2;
    finishRequested_ = false;
    threadDone_ = false;
    const QSheetEntry* first = sheet_->GetEntry(0);
    // Addresses are kept unsigned though a session normally starts at -150. That start is stored
    // as 4294967146 and turns back into -150 when cast to a signed 32-bit value, so comparisons
    // must cast first.
    nextQueued_ = nextWritten_ = static_cast<std::uint32_t>(first ? first->start : 0);
    // Done before the thread exists, so these drive queries cannot fall between the commands of
    // the write.
    AddDiscInfoToDebugLog();
    if (!StartThread(SaoThread, this)) {
        // No thread is using the queue here, so it can be freed directly, and the state goes back
        // to idle so that a later start is possible.
        delete queue_;
        queue_ = nullptr;
        writeState_ = 0;
        SetError("Could not start the writer thread.", nullptr);
        return 1;
    }
    return 0;
}

// Copies the caller's sectors into the queue and blocks while it is full. The data must come in
// session order without gaps, because the address is simply counted on from the sheet's first
// entry. A return of 1 can come after part of the sectors was accepted.
int MmcClass::WriteSAO(int dataType, int sectorSize, std::uint32_t count, const void* sectors) {
    if (writeState_ != 2 || threadDone_) return 1;
    std::uint32_t offset = 0;
    switch (dataType) {
        case 1:
            if (sectorSize != 2352 && sectorSize != 2448) return 1;
            // Sub-channel forms 40h and C0h carry the caller's 96 bytes with every sector.
            if (sectorSize == 2352 && AudioForm() != 0) return 1;
            break;
        case 2:
            // User data goes behind 12 bytes of sync and 4 of header. For 2048 bytes that leaves
            // 2352 - 16 - 2048 = 288 zero bytes at the end; for the 2056 bytes of type 4, which
            // include the subheader, 280.
            if (sectorSize != 2048) return 1;
            offset = 16;
            break;
        case 4:
            if (sectorSize != 2056) return 1;
            offset = 16;
            break;
        case 5:
            if (sectorSize != 2352) return 1;
            break;
        default:
            return 1;
    }
    const std::uint32_t queued = sectorSize == 2448 ? 2448 : 2352;
    const auto size = static_cast<std::size_t>(sectorSize);
    // Sectors that start at offset 0 go into the queue as they are; the others are placed after
    // the room for sync and header, the rest of the queued size zero.
    const auto* p = static_cast<const std::uint8_t*>(sectors);
    while (count) {
        // The filler runs for each free slot before p and nextQueued_ move on, so i counts from
        // the current position of both.
        std::uint32_t put = queue_->PutRun(count, [&](QueueEntry& e, std::uint32_t i) {
            e.track = 0;
            e.address = nextQueued_ + i;
            e.dataType = static_cast<std::uint32_t>(dataType);
            e.size = queued;
            // Slots are reused, so the bytes around the user data must be cleared or an earlier
            // sector would show through.
            if (offset) {
                std::memset(e.data, 0, offset);
                std::memset(e.data + offset + size, 0, queued - offset - size);
            }
            std::memcpy(e.data + offset, p + i * size, size);
        });
        if (!put) {
            // Once the writer thread has ended nobody empties the queue, and waiting for room
            // would never end.
            if (threadDone_) return 1;
            queue_->WaitChange(10);
            continue;
        }
        nextQueued_ += put;
        p += put * size;
        count -= put;
    }
    return 0;
}

// Waits for the writer thread to end. The sheet is let go only after that, because the thread
// walks it until its last sector; when no SAO write is active the answer is 1 and nothing changes.
// A failed write is not visible in the answer.
int MmcClass::FinishSAO() {
    DebugLog("Finish SAO called.");
    const int answer = FinishWriterThread(2);
    if (answer == 0) sheet_ = nullptr;
    return answer;
}

void MmcClass::SaoThread(void* self) {
    static_cast<MmcClass*>(self)->RunWriterThread(&MmcClass::DoSAOWrite,
                                                  "Disc/Session-at-once thread started.",
                                                  "MmcSaoStartThread caught exception!");
}

// Body of the writer thread: mode page, then cue sheet with CD-TEXT, then one call per index entry
// in sheet order. Each step depends on the one before it, as the drive takes the sectors according
// to the cue sheet it has accepted.
void MmcClass::DoSAOWrite() {
    if (!SelectSAOMode()) return;
    DebugLog("DoSAOWrite: Waiting for queue to fill");
    // The cue sheet is held back until the queue is full, so that the drive does not run out of
    // data right after the start. A session smaller than the queue never fills it, hence the
    // second condition.
    while (!queue_->IsFull() && !finishRequested_)
        queue_->WaitChange(10);
    if (!PrepareSAOCueSheet() && !TryCueSheetFallbacks()) return;
    for (int i = 0;; ++i) {
        const QSheetEntry* e = sheet_->GetEntry(i);
        if (!e) break;
        // One failed piece ends the session, since later sectors could not follow on at the right
        // address. The flush below still runs.
        if (e->entryType == QSHEET_INDEX && !DoSAOWriteProcessTrack(*e)) break;
    }
    if (!Flush())
        DebugLog("DoSAOWrite: Aborted flush failure");
    else
        DebugLog("DoSAOWrite: Finished");
}

// Tries block type 1 and then 3, and keeps the accepted one in rawType_ for the raw write. The
// mode page stays set in the drive on success, so the write has to follow directly.
bool MmcClass::RawModeAccepted() {
    int open = sheet_->GetOpenState(), type = sheet_->GetSessionType();
    for (int blockType : {1, 3}) {
        if (SetRAWWriteMode(saoOptions_, open, type, blockType)) {
            rawType_ = blockType;
            return true;
        }
    }
    return false;
}

// True means that the SAO mode is set and DoSAOWrite should go on. False covers both a failure and
// a session that was already written completely in raw mode, so the caller has to stop in either
// case and must not report an error of its own.
bool MmcClass::SelectSAOMode() {
    bool forced = (saoOptions_ & CDR_FORCERAW) || (quirks_ & MMCF_FORCERAW);
    if (!forced && (features_ & CDRF_WRITESAO)) {
        if (SetSAOWriteMode(saoOptions_, sheet_->GetOpenState(), sheet_->GetSessionType()))
            return true;
        if (RawModeAccepted()) {
            // The refused mode pages have left their errors behind; this is reset before the raw
            // attempt so that they do not count against it.
            errorRecorded_ = 0;
            RunRawWrite();
        }
        return false;
    }
    DebugLog("DoSAOWrite: No CDRF_WRITESAO or CDR_FORCERAW/MMCF_FORCERAW set.");
    if (RawModeAccepted()) RunRawWrite();
    return false;
}

// The command carries the size in bytes, not lines, as three bytes with the highest first: 5 lines
// are 40 bytes, sent as 00 00 28.
bool MmcClass::SendCueSheet(const std::uint8_t* lines, std::uint32_t count) {
    CommandBlock b{};
    b.length = 10;
    b.cdb[0] = 0x5D;
    std::uint32_t size = count * 8;
    b.cdb[6] = static_cast<std::uint8_t>(size >> 16);
    b.cdb[7] = static_cast<std::uint8_t>(size >> 8);
    b.cdb[8] = static_cast<std::uint8_t>(size);
    CommandResult r{};
    std::uint32_t length = size;
    return COMS_CmdOut(device_, &b, &r, nullptr, lines, &length) != 0;
}

bool MmcClass::SendCueSheetAttempt(const std::uint8_t* cdtext, bool withCdText,
                                   std::uint8_t audioForm) {
    DebugLog("DoSAOWrite: Creating/sending cue sheet");
    std::vector<std::uint8_t> lines(kCueRoom * 8);
    std::uint32_t count = CreateSAOCueSheet(withCdText, audioForm, lines.data());
    // A count of 0 means that the sheet could not be expressed as cue lines; nothing is sent to
    // the drive then.
    if (!count || !SendCueSheet(lines.data(), count)) return false;
    if (withCdText && !SendSAOCDText(cdtext)) {
        // The cue sheet was accepted but its CD-TEXT was not. The drive is flushed before
        // PrepareSAOCueSheet sends another sheet.
        Flush();
        return false;
    }
    return true;
}

// Sends the sheet with CD-TEXT if there is any and the drive can take it, and once more without if
// that fails, so a CD-TEXT problem costs the texts but not the disc.
bool MmcClass::PrepareSAOCueSheet() {
    std::uint8_t audioForm = AudioForm();
    // Starts as zeros, so if the sheet is not asked for its texts the length reads as 0 and
    // CD-TEXT counts as absent.
    std::vector<std::uint8_t> cdtext(kCdTextBlock, 0);
    if (features_ & CDRF_WRITECDTEXT) sheet_->GetCDTEXT(cdtext.data());
    bool present = CdTextPackBytes(cdtext.data()) > 0;
    if (present) {
        DebugLog("DoSAOWrite: CDTEXT present");
        if (!(features_ & CDRF_CDTEXT)) {
            present = false;
            DebugLog("DoSAOWrite: CDTEXT not supported by dest drive");
        }
    }
    bool ok = SendCueSheetAttempt(cdtext.data(), present, audioForm);
    if (!ok && present) {
        DebugLog("DoSAOWrite: trying non-cdtext cue sheet");
        errorRecorded_ = 0;
        ok = SendCueSheetAttempt(cdtext.data(), false, audioForm);
    }
    if (!ok) {
        DebugLog("DoSAOWrite: Error creating/sending cue sheet");
        SetError("Error starting SAO mode.", nullptr);
    }
    return ok;
}

// Turns the sheet into 8-byte cue lines: a lead-in line, one line per entry, and a lead-out line
// at the session end. Returns the number of lines, or 0 if any entry cannot be expressed or the
// session end is missing, so a partial sheet is never sent.
std::uint32_t MmcClass::CreateSAOCueSheet(bool cdtext, std::uint8_t audioForm,
                                          std::uint8_t* lines) {
    const QSheetEntry* first = sheet_->GetEntry(0);
    if (!first) return 0;
    std::uint32_t count = 0;
    auto add = [&](std::uint8_t ctl, std::uint8_t track, std::uint8_t index, std::uint8_t form,
                   std::int32_t address) {
        std::uint8_t* l = lines + count * 8;
        Msf t = LbaToMsf(address);
        l[0] = ctl;
        l[1] = track;
        l[2] = index;
        l[3] = form;
        l[4] = 0;  // SCMS
        l[5] = t.m;
        l[6] = t.s;
        l[7] = t.f;
        DebugLog("CueLine: %02x %02x %02x %02x %02x %02x %02x %02x", l[0], l[1], l[2], l[3], l[4],
                 l[5], l[6], l[7]);
        ++count;
    };
    const bool hp = quirks_ & MMCF_HP9500CUE;
    const bool simple = quirks_ & MMCF_SIMPLECUE;
    // Form 41h announces CD-TEXT in the lead-in, which SendSAOCDText must then deliver before the
    // first pause.
    std::uint8_t form = cdtext ? 0x41 : 0x01;
    if (hp) {
        DebugLog("CreateSAOCueSheet: HP 9550 handling");
        if (first->dataType == 2) form = 0x14;
        if (first->dataType == 4 || first->dataType == 5) form = 0x24;
    }
    add(first->dataType == 1 ? 0x01 : 0x41, 0, 0, form, -150);

    const QSheetEntry* end = nullptr;
    bool failed = false;
    std::uint8_t lastCtl = lines[0], lastForm = 0;
    for (int i = 0; !failed; ++i) {
        const QSheetEntry* e = sheet_->GetEntry(i);
        if (!e) break;
        if (e->entryType == QSHEET_SESSION_END) {
            end = e;
            break;
        }
        if (e->entryType == QSHEET_UPC) {
            DebugLog("UPC not supported by SAO cue sheet");
            failed = true;
        } else if (e->entryType == QSHEET_MCN) {
            DebugLog("MCN not supported by SAO cue sheet");
            failed = true;
        } else if (e->entryType > QSHEET_SESSION_END) {
            DebugLog("Unknown entrytype in SAO cue sheet");
            failed = true;
        }
        if (failed) break;
        std::int32_t address = e->start;
        // Lengthens a short pause in the cue line alone. With index 0 at 9900 and index 1 at 10000
        // the gap is 100, so the line says 9850; the sheet's entry and the addresses written stay
        // as they are.
        if ((quirks_ & MMCF_FORCE150GAP) && e->index == 0) {
            const QSheetEntry* next = sheet_->GetEntry(i + 1);
            if (next && next->start - e->start < 150) address = next->start - 150;
        }
        std::uint8_t ctl;
        switch (e->dataType) {
            case 1:
                ctl = 0x01, form = audioForm;
                break;
            case 2:
                ctl = 0x41, form = simple ? 0x10 : 0x11;
                break;
            case 4:
            case 5:
                ctl = 0x41, form = simple ? 0x20 : 0x21;
                break;
            default:
                DebugLog("Unknown track data type in SAO cue");
                failed = true;
                // Skips the line for this entry; the loop condition then sees the failure and
                // ends.
                continue;
        }
        add(ctl, e->track, e->index, form, address);
        lastCtl = ctl;
        lastForm = form;
        // Checked after each line so that one place is left for the lead-out: 1 lead-in, at most
        // 998 entries and 1 lead-out make 1000.
        if (count >= kCueRoom) {
            DebugLog("Maximum number of cue lines exceeded");
            failed = true;
        }
    }
    if (failed || !end) {
        DebugLog("Error setting leadout cueline");
        return 0;
    }
    form = 0x01;
    if (hp) {
        // The lead-out takes the family of the last track's form: 10h or 11h gives 14h, 20h or 21h
        // gives 24h. Audio keeps 01h.
        DebugLog("CreateSAOCueSheet: HP 9550 handling");
        if (lastForm >= 0x10 && lastForm <= 0x1F) form = 0x14;
        if (lastForm >= 0x20 && lastForm <= 0x2F) form = 0x24;
        if (lastForm >= 0x30 && lastForm <= 0x3F) form = 0x34;
    }
    // The lead-out repeats the control byte of the last entry and starts where the session ends.
    add(lastCtl, 0xAA, 1, form, end->start);
    return count;
}

// Fills the lead-in, from the start given by the ATIP up to -151, with the packs repeated over and
// over. It must run after the cue sheet is accepted and before the first pause is written.
bool MmcClass::SendSAOCDText(const std::uint8_t* block) {
    std::uint32_t cooked = CdTextPackBytes(block);
    std::vector<std::uint8_t> raw;
    raw.reserve(cooked / 3 * 4);
    // Spreads 3 bytes over 4 symbols of 6 bits: FF 00 80 becomes 3F 30 02 00. An 18-byte pack
    // gives 24 symbols, so four packs fill the 96 bytes of one sector. The packs begin after the
    // block's 4-byte header.
    for (std::uint32_t i = 0; i + 2 < cooked; i += 3) {
        std::uint8_t b0 = block[4 + i], b1 = block[5 + i], b2 = block[6 + i];
        raw.push_back(b0 >> 2);
        raw.push_back(static_cast<std::uint8_t>(((b0 & 3) << 4) | (b1 >> 4)));
        raw.push_back(static_cast<std::uint8_t>(((b1 & 0x0F) << 2) | (b2 >> 6)));
        raw.push_back(b2 & 0x3F);
    }
    DebugLog("SendSAOCDText: cooked data %d raw data %ld", static_cast<int>(cooked),
             static_cast<long>(raw.size()));
    if (raw.empty()) return false;
    std::uint8_t atip[32];
    if (ReadAtip(atip) != 0) return false;
    // Lead-in times lie at the top of the 100-minute range and count as negative addresses. A
    // start of 97:34:23 is frame 439073, less 450150 is -11077.
    std::int32_t leadIn = (atip[8] * 60 + atip[9]) * 75 + atip[10] - 450150;
    DebugLog("SendSAOCDText: lead-in start %ld", static_cast<long>(leadIn));
    // An all-zero time gives -450150 and is refused; the upper limit leaves at least one sector to
    // write.
    if (leadIn < -450149 || leadIn > -151) return false;
    std::vector<std::uint8_t> piece(150 * 96);
    // Carries on across the writes, so a pack cut by the end of one piece continues in the next.
    std::size_t symbol = 0;
    for (std::int32_t address = leadIn; address < -150;) {
        // From -11077 there are 10927 sectors: 72 pieces of 150 and a last one of 127, which stops
        // just short of -150.
        auto n = static_cast<std::uint32_t>(std::min<std::int32_t>(150, -150 - address));
        for (std::uint32_t i = 0; i < n * 96; ++i) {
            piece[i] = raw[symbol];
            if (++symbol == raw.size()) symbol = 0;
        }
        if (!Write(static_cast<std::uint32_t>(address), n, 96, piece.data())) return false;
        address += static_cast<std::int32_t>(n);
    }
    return true;
}

// Repeats the mode page and cue sheet under other quirk flags until the drive accepts one. The
// winning flags stay in quirks_, and they must: SaoWrite reads MMCF_SIMPLECUE to send blocks that
// match the accepted forms.
bool MmcClass::TryCueSheetFallbacks() {
    DebugLog("MMCFLAGS == %0lx", static_cast<long>(quirks_));
    struct Combination {
        std::uint32_t flags;
        const char* log;
    };
    static const Combination kTries[] = {
        {MMCF_SIMPLECUE, "DoSAOWrite: Enabling MMCF_SIMPLECUE"},
        {MMCF_HP9500CUE, "DoSAOWrite: Enabling MMCF_HP9500CUE"},
        {MMCF_FORCE150GAP, "DoSAOWrite: Enabling MMCF_FORCE150GAP"},
        {MMCF_SIMPLECUE | MMCF_FORCE150GAP, "DoSAOWrite: Enabling MMCF_SIMPLECUE|MMCF_FORCE150GAP"},
        {MMCF_SIMPLECUE | MMCF_HP9500CUE, "DoSAOWrite: Enabling MMCF_SIMPLECUE|MMCF_HP9500CUE"},
        {MMCF_FORCE150GAP | MMCF_HP9500CUE, "DoSAOWrite: Enabling MMCF_FORCE150GAP|MMCF_HP9500CUE"},
        {MMCF_SIMPLECUE | MMCF_FORCE150GAP | MMCF_HP9500CUE, "DoSAOWrite: Enabling ALL"},
    };
    for (const auto& t : kTries) {
        // Skips a combination that shares any flag with those already set. This also makes the
        // removal below exact, since it can only clear flags that this try added.
        if (quirks_ & t.flags) continue;
        quirks_ |= t.flags;
        DebugLog("%s", t.log);
        errorRecorded_ = 0;
        // Its result is not needed, as the cue sheet that follows decides whether the combination
        // works.
        SetSAOWriteMode(saoOptions_, sheet_->GetOpenState(), sheet_->GetSessionType());
        if (PrepareSAOCueSheet()) return true;
        quirks_ &= ~t.flags;
    }
    DebugLog("DoSAOWrite: Could not generate valid cue sheet");
    return false;
}

// Writes the sectors from nextWritten_ up to the next index or session end. With index 0 at -150
// and index 1 at 0, last is -1 and the 150 sectors go out as nine batches of 16 and one of 6.
bool MmcClass::DoSAOWriteProcessTrack(const QSheetEntry& entry) {
    // The piece runs to the address before the next index or the session end.
    std::int32_t last = 0;
    bool found = false;
    for (int i = 0; const QSheetEntry* e = sheet_->GetEntry(i); ++i) {
        if (e->entryType != QSHEET_INDEX || e->track != entry.track || e->index != entry.index)
            continue;
        for (int j = i + 1; const QSheetEntry* n = sheet_->GetEntry(j); ++j)
            if (n->entryType == QSHEET_INDEX || n->entryType == QSHEET_SESSION_END) {
                last = n->start - 1;
                found = true;
                break;
            }
        break;
    }
    DebugLog("DoSAOWriteProcessTrack: track %d index %d start %ld last %d", entry.track,
             entry.index, static_cast<long>(entry.start), static_cast<int>(last));
    // Without a following index or session end the length of the piece is unknown, so nothing is
    // written.
    if (!found) return false;
    std::vector<std::uint8_t> batch(kSaoBatch * kSlot);
    std::uint8_t types[kSaoBatch];
    QueueEntry* run[kSaoBatch];
    while (static_cast<std::int32_t>(nextWritten_) <= last) {
        // A batch stops at the end of the piece because SaoWrite takes one data type for all its
        // blocks. The 64-bit sum keeps last + 1 from overflowing.
        std::uint32_t want = static_cast<std::uint32_t>(std::min<std::int64_t>(
            kSaoBatch, std::int64_t(last) + 1 - static_cast<std::int32_t>(nextWritten_)));
        std::uint32_t n = 0;
        while (n < want) {
            std::uint32_t got = queue_->PeekRun(run, want - n);
            if (!got) {
                // Looks again after seeing the finish request, because sectors may have been
                // queued between the first look and the request. If this second look finds some,
                // they are used as usual.
                if (finishRequested_ && !(got = queue_->PeekRun(run, want - n))) {
                    // The caller finished before handing over the whole session: the disc is
                    // incomplete, which must not read as a good write.
                    SetError("Write aborted: the session's sectors ended early.", nullptr);
                    return false;
                }
                if (!got) {
                    queue_->WaitChange(10);
                    continue;
                }
            }
            for (std::uint32_t k = 0; k < got; ++k, ++n) {
                // Copied before ReleaseRun, which gives the slots back to WriteSAO for new data.
                std::memcpy(batch.data() + std::size_t(n) * kSlot, run[k]->data, run[k]->size);
                types[n] = static_cast<std::uint8_t>(run[k]->dataType);
            }
            queue_->ReleaseRun(got);
        }
        if (!SaoWrite(static_cast<std::int32_t>(nextWritten_), n, entry.dataType, batch.data(),
                      types)) {
            DebugLog("DoSAOWrite: Aborted write failure");
            return false;
        }
        // Moves on only after a successful write, so it always names the next sector the drive
        // expects.
        nextWritten_ += n;
    }
    return true;
}

// Brings one batch into the block layout the cue sheet promised and writes it. The count may not
// exceed kSaoBatch, for which the output buffer is sized.
bool MmcClass::SaoWrite(std::int32_t address, std::uint32_t count, int dataType,
                        const std::uint8_t* batch, const std::uint8_t* types) {
    const bool simple = quirks_ & MMCF_SIMPLECUE;
    std::uint32_t block = 2352, from = 0;
    if (dataType == 1) {
        // Audio is 2352 bytes, or 2448 with sub-channel. If the caller supplied 96 extra bytes
        // without a sub-channel option, they are left behind here.
        block = AudioForm() ? 2448 : 2352;
    } else if (simple) {
        // With the simple forms the drive gets no sync or header, so copying starts at byte 16:
        // 2048 bytes of user data, or the 2336 bytes that follow the header in mode 2.
        switch (dataType) {
            case 2:
                block = 2048, from = 16;
                break;
            case 3:
            case 4:
            case 5:
                block = 2336, from = 16;
                break;
            default:
                DebugLog("SaoWrite: UNSUPPORTED DATA TYPE");
                return false;
        }
    }
    // One buffer for the whole write: a batch is written the moment it is made.
    std::vector<std::uint8_t>& out = saoOut_;
    // Grown once to the largest batch, so later writes reuse it whatever their block size.
    if (out.size() < std::size_t(count) * block) out.resize(std::size_t(kSaoBatch) * kSlot);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t* o = out.data() + std::size_t(i) * block;
        std::memcpy(o, batch + std::size_t(i) * kSlot + from, block);
        const std::int32_t lba = address + static_cast<std::int32_t>(i);
        // Data sectors use the type they were queued with, as forms 1 and 2 may be mixed within
        // one mode 2 track; the block size still comes from the piece.
        const int type = types && dataType != 1 ? types[i] : dataType;
        if (!simple) {
            // Under data forms 11h and 21h the drive takes whole sectors: sync, header, EDC and
            // parity are the host's to make.
            if (type == 2) Encoder().EncodeMode1(lba, o);
            if (type == 4) Encoder().EncodeMode2Form1(lba, o);
            if (type == 5) Encoder().EncodeMode2Form2(lba, o);
        } else if (type == 4) {
            std::memset(o + 2056, 0, 2336 - 2056);  // form 1's 2056 bytes, then zeros
        }
    }
    return Write(static_cast<std::uint32_t>(address), count, block, out.data()) != 0;
}

void MmcClass::RunRawWrite() {
    DoRAWWrite();
}

}  // namespace talmo::burn
