// burntool burn IMG.iso: one image onto the disc in the drive, by the medium's kind.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "device_classes.h"
#include "drive_flags.h"
#include "tool_session.h"

namespace burntool {

namespace {

using namespace talmo::burn;

// Writes a disc image in the way the loaded medium needs. Burn parses the arguments, passes cue
// sheets and folders to their own commands, and for an image picks a writer by the disc's profile:
// fixed packets, track-at-once or DVD. The writers share one open stream, which Burn rewinds first
// and Verify rewinds again, and they rely on Burn having checked that the image is whole 2048-byte
// sectors. FormatPacketsCommand prepares a CD-RW whose track Burn can later recognize as
// fixed-packet.
struct BurnOptions {
    int drive = 0;
    std::string image;
    int speed = 0;
    bool test = false, burnproof = false, verify = false, raw = false;
};

// Returns 1, the exit status for failure, so that a caller can report a step and leave in one
// statement.
int Fail(Session& s, const char* step) {
    std::fprintf(stderr, "burntool: %s failed: %s\n", step,
                 s.error("no drive error recorded").c_str());
    return 1;
}

// One command's worth of sectors read back: READ CD through the drive table on CDs, READ(12)
// through the transport table on DVDs.
bool ReadBack(Session& s, int drive, bool dvd, std::uint32_t address, std::uint32_t n, char* out) {
    if (!dvd) return s.base_->ReadCd(s.drive_, address, n, out, 2, 2048) == 0;
    CommandBlock b{};
    b.length = 12;
    b.cdb[0] = 0xA8;
    // SCSI fields are big-endian, so the highest byte goes first: bytes 2 to 5 hold the address, 6
    // to 9 the sector count. Address 0x00012345 is stored as 00 01 23 45.
    for (int i = 0; i < 4; ++i) {
        b.cdb[2 + i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
        b.cdb[6 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    }
    // Goes in as the buffer size and is compared afterwards, so a transfer of another length
    // counts as a failed read. CmdIn reports success as nonzero, while ReadCd above reports it as
    // 0.
    std::uint32_t length = n * 2048;
    return s.coms_->CmdIn(static_cast<std::uint32_t>(drive), &b, nullptr, nullptr, out, &length) !=
               0 &&
           length == n * 2048;
}

// Every sector of the image read back from `start` and compared.
bool Verify(Session& s, int drive, bool dvd, std::ifstream& image, std::uint64_t sectors,
            std::uint32_t start) {
    constexpr std::uint32_t kPer = 32;
    std::vector<char> want(kPer * 2048), got(kPer * 2048);
    // The writing pass may have left state flags set, and a stream with its fail flag set ignores
    // a seek; clear has to come first.
    image.clear();
    image.seekg(0);
    for (std::uint64_t done = 0; done < sectors;) {
        // The last block may be shorter: 70 sectors are read as 32, 32 and 6.
        auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPer, sectors - done));
        image.read(want.data(), n * 2048);
        if (!ReadBack(s, drive, dvd, start + static_cast<std::uint32_t>(done), n, got.data())) {
            std::fprintf(stderr, "burntool: verify: read of sector %llu failed\n",
                         static_cast<unsigned long long>(done));
            return false;
        }
        if (std::memcmp(want.data(), got.data(), n * 2048) != 0) {
            // The number counts from the start of the image, not of the disc, and names the first
            // sector of the differing block; the difference may lie in a later sector of it.
            std::fprintf(stderr, "burntool: verify: sectors from %llu differ from the image\n",
                         static_cast<unsigned long long>(done));
            return false;
        }
        done += n;
    }
    return true;
}

// One Mode 1 track written track-at-once, then the session closed for good.
int BurnCdTrackAtOnce(Session& s, const BurnOptions& o, std::ifstream& image,
                      std::uint64_t sectors) {
    const Qsi4BaseTable* t = s.base_;
    if (!DiscTakesMore(s)) return 1;
    std::uint8_t info[36];
    // Track 0xFF asks for the track still to be written. The two fields are copied as they stand,
    // so they must already be in the host's byte order; memcpy avoids an unaligned access into the
    // byte array.
    if (t->ReadTrackInfo(s.drive_, 0xFF, info) != 0) return Fail(s, "reading the next track");
    std::uint32_t start, free;
    std::memcpy(&start, info + 12, 4);
    std::memcpy(&free, info + 16, 4);
    // Bit 0x40 of this byte marks the track as blank.
    if (!(info[6] & 0x40)) {
        std::fprintf(stderr, "burntool: the disc has no blank track to write\n");
        return 1;
    }
    // Checked before the track is started, so an image that is too large leaves the disc
    // unwritten.
    if (sectors > free) {
        std::fprintf(stderr, "burntool: the image needs %llu sectors, the disc has %u free\n",
                     static_cast<unsigned long long>(sectors), free);
        return 1;
    }
    std::uint32_t options = 0;
    if (o.test) options |= CDR_TESTWRITE;
    if (o.burnproof) options |= CDR_BURNPROOF;
    if (t->StartTAO(s.drive_, 0xFF, 2, options, nullptr, nullptr) != 0)
        return Fail(s, "starting the track");
    constexpr std::uint32_t kPer = 32;
    std::vector<char> chunk(kPer * 2048);
    bool fed = true;
    for (std::uint64_t done = 0; done < sectors && fed;) {
        auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPer, sectors - done));
        image.read(chunk.data(), n * 2048);
        // The stream is tested first, so a chunk that could not be read in full is never sent to
        // the drive. Either failure clears fed and ends the loop.
        fed = image.good() && t->WriteTAO(s.drive_, 2048, n, chunk.data()) == 0;
        done += n;
    }
    // Called after a failed write too, so the started track is always ended. GetError is asked
    // afterwards because a failure may show up only here, with fed still true.
    t->FinishTAO(s.drive_);
    if (!fed || t->GetError(s.drive_, nullptr)) return Fail(s, "writing the track");
    // Leaves before the session is closed and before verifying, as both need a track that was
    // really written.
    if (o.test) {
        std::printf("test write of %llu sectors done: nothing was stored\n",
                    static_cast<unsigned long long>(sectors));
        return 0;
    }
    // CloseSession reports success as nonzero, unlike the calls above, which return 0.
    if (!t->CloseSession(s.drive_, 0, 1)) return Fail(s, "closing the session");
    if (o.verify && !Verify(s, o.drive, false, image, sectors, start)) return 1;
    std::printf("burnt %llu sectors track-at-once from %u%s\n",
                static_cast<unsigned long long>(sectors), start, o.verify ? ", verified" : "");
    return 0;
}

