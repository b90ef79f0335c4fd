/*
 * Produces raw sectors for a disc session: the main data plus a 16-byte P-Q record, with CD-TEXT
 * merged separately into sub-channel bytes. SetupFromCueSheet must run first, because it turns the
 * sheet into TOC records, index ranges and six-bit symbols that the const methods then only read.
 * MakeQ picks lead-in, program or lead-out by comparing the address with -150 and the lead-out
 * start; FormatRawSector encodes and scrambles data sectors, then calls MakeQ. PutQCrc is a
 * separate step after that.
 */
#include "raw_formatter.h"

#include <cstring>

#include "cdr_qsheet.h"
#include "debug_log.h"
#include "system_helpers.h"

namespace talmo::burn {

namespace {

// A count of sectors as BCD minutes, seconds and frames (no 150-sector offset).
void PutBcdCount(std::uint8_t* p, std::int32_t count) {
    if (count < 0) count = 0;
    // 75 frames make a second and 4500 a minute: a count of 4650 gives 01:02:00.
    p[0] = BinToBcd(static_cast<std::uint8_t>(count / 4500));
    p[1] = BinToBcd(static_cast<std::uint8_t>((count % 4500) / 75));
    p[2] = BinToBcd(static_cast<std::uint8_t>(count % 75));
}

void PutBcdAddress(std::uint8_t* p, std::int32_t address) {
    Msf m = LbaToBcdMsf(address);
    p[0] = m.m;
    p[1] = m.s;
    p[2] = m.f;
}

std::uint8_t ControlOf(int dataType) {
    return dataType == 1 ? 0x01 : 0x41;
}

}  // namespace

void RawQFormatter::PutQCrc(std::uint8_t* q) {
    std::uint16_t crc = 0;
    for (int i = 0; i < 10; ++i) {
        // Most significant bit first, starting from 0. Ten zero bytes leave the register at 0,
        // which the inversion below stores as FF FF.
        crc = static_cast<std::uint16_t>(crc ^ (q[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    crc = static_cast<std::uint16_t>(~crc);
    q[10] = static_cast<std::uint8_t>(crc >> 8);
    q[11] = static_cast<std::uint8_t>(crc);
}

void RawQFormatter::AddTocEntry(std::uint8_t control, std::uint8_t point, std::uint8_t pmin,
                                std::uint8_t psec, std::uint8_t pframe, bool bcd) {
    std::uint8_t r[16] = {};
    r[0] = control;
    r[2] = BinToBcd(point);
    r[7] = bcd ? BinToBcd(pmin) : pmin;
    r[8] = bcd ? BinToBcd(psec) : psec;
    r[9] = bcd ? BinToBcd(pframe) : pframe;
    records_.insert(records_.end(), r, r + 16);
}

void RawQFormatter::SetupFromCueSheet(std::int32_t leadInStart, CdrQSheet* sheet) {
    leadIn_ = leadInStart;
    records_.clear();
    ranges_.clear();
    cdtext_.clear();
    firstTrack_ = 100, lastTrack_ = 0;
    for (int i = 0; i < 10000; ++i) {
        const QSheetEntry* e = sheet->GetEntry(i);
        if (!e) break;
        if (e->entryType == QSHEET_INDEX) {
            if (e->track < firstTrack_) firstTrack_ = e->track, firstType_ = e->dataType;
            if (e->track > lastTrack_) lastTrack_ = e->track, lastType_ = e->dataType;
        } else if (e->entryType == QSHEET_SESSION_END) {
            leadOut_ = e->start;
        }
    }
    const std::uint8_t first = ControlOf(firstType_);
    // A0h: the first track and the disc type (a type byte, not a number: it is not converted).
    AddTocEntry(first, 0xA0, static_cast<std::uint8_t>(firstTrack_), 0, 0);
    // Patches byte 8 of the record just added, so it must come straight after the A0h call;
    // passing the type through AddTocEntry would convert it to BCD.
    records_[records_.size() - 16 + 8] = static_cast<std::uint8_t>(sheet->GetSessionType());
    AddTocEntry(first, 0xA1, static_cast<std::uint8_t>(lastTrack_), 0, 0);
    Msf out = LbaToMsf(leadOut_);
    AddTocEntry(first, 0xA2, out.m, out.s, out.f);
    for (int i = 0; i < 10000; ++i) {
        const QSheetEntry* e = sheet->GetEntry(i);
        if (!e) break;
        if (e->entryType != QSHEET_INDEX) continue;
        ranges_.push_back({ControlOf(e->dataType), e->track, e->index, e->start});
        // The TOC points to where a track's index 1 starts; pre-gaps and later indexes get a range
        // but no record.
        if (e->index != 1) continue;
        Msf m = LbaToMsf(e->start);
        AddTocEntry(ControlOf(e->dataType), e->track, m.m, m.s, m.f);
    }
    // Gives the last real range an end: MakeQ reads ranges_[i + 1].start and stops before this
    // entry.
    ranges_.push_back({0, 0xAA, 1, leadOut_});

    std::uint8_t block[kCdTextBlock];
    sheet->GetCDTEXT(block);
    std::uint16_t length;
    std::memcpy(&length, block, 2);
    if (length > 2) {
        // The length counts the two bytes after itself, which are not pack data: a length of 38
        // leaves 36 bytes, two 18-byte packs, which become 48 symbols.
        std::uint32_t cooked = length - 2u;
        if (cooked > kCdTextBlock - 4) cooked = (kCdTextBlock - 4) / 18 * 18;
        cooked = cooked / 3 * 3;
        for (std::uint32_t i = 0; i < cooked; i += 3) {
            std::uint8_t b0 = block[4 + i], b1 = block[5 + i], b2 = block[6 + i];
            // Three bytes become four six-bit symbols: FF 00 FF gives 3F 30 03 3F.
            cdtext_.push_back(b0 >> 2);
            cdtext_.push_back(static_cast<std::uint8_t>(((b0 & 3) << 4) | (b1 >> 4)));
            cdtext_.push_back(static_cast<std::uint8_t>(((b1 & 0x0F) << 2) | (b2 >> 6)));
            cdtext_.push_back(b2 & 0x3F);
        }
        DebugLog("CDTEXT cooked %d raw %ld bytes", static_cast<int>(cooked),
                 static_cast<long>(cdtext_.size()));
    }
}

void RawQFormatter::MakeQ(std::int32_t address, std::uint8_t* q) const {
    std::memset(q, 0, 16);
    if (address < -150) {
        if (address < leadIn_ || records_.empty()) return;
        std::size_t count = records_.size() / 16;
        // Each TOC record is repeated in three sectors running, then the list starts again. With 5
        // records, offset 6 into the lead-in gives record 2 and offset 15 is back at record 0.
        std::size_t n = static_cast<std::size_t>((address - leadIn_) / 3) % count;
        std::memcpy(q, &records_[n * 16], 16);
        // Bytes 3-5 take the running time here, since bytes 7-9 of a TOC record already hold the
        // address it points to.
        PutBcdAddress(q + 3, address);
        return;
    }
    if (address < leadOut_) {
        for (std::size_t i = 0; i + 1 < ranges_.size(); ++i) {
            const Range& r = ranges_[i];
            const std::int32_t next = ranges_[i + 1].start;
            if (address < r.start || address >= next) continue;
            q[0] = r.control;
            q[1] = BinToBcd(r.track);
            q[2] = BinToBcd(r.index);
            if (r.index == 0) {
                // A pre-gap counts down to the next index: with next at 0, address -150 gives
                // 00:02:00 and -1 gives 00:00:01.
                PutBcdCount(q + 3, next - address);
                if (r.track == firstTrack_) q[15] = 0x80;
            } else {
                PutBcdCount(q + 3, address - r.start);
            }
            // Bit 7 of byte 15 carries the P flag. With next at 20000 it is set from 19776 to
            // 19999, 224 sectors.
            if (r.track == lastTrack_ && address > next - 225) q[15] = 0x80;
            PutBcdAddress(q + 7, address);
            return;
        }
        return;
    }
    q[0] = ControlOf(lastType_);
    q[1] = 0xAA;
    q[2] = 0x01;
    const std::int32_t into = address - leadOut_;
    PutBcdCount(q + 3, into);
    PutBcdAddress(q + 7, address);
    // After two seconds the P flag blinks: on for offsets 150 to 187, off for 188 to 224, and so
    // on each second.
    if (into >= 150 && into % 75 < 38) q[15] = 0x80;
}

void RawQFormatter::FormatRawSector(std::int32_t address, int dataType, const std::uint8_t* sector,
                                    std::uint8_t* out) const {
    std::memcpy(out, sector, 2352);
    if (dataType == 2 || dataType == 4 || dataType == 5) {
        std::uint8_t zero = out[0], eleven = out[11];
        if (dataType == 2)
            encoder_.EncodeMode1(address, out);
        else if (dataType == 4)
            encoder_.EncodeMode2Form1(address, out);
        else
            encoder_.Header(address, 2, out);
        out[0] = zero;
        out[11] = eleven;
        encoder_.Scramble(out);
    }
    MakeQ(address, out + 2352);
}

void RawQFormatter::AddCdTextBits(std::int32_t address, std::uint8_t* sub96) const {
    if (cdtext_.empty()) return;
    const std::size_t count = cdtext_.size();
    // A sector takes 96 symbols and the text repeats without a gap: with 240 symbols, the fourth
    // lead-in sector starts at 288 % 240 = 48. The address must not lie before leadIn_, or the
    // unsigned cast gives a false position.
    std::size_t at =
        static_cast<std::size_t>(static_cast<std::int64_t>(address - leadIn_) * 96) % count;
    for (int i = 0; i < 96; ++i) {
        sub96[i] |= cdtext_[at] & 0x3F;
        if (++at == count) at = 0;
    }
}

}  // namespace talmo::burn