// Whole packets into the formatted fixed-packet track, the last one padded with zeros.
int BurnFixedPackets(Session& s, const BurnOptions& o, std::ifstream& image,
                     std::uint64_t sectors) {
    I_CDRClass* d = s.drive_;
    std::uint32_t packet = 0, start = 0, size = 0;
    // Fills in the packet length, first address and capacity of track 1, which rule the rest of
    // the function. After it succeeds, each way out goes through FinishFP.
    if (d->StartFP(1, &packet, &start, &size) != 0) return Fail(s, "starting packet writing");
    if (sectors > size) {
        d->FinishFP();
        std::fprintf(stderr, "burntool: the image needs %llu sectors, the track holds %u\n",
                     static_cast<unsigned long long>(sectors), size);
        return 1;
    }
    std::vector<char> chunk(std::size_t(packet) * 2048);
    // Steps by whole packets, so done may pass the image's end: 100 sectors in packets of 32 are
    // written at offsets 0, 32, 64 and 96, the last with 4 image sectors and 28 of zeros.
    for (std::uint64_t done = 0; done < sectors; done += packet) {
        // The buffer is reused, so without this the last packet would carry the tail of the one
        // before it.
        std::fill(chunk.begin(), chunk.end(), 0);
        auto n = std::min<std::uint64_t>(packet, sectors - done);
        image.read(chunk.data(), static_cast<std::streamsize>(n * 2048));
        if (d->WriteFP(start + static_cast<std::uint32_t>(done), packet, chunk.data()) != 0) {
            // The address is fetched before FinishFP, which sends further work to the drive
            // object. The line is left open for Fail to complete.
            std::fprintf(stderr, "burntool: packet at %u: ", d->GetFPErrorAddress());
            d->FinishFP();
            return Fail(s, "writing packets");
        }
    }
    // Packets may still be waiting to be flushed, so the result counts as part of the write and
    // must be good before anything is read back.
    if (d->FinishFP() != 0) return Fail(s, "flushing packets");
    if (o.verify && !Verify(s, o.drive, false, image, sectors, start)) return 1;
    std::printf("burnt %llu sectors in packets of %u from %u%s\n",
                static_cast<unsigned long long>(sectors), packet, start,
                o.verify ? ", verified" : "");
    return 0;
}

// DVD-R/RW reserve the image's size at the next writable address; DVD+RW write from 0.
int BurnDvd(Session& s, const BurnOptions& o, std::ifstream& image, std::uint64_t sectors,
            bool plus) {
    // The cast is unchecked. It relies on Burn coming here only when the drive's feature flags
    // include the matching DVD kind.
    auto* d = static_cast<MmcDvdClass*>(s.drive_);
    std::uint32_t start = 0;
    // For DVD+RW start stays 0, which is also where Verify then begins.
    if (!plus) {
        std::uint8_t info[36];
        if (s.base_->ReadTrackInfo(d, 0xFF, info) != 0) return Fail(s, "reading the next track");
        std::memcpy(&start, info + 12, 4);
    }
    std::uint32_t options = 0;
    if (o.test) options |= CDR_TESTWRITE;
    if (o.burnproof) options |= CDR_BURNPROOF;
    int r = plus ? d->StartDVD(0, options, 0)
                 : d->StartDVD(0xFF, options, static_cast<std::uint32_t>(sectors));
    if (r != 0) return Fail(s, "starting the DVD write");
    constexpr std::uint32_t kPer = 32;
    std::vector<char> chunk(kPer * 2048);
    for (std::uint64_t done = 0; done < sectors;) {
        auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPer, sectors - done));
        image.read(chunk.data(), n * 2048);
        if (d->WriteDVD(n, chunk.data()) != 0) return Fail(s, "writing the DVD");
        done += n;
    }
    if (d->FinishDVD() != 0) return Fail(s, "finishing the DVD");
    if (o.test && !plus) {
        std::printf("test write of %llu sectors done: nothing was stored\n",
                    static_cast<unsigned long long>(sectors));
        return 0;
    }
    // Only DVD-R/RW have a session to close here; DVD+RW goes straight from FinishDVD to
    // verifying.
    if (!plus && !s.base_->CloseSession(d, 0, 1)) return Fail(s, "closing the session");
    if (o.verify && !Verify(s, o.drive, true, image, sectors, start)) return 1;
    std::printf("burnt %llu sectors to %s from %u%s\n", static_cast<unsigned long long>(sectors),
                plus ? "DVD+RW" : "DVD-R/RW", start, o.verify ? ", verified" : "");
    return 0;
}

// A blank CD-RW laid out as one fixed-packet track.
int FormatPackets(Session& s, std::uint32_t packet) {
    int r = s.drive_->FormatDiscFP(packet);
    // Result 6 gets its own message because it means the drive lacks the ability, so the recorded
    // drive error would not explain it.
    if (r == 6) {
        std::fprintf(stderr, "burntool: the drive cannot write CD-RW\n");
        return 1;
    }
    if (r != 0) return Fail(s, "formatting for fixed packets");
    std::printf("formatted for packets of %u blocks\n", packet);
    return 0;
}

}  // namespace

int FormatPacketsCommand(const std::vector<std::string>& args) {
    Options common;
    if (!ParseOptions(args, common)) return Usage();
    long packet = 32;
    for (std::size_t i = 0; i < common.rest.size(); ++i) {
        // The value is consumed together with its option. A "--packet" with nothing after it falls
        // through to the usage text.
        if (common.rest[i] == "--packet" && i + 1 < common.rest.size()) {
            char* end = nullptr;
            packet = std::strtol(common.rest[++i].c_str(), &end, 10);
            // A rest after the digits is refused, so "32x" gives the usage text. The range check
            // comes before the cast to unsigned, where a negative number would turn into a huge
            // one.
            if (*end || packet < 0 || packet > 1000000) return Usage();
        } else {
            return Usage();
        }
    }
    Session s(common);
    if (!s.ok(common.drive)) return 1;
    return FormatPackets(s, static_cast<std::uint32_t>(packet));
}

int Burn(const std::vector<std::string>& args) {
    Options common;
    if (!ParseOptions(args, common)) return Usage();
    BurnOptions o;
    // Options and image may come in any order. A second image, an unknown option or a "--speed"
    // without a value ends in the usage text.
    for (std::size_t i = 0; i < common.rest.size(); ++i) {
        const std::string& a = common.rest[i];
        if (a == "--test") {
            o.test = true;
        } else if (a == "--burnproof") {
            o.burnproof = true;
        } else if (a == "--verify") {
            o.verify = true;
        } else if (a == "--raw") {
            o.raw = true;
        } else if (a == "--speed" && i + 1 < common.rest.size()) {
            o.speed = std::atoi(common.rest[++i].c_str());
            // Text without a leading number becomes 0 in atoi and is refused here, so 0 in o.speed
            // keeps meaning that no speed was given.
            if (o.speed <= 0 || o.speed > 255) return Usage();
        } else if (o.image.empty() && a.rfind("--", 0) != 0) {
            o.image = a;
        } else {
            return Usage();
        }
    }
    if (o.image.empty()) return Usage();
    std::error_code ec;
    // The extension is matched in lower case only, and the name must be longer than ".cue" itself.
    // This comes before the raw check, because raw is accepted for cue sheets alone.
    if (o.image.size() > 4 && o.image.compare(o.image.size() - 4, 4, ".cue") == 0)
        return BurnCue(common, o.image, o.speed, o.test, o.burnproof, o.verify, o.raw);
    if (o.raw) return Usage();
    if (std::filesystem::is_directory(o.image, ec)) {
        return BurnFolder(common, o.image, o.speed, o.test, o.burnproof, o.verify);
    }
    // Opened at the end so that tellg gives the size; the rewind below puts the stream where the
    // writers start reading.
    std::ifstream image(o.image, std::ios::binary | std::ios::ate);
    if (!image) {
        std::fprintf(stderr, "burntool: cannot read %s\n", o.image.c_str());
        return 1;
    }
    auto bytes = static_cast<std::uint64_t>(image.tellg());
    image.seekg(0);
    // An empty image is refused with the uneven ones. A file of 4096 bytes passes as 2 sectors,
    // one of 5000 does not.
    if (bytes == 0 || bytes % 2048) {
        std::fprintf(stderr, "burntool: %s is not a whole number of 2048-byte sectors\n",
                     o.image.c_str());
        return 1;
    }
    std::uint64_t sectors = bytes / 2048;

    o.drive = common.drive;
    Session s(common);
    if (!s.ok(common.drive)) return 1;
    if (o.speed) s.base_->SetWriteSpeed(s.drive_, o.speed);
    int profile = CurrentProfile(s, common.drive);
    std::uint32_t features = s.base_->GetFeatures(s.drive_);
    // The numbers are MMC profiles: 09h CD-R, 0Ah CD-RW, 11h DVD-R, 13h and 14h DVD-RW, 1Ah
    // DVD+RW. A break leads to the message at the end that the drive cannot write this disc.
    switch (profile) {
        case 0x0A: {
            std::uint8_t info[36];
            // Both bits are needed: 0x20 marks a packet track and 0x10 a fixed packet size. With
            // only one of them set, or when track 1 cannot be read as on a blank disc, the image
            // is written track-at-once.
            if (s.base_->ReadTrackInfo(s.drive_, 1, info) == 0 && (info[6] & 0x30) == 0x30)
                return BurnFixedPackets(s, o, image, sectors);
            return BurnCdTrackAtOnce(s, o, image, sectors);
        }
        case 0x09:
            return BurnCdTrackAtOnce(s, o, image, sectors);
        case 0x11:
        case 0x13:
        case 0x14:
            // This flag also guards the cast in BurnDvd, so the test must stay ahead of the call.
            if (!(features & CDRF_DVDRW)) break;
            // A restricted-overwrite DVD-RW (13h) reads as complete and is written over.
            if (profile != 0x13 && !DiscTakesMore(s)) return 1;
            return BurnDvd(s, o, image, sectors, false);
        case 0x1A:
            if (!(features & CDRF_DvdPrw)) break;
            return BurnDvd(s, o, image, sectors, true);
        case -1:
        case 0:
            std::fprintf(stderr, "burntool: no disc in the drive\n");
            return 1;
        default:
            break;
    }
    std::fprintf(stderr, "burntool: this drive cannot write a disc of profile %04x\n", profile);
    return 1;
}

}  // namespace burntool
