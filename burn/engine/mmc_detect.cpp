// MmcClass construction: what the drive can do, from page 2Ah, the drive database, the MMC-3
// features, the vendor configuration feature, trial write modes and identification quirks.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "debug_log.h"
#include "drive_flags.h"
#include "mmc_class.h"
#include "scsi_helpers.h"

namespace talmo::burn {

namespace {

// Bits for abilities still unsettled during detection. FeatureScan clears a bit once the drive's
// own answers decide the matter, and Detect then runs a trial write mode for each of these bits
// that is still set.
constexpr std::uint32_t kPendingSao = 0x200, kPendingCdText = 0x400, kPendingRaw = 0x800,
                        kPendingBurnproof = 0x1000;

struct Named {
    std::uint16_t code;
    const char* name;
};

// The profile list must stay first, because FeatureScan reads entry 0 as the list of profiles.
// Each entry costs one command to the drive and 512 bytes of stack there.
constexpr Named kMmc3Features[] = {
    {0x0000, "Profile list"},
    {0x0001, "Core"},
    {0x0002, "Morphing"},
    {0x0003, "Removable media"},
    {0x0004, "Write protect"},
    {0x0010, "Random readable"},
    {0x001D, "Multi-read"},
    {0x001E, "CD Read"},
    {0x001F, "DVD Read"},
    {0x0020, "Random writable"},
    {0x0021, "Incremental Streaming Write"},
    {0x0022, "Sector Erasable"},
    {0x0023, "Formattable"},
    {0x0024, "Defect Management"},
    {0x0025, "Write Once"},
    {0x0026, "Restricted Overwrite"},
    {0x0027, "CD-RW CAV Write"},
    {0x0028, "Mt. Ranier"},
    {0x002A, "DVD+RW"},
    {0x002C, "Rigid Restricted Overwrite"},
    {0x002D, "CD track-at-once"},
    {0x002E, "CD session-at-once"},
    {0x002F, "DVD-R/DVD-RW"},
    {0x0030, "DDCD Read"},
    {0x0031, "DDCD Write"},
    {0x0032, "DDCDRW Write"},
    {0x0100, "Power Management"},
    {0x0101, "SMART"},
    {0x0102, "Embedded Changer"},
    {0x0103, "CD Audio Play External"},
    {0x0104, "Microcode upgrade"},
    {0x0105, "Timeout"},
    {0x0106, "DVD-CSS"},
    {0x0107, "Realtime streaming"},
    {0x0108, "Unit serial no"},
    {0x010A, "Disc DCB"},
    {0x010B, "DVD CPRM"},
};

// Numbers up to 0x22 that have no case give an empty text, higher ones "Unknown": 0x15 logs
// nothing after the number, 0x2A logs "Unknown".
const char* ProfileName(unsigned profile) {
    switch (profile) {
        case 0x01:
            return "Non-removable disc";
        case 0x02:
            return "Removable disc";
        case 0x03:
            return "MO Eraseable";
        case 0x04:
            return "MO Write once";
        case 0x05:
            return "AS-MO";
        case 0x08:
            return "CD-ROM";
        case 0x09:
            return "CD-R";
        case 0x0A:
            return "CD-RW";
        case 0x10:
            return "DVD-ROM";
        case 0x11:
            return "DVD-R sequential";
        case 0x12:
            return "DVD-RAM";
        case 0x13:
            return "DVD-RW Restricted Overwrite";
        case 0x14:
            return "DVD-RW sequential";
        case 0x1A:
            return "DVD+RW rewritable";
        case 0x20:
            return "DD CD-ROM";
        case 0x21:
            return "DD CD-R";
        case 0x22:
            return "DD CD-RW";
        default:
            return profile > 0x22 ? "Unknown" : "";
    }
}

// Masking to two bits keeps the index inside the four entries whatever the drive puts in the upper
// bits.
const char* Rotation(std::uint8_t bits) {
    static const char* const kTexts[] = {"CLV", "CAV", "rsvd", "rsvd"};
    return kTexts[bits & 3];
}

// Audio CD data runs at 44,100 × 4 bytes, or 176.4 kB, a second, so this is the CD speed multiple
// rounded to nearest: 7056 gives 40 and 706 gives 4.
long Multiple(unsigned kb) {
    return std::lround(kb / 176.4);
}

// The match is case-sensitive and may lie anywhere in the text, so a short part such as a vendor
// name covers every model that carries it.
bool Contains(const char* text, const char* part) {
    return std::strstr(text, part) != nullptr;
}

struct FlagName {
    std::uint32_t bit;
    const char* name;
};

// Table order is log order. A quirk without a row here, such as MMCF_OVERBURN, is kept in quirks_
// but not printed.
constexpr FlagName kQuirkLog[] = {
    {MMCF_WRITESAO, "WRITESAO"},
    {MMCF_WRITERAW, "WRITERAW"},
    {MMCF_WRITECDTEXT, "WRITECDTEXT"},
    {MMCF_BURNPROOF, "BURNPROOF"},
    {MMCF_WRITEDAO, "WRITEDAO"},
    {MMCF_BCD2368, "BCD2368"},
    {MMCF_LGERASE, "LGERASE"},
    {MMCF_WRITERAW3, "WRITERAW3"},
    {MMCF_HP9500CUE, "HP9500CUE"},
    {MMCF_SIMPLECUE, "SIMPLECUE"},
    {MMCF_FORCE150GAP, "FORCE150GAP"},
    {MMCF_WRITERSCODE, "WRITERSCODE"},
    {MMCF_WRITECSCODE, "WRITECSCODE"},
    {MMCF_ROUNDROCK, "ROUNDROCK"},
    {MMCF_MMC3, "MMC3"},
    {MMCF_DVDR, "DVDR"},
    {MMCF_DVDRW, "DVDRW"},
    {MMCF_FORCERAW, "FORCERAW"},
    {MMCF_REJECTC2, "REJECTC2"},
};

// METHOD2 comes twice: the log of a detection has always listed it so.
constexpr FlagName kFeatureLog[] = {
    {CDRF_METHOD2, "METHOD2"},
    {CDRF_CDR, "CDR"},
    {CDRF_CDRW, "CDRW"},
    {CDRF_READCDDA, "READCDDA"},
    {CDRF_CDDAACCURATE, "CDDAACCURATE"},
    {CDRF_SUBCODE, "SUBCODE"},
    {CDRF_RAWSUBCODE, "RAWSUBCODE"},
    {CDRF_READC2, "READC2"},
    {CDRF_ISRC, "ISRC"},
    {CDRF_UPC, "UPC"},
    {CDRF_METHOD2, "METHOD2"},
    {CDRF_CDTEXT, "CDTEXT"},
    {CDRF_WRITETAO, "WRITETAO"},
    {CDRF_WRITESAO, "WRITESAO"},
    {CDRF_WRITEDAO, "WRITEDAO"},
    {CDRF_WRITECDTEXT, "WRITECDTEXT"},
    {CDRF_WRITERAW, "WRITERAW"},
    {CDRF_BURNPROOF, "BURNPROOF"},
    {CDRF_OVERBURN, "OVERBURN"},
    {CDRF_WRITERSCODE, "WRITERSCODE"},
    {CDRF_WRITECSCODE, "WRITECSCODE"},
    {CDRF_ROUNDROCK, "ROUNDROCK"},
    {CDRF_MMC3, "MMC3"},
    {CDRF_DVDR, "DVDR"},
    {CDRF_DVDRW, "DVDRW"},
};

// Quirk bits from the database that stand for a feature of the same name.
constexpr std::pair<std::uint32_t, std::uint32_t> kQuirkToFeature[] = {
    {MMCF_WRITESAO, CDRF_WRITESAO},
    {MMCF_WRITERAW, CDRF_WRITERAW},
    {MMCF_WRITECDTEXT, CDRF_WRITECDTEXT},
    {MMCF_BURNPROOF, CDRF_BURNPROOF},
    {MMCF_WRITEDAO, CDRF_WRITEDAO},
    {MMCF_OVERBURN, CDRF_OVERBURN},
    {MMCF_WRITERSCODE, CDRF_WRITERSCODE},
    {MMCF_WRITECSCODE, CDRF_WRITECSCODE},
    {MMCF_ROUNDROCK, CDRF_ROUNDROCK},
    {MMCF_MMC3, CDRF_MMC3},
    {MMCF_DVDR, CDRF_DVDR},
    {MMCF_DVDRW, CDRF_DVDRW},
};

// A SCSI device reports a pending unit attention, for instance after a reset or disc change, by
// failing the next command. Both results are dropped so that such a report is used up here and not
// by the query that follows.
void TwoTestUnitReady(std::uint32_t device) {
    CommandResult ignored{};
    TestUnitReady(device, &ignored);
    TestUnitReady(device, &ignored);
}

}  // namespace

// Opens the transport when no devices are counted yet, then reads the count again, so an index
// that is still out of range gives 0 without a command being sent.
int IsMmcDevice(std::uint32_t device) {
    if (COMS_GetDeviceCount() == 0) COMS_Open();
    if (device >= COMS_GetDeviceCount()) return 0;
    TwoTestUnitReady(device);
    std::uint8_t page[32] = {};
    // The page code is compared as well as the return value, so an answer that holds some other
    // page does not count.
    if (ModeSense10(device, 0x2A, sizeof page, page) && page[0] == 0x2A) {
        DebugLog("Device %ld is an MMC device.", static_cast<long>(device));
        return 1;
    }
    DebugLog("Device %ld not an MMC device.", static_cast<long>(device));
    return 0;
}

// Detect sends commands to the drive and may change its write parameters, so constructing this
// object is not passive and should not happen while the drive is busy with another job.
MmcClass::MmcClass(std::uint32_t device, I_CDR4DriveDB* db) : CdrClassPhysical(device, db) {
    Detect();
}

// A running track-at-once write has a thread that works on this object, so it must be finished
// before the members go. The database passed to the constructor is owned from then on and deleted
// here.
MmcClass::~MmcClass() {
    if (writeState_ == 1) FinishTAO();
    delete db_;
}

// Page 2Ah gives the base features. After that a drive database, when there is one, decides the
// rest; without one the drive is probed by feature queries and trial write modes. The
// identification quirks come last and apply in both cases.
void MmcClass::Detect() {
    DebugLog("MmcClass: Created device on id %ld", static_cast<long>(device_));
    // A failed inquiry leaves an empty string, so none of the name tests below match.
    if (!COMS_Inquiry(device_, identification_)) std::memset(identification_, 0, 29);
    TwoTestUnitReady(device_);
    letter_ = static_cast<char>(COMS_GetDriveLetter(device_));

    std::uint8_t page[32] = {};
    if (!ModeSense10(device_, 0x2A, sizeof page, page)) {
        DebugLog("MmcClass: Device failed read of mode page 2a.");
        // Without page 2Ah the database's feature word is taken whole. A word of 0, or no
        // database, leaves audio reading alone; CDRF_CDR is then missing, so the trial write modes
        // below are skipped.
        features_ = db_ ? db_->GetFlag(kDriveDbFeatureKey) : 0;
        if (features_ == 0) {
            DebugLog("MmcClass: No database entry found");
            features_ = CDRF_READCDDA;
        }
    } else {
        // Collected in a local and stored at the end. As an example, page[5] = 0x05 gives
        // READCDDA, SUBCODE and, because bit 3 is clear, RAWSUBCODE.
        std::uint32_t f = 0;
        if (page[2] & 0x04) f |= CDRF_METHOD2;
        if (page[3] & 0x01) f |= CDRF_CDR;
        if (page[3] & 0x02) f |= CDRF_CDRW;
        if (page[3] & 0x10) f |= CDRF_DVDR;
        if (page[5] & 0x01) f |= CDRF_READCDDA;
        if (page[5] & 0x02) f |= CDRF_CDDAACCURATE;
        if (page[5] & 0x04) f |= CDRF_SUBCODE;
        // The sense is inverted here: bit 3 says the drive delivers R-W data already
        // de-interleaved and corrected, so a clear bit means raw sub-channel data.
        if (!(page[5] & 0x08)) f |= CDRF_RAWSUBCODE;
        if (page[5] & 0x10) f |= CDRF_READC2;
        if (page[5] & 0x20) f |= CDRF_ISRC;
        if (page[5] & 0x40) f |= CDRF_UPC;
        // Track-at-once has no bit of its own in this page; it is derived from the ability to
        // write CD-R, and CD-Text reading is assumed for each drive that answered.
        if (f & CDRF_CDR) f |= CDRF_WRITETAO;
        features_ = f | CDRF_CDTEXT;
    }

    quirks_ = 0;
    if (db_) {
        // The database replaces probing altogether: no feature scan and no trial modes run on this
        // path. Its quirk bits can add features to those from page 2Ah, and MMCF_REJECTC2 is the
        // one that takes a feature away.
        quirks_ = db_->GetFlag(kDriveDbQuirkKey);
        for (auto [quirk, feature] : kQuirkToFeature)
            if (quirks_ & quirk) features_ |= feature;
        if ((quirks_ & MMCF_REJECTC2) && (features_ & CDRF_READC2)) {
            DebugLog("MmcClass: CDRF_READC2 turned off by MMCF_REJECTC2");
            features_ &= ~CDRF_READC2;
        }
    } else {
        // These names grant features before any probing. BURNPROOF given here is provisional,
        // since a refused burnproof trial further down clears it again.
        const char* id = identification_;
        if (Contains(id, "PX-W1210") || Contains(id, "PX-W1610") || Contains(id, "PX-S88T"))
            features_ |= CDRF_BURNPROOF;
        if (Contains(id, "PLEXTOR")) features_ |= CDRF_READC2;
        if (Contains(id, "Writer+ 9500")) {
            DebugLog("MmcClass: Enabled HP 9500 CUE sheet support");
            quirks_ |= MMCF_HP9500CUE;
        }
        // All bits set means nothing is settled yet.
        std::uint32_t pending = 0xFFFF;
        // The scan adds features and clears pending bits even when it returns false; the return
        // value decides nothing but the MMC3 flag.
        if (FeatureScan(pending)) {
            DebugLog("MmcClass: Drive is MMC3");
            features_ |= CDRF_MMC3;
        }
        if (VendorConfigurationTest()) DebugLog("MmcClass: Drive is round rock");
        // The trials send write parameter pages and take the drive's acceptance as proof of the
        // ability. Nothing is written to a disc, but they make sense for recorders alone.
        if (features_ & CDRF_CDR) {
            if (pending & kPendingSao) {
                pending &= ~(kPendingSao | kPendingCdText);
                DebugLog("MmcClass: Testing for SAO write mode");
                // Acceptance of the session-at-once page also counts as proof of CD-Text writing.
                // A refusal adds nothing and does not remove what FeatureScan has already granted.
                if (SetSAOWriteMode(0, 1, 0x20)) {
                    DebugLog("MmcClass: Enabled SAO write mode by TEST");
                    features_ |= CDRF_WRITESAO;
                    pending &= ~kPendingCdText;
                    DebugLog("MmcClass: Enabled CD-Text writing by TEST");
                    features_ |= CDRF_WRITECDTEXT;
                }
            }
            if (pending & kPendingRaw) {
                pending &= ~kPendingRaw;
                DebugLog("MmcClass: Testing for RAW write mode 3");
                // Block type 3 is tried first because it carries the full P-W sub-channel, which
                // is why it brings CD-Text writing with it. Type 1 is tried after a refusal and
                // grants raw writing without CD-Text or the WRITERAW3 quirk.
                if (SetRAWWriteMode(0, 0, 0, 3)) {
                    pending &= ~kPendingCdText;
                    DebugLog("MmcClass: Enabled RAW write mode 3 by TEST");
                    features_ |= CDRF_WRITERAW | CDRF_WRITECDTEXT;
                    quirks_ |= MMCF_WRITERAW3;
                } else {
                    DebugLog("MmcClass: Testing for RAW write mode 1");
                    if (SetRAWWriteMode(0, 0, 0, 1)) {
                        pending &= ~kPendingCdText;
                        DebugLog("MmcClass: Enabled RAW write mode by TEST");
                        features_ |= CDRF_WRITERAW;
                    }
                }
            }
            if (pending & kPendingBurnproof) {
                pending &= ~kPendingBurnproof;
                // The feature is switched on for the length of the trial and withdrawn if the
                // drive refuses the page.
                features_ |= CDRF_BURNPROOF;
                DebugLog("MmcClass: Testing for burnproof");
                if (!SetTAOWriteMode(1, CDR_BURNPROOF, nullptr))
                    features_ &= ~CDRF_BURNPROOF;
                else
                    DebugLog("MmcClass: Enabled burnproof write mode by TEST");
                // Sends the plain track-at-once page again, so that the burnproof option of the
                // trial does not stay set in the drive.
                SetTAOWriteMode(1, 0, nullptr);
            }
        }
    }

    const char* id = identification_;
    // The runs of blanks are part of the match: inquiry data pads the vendor to 8 characters and
    // the product to 16, so "TEAC" is followed by four blanks. Changing the spacing would stop the
    // match.
    if (Contains(id, "TEAC    CD-532E-B       ") || Contains(id, "SONY") ||
        Contains(id, "LG      CD-RW CED-8080B")) {
        DebugLog("MmcClass: will force BCD conversion on q-subcode");
        quirks_ |= MMCF_BCD2368;
    }
    // This model receives two quirks, the BCD conversion from the test above and the erase
    // handling here.
    if (Contains(id, "LG      CD-RW CED-8080B")) {
        DebugLog("MmcClass: forcing LG erase handling on");
        quirks_ |= MMCF_LGERASE;
    }
    if (Contains(id, "PX-W1210")) quirks_ |= MMCF_WRITERAW3;
    // A prefix, so it matches every identification that contains PX-W124 whatever follows.
    if (Contains(id, "PX-W124")) {
        features_ |= CDRF_WRITERSCODE | CDRF_WRITECSCODE;
        quirks_ |= MMCF_SIMPLECUE;
    }
    // Overrules the RAWSUBCODE result derived from page 2Ah above, and holds for database entries
    // too.
    if (Contains(id, "PLEXTOR")) features_ |= CDRF_RAWSUBCODE;

    LogFlags();
    // Refused trials may have recorded an error. As the class keeps the first error of a job, one
    // left here would hide the first real one.
    ClearError();
}

void MmcClass::LogFlags() {
    for (const auto& q : kQuirkLog)
        if (quirks_ & q.bit) DebugLog("MmcClass: MMCF_%s", q.name);
    for (const auto& f : kFeatureLog)
        if (features_ & f.bit) DebugLog("MmcClass: CDRF_%s", f.name);
}

// Asks for each feature in the table, then reads the write speeds from page 2Ah and the
// performance data. Most of it goes to the log; the buffer underrun, session-at-once and raw bits
// also change features_, quirks_ and pending. True means that at least one write speed descriptor
// was read.
bool MmcClass::FeatureScan(std::uint32_t& pending) {
    constexpr std::size_t kCount = std::size(kMmc3Features);
    // All answers are fetched before any is logged. With 37 entries this takes about 19 KB of
    // stack.
    std::uint8_t kept[kCount][512];
    std::uint32_t keptLength[kCount] = {};
    for (std::size_t i = 0; i < kCount; ++i) {
        std::uint32_t length = 512;
        std::memset(kept[i], 0, 512);
        // A length of 0 marks a feature the drive did not give. Present ones count as at least 32
        // bytes: the buffer was zeroed, so the fixed offsets read below are defined even for an
        // 8-byte answer, where missing fields read as 0.
        if (GetConfigurationFeature(device_, kMmc3Features[i].code, kept[i], &length, nullptr, 2))
            keptLength[i] = std::max<std::uint32_t>(length, 32);
    }

    if (keptLength[0]) {
        const std::uint8_t* d = kept[0];
        // Byte 3 holds the length after the 4-byte header. With d[3] = 8 the end is 12, giving
        // profiles at offsets 4 and 8; the kept length caps a larger claim.
        std::uint32_t end = std::min<std::uint32_t>(d[3] + 4u, keptLength[0]);
        for (std::uint32_t at = 4; at + 4 <= end; at += 4) {
            unsigned profile = ReadBe16(d + at);
            DebugLog("MMC3: Profile (%x) %s", profile, ProfileName(profile));
        }
    }
    for (std::size_t i = 0; i < kCount; ++i) {
        if (!keptLength[i]) continue;
        const std::uint8_t* d = kept[i];
        DebugLog("MMC3: Feature(%03x) %s", kMmc3Features[i].code, kMmc3Features[i].name);
        switch (kMmc3Features[i].code) {
            case 0x0001:
                DebugLog("MMC3 Core: interface standard %lx", static_cast<long>(ReadBe32(d + 4)));
                break;
            case 0x0002:
                DebugLog("MMC3 Morphing: async event status %x", d[4] & 1);
                break;
            case 0x0003:
                DebugLog("MMC3 Removable: lock%x pvnt jumper%x eject%x loading%x", d[4] & 1,
                         (d[4] >> 2) & 1, (d[4] >> 3) & 1, d[4] >> 5);
                break;
            case 0x0010:
                DebugLog("MMC3 Random Read: log block size %ld physical blocking %d",
                         static_cast<long>(ReadBe32(d + 4)), ReadBe16(d + 8));
                break;
            case 0x0020:
                // This descriptor starts with a 4-byte last block address, so the block size sits
                // at offset 8, not at 4 as in the features logged by the neighbouring cases.
                DebugLog("MMC3 Random Write: log block size %ld physical blocking %d pp %d",
                         static_cast<long>(ReadBe32(d + 8)), ReadBe16(d + 12), d[14] & 1);
                break;
            case 0x0025:
                DebugLog("MMC3 Random Write: log block size %ld physical blocking %d pp %d",
                         static_cast<long>(ReadBe32(d + 4)), ReadBe16(d + 8), d[10] & 1);
                break;
            case 0x0021: {
                int links = d[7];
                DebugLog("MMC3 Inc Stream Write: data support %x buf %x numlinks %d",
                         ReadBe16(d + 4), d[6] & 1, links);
                // The link count comes from the drive, so the loop also stops at the end of the
                // kept answer.
                for (int l = 0; l < links && 8u + l < keptLength[i]; ++l)
                    DebugLog("MMC3 Inc Stream Write: link size %d", d[8 + l]);
                // The drive itself reports buffer underrun protection, so the feature is granted
                // and the burnproof trial in Detect is cancelled. The two cases below do the same
                // with bit 6 of their byte 4.
                if (d[6] & 1) {
                    DebugLog("MMC3 Inc Stream Write: Enabled BURNPROOF");
                    features_ |= CDRF_BURNPROOF;
                    pending &= ~kPendingBurnproof;
                }
                break;
            }
            case 0x002D:
                DebugLog("MMC3 CDTAO: datasup%x rwsub%x cdrw%x test%x rwpack%x rwraw%x BUF%x",
                         ReadBe16(d + 6), d[4] & 1, (d[4] >> 1) & 1, (d[4] >> 2) & 1,
                         (d[4] >> 3) & 1, (d[4] >> 4) & 1, (d[4] >> 6) & 1);
                if (d[4] & 0x40) {
                    DebugLog("MMC3 CDTAO: Enabled BURNPROOF");
                    features_ |= CDRF_BURNPROOF;
                    pending &= ~kPendingBurnproof;
                }
                break;
            case 0x002E:
                DebugLog("MMC3 CDSAO: maxcue%lx rwsub%x cdrw%x test%x raw%x rawmulti%x sao%x BUF%x",
                         static_cast<long>((d[5] << 16) | (d[6] << 8) | d[7]), d[4] & 1,
                         (d[4] >> 1) & 1, (d[4] >> 2) & 1, (d[4] >> 3) & 1, (d[4] >> 4) & 1,
                         (d[4] >> 5) & 1, (d[4] >> 6) & 1);
                if (d[4] & 0x40) {
                    DebugLog("MMC3 CDSAO: Enabled BURNPROOF");
                    features_ |= CDRF_BURNPROOF;
                    pending &= ~kPendingBurnproof;
                }
                if (d[4] & 0x20) {
                    DebugLog("MMC3 CDSAO: Enabled SAO/CDTEXT write");
                    features_ |= CDRF_WRITESAO | CDRF_WRITECDTEXT;
                    // The trial is cancelled only if the drive also reports CD-RW support. With
                    // d[4] = 0x22 the matter is closed; with 0x20 the features are granted but
                    // Detect still runs its session-at-once trial.
                    if (d[4] & 0x02) pending &= ~(kPendingSao | kPendingCdText);
                }
                // The raw bit is taken to cover block type 3 as well, so both raw trials are
                // skipped.
                if (d[4] & 0x08) {
                    DebugLog("MMC3 CDSAO: Enabled RAW/RAW3/CDTEXT write");
                    features_ |= CDRF_WRITERAW | CDRF_WRITECDTEXT;
                    quirks_ |= MMCF_WRITERAW3;
                    pending &= ~(kPendingRaw | kPendingCdText);
                }
                break;
            case 0x0107:
                DebugLog("MMC3 RTStream: strwrite%x getperfspd%x mode2aspd%x setcdspd%x readbf%x",
                         d[4] & 1, (d[4] >> 1) & 1, (d[4] >> 2) & 1, (d[4] >> 3) & 1,
                         (d[4] >> 4) & 1);
                break;
            case 0x0108: {
                char serial[80] = {};
                // Three limits apply: the length the drive states, the 79 characters that leave a
                // final zero in the buffer, and the bytes kept. The subtraction cannot wrap,
                // because a kept length here is at least 32.
                std::size_t n = std::min<std::size_t>({d[3], sizeof serial - 1, keptLength[i] - 4});
                std::memcpy(serial, d + 4, n);
                DebugLog("MMC3 Serial Number: %s", serial);
                break;
            }
            default:
                break;
        }
    }

    // Page 2Ah's write speed descriptors; a drive claiming more than the answer holds is read
    // only as far as the answer goes.
    int counted = 0;
    std::uint8_t page[512] = {};
    // One retry, so a single failed command does not cost the drive its MMC3 flag.
    bool pageRead = ModeSense10(device_, 0x2A, sizeof page, page) ||
                    ModeSense10(device_, 0x2A, sizeof page, page);
    if (pageRead) {
        int listed = ReadBe16(page + 30);
        // A count of 24 or more is treated as nonsense and no descriptor is read, so counted stays
        // 0 and the scan returns false. A short page leaves zeros here and ends the same way.
        if (listed < 24) {
            unsigned current = ReadBe16(page + 28);
            DebugLog("MMC3: current write speed %d(%ld) %s", current, Multiple(current),
                     Rotation(page[27]));
            DebugLog("MMC3: number of write speeds %d", listed);
            // The page's length byte excludes its first two bytes. If page[1] is 42 the end is 44,
            // so a drive that lists 5 speeds has 3 read, at offsets 32, 36 and 40.
            std::size_t end = std::min<std::size_t>(page[1] + 2u, sizeof page);
            for (int s = 0; s < listed && 32u + 4u * s + 4 <= end; ++s) {
                const std::uint8_t* w = page + 32 + 4 * s;
                unsigned kb = ReadBe16(w + 2);
                DebugLog("MMC3: write speed %d(%ld) %s", kb, Multiple(kb), Rotation(w[1]));
                ++counted;
            }
        } else {
            DebugLog("MMC3: disabled speed check because of overflow!");
        }
        int underrun = (page[4] >> 7) & 1;
        DebugLog("MMC3: buffer underrun protection %d", underrun);
        // A third source for burnproof besides the feature descriptors; any one of them is enough
        // to skip the trial.
        if (underrun) {
            DebugLog("MmcClass: Enabled burnproof write mode by MMC3 flag");
            features_ |= CDRF_BURNPROOF;
            pending &= ~kPendingBurnproof;
        }
    }

    std::uint8_t perf[512];
    if (!GetPerformance(device_, 1, perf, sizeof perf)) {
        DebugLog("MMC3: failed to read performance data");
    } else {
        std::uint32_t length = ReadBe32(perf);
        // Records of 16 bytes follow an 8-byte header. The length does not count its own 4 bytes,
        // so two records give 36: offsets 8 and 24 are read and 40 ends the loop. The second
        // condition keeps a longer claim inside the buffer.
        for (std::uint32_t at = 8; at < length && at + 16 <= sizeof perf; at += 16) {
            const std::uint8_t* p = perf + at;
            std::uint32_t startPerf = ReadBe32(p + 4), endPerf = ReadBe32(p + 12);
            DebugLog("MMC3: perf start lba %ld perf %ld(%ld), end lba %ld perf %ld(%ld)",
                     static_cast<long>(ReadBe32(p)), static_cast<long>(startPerf),
                     Multiple(startPerf), static_cast<long>(ReadBe32(p + 8)),
                     static_cast<long>(endPerf), Multiple(endPerf));
        }
    }
    return counted > 0;
}

// Reads the vendor feature FFDE and logs its fields. True means the drive returned that feature;
// no feature or quirk bit is changed here.
bool MmcClass::VendorConfigurationTest() {
    DebugLog("MmcClass: Testing for Round Rock support");
    std::uint8_t d[512] = {};
    std::uint32_t length = sizeof d;
    bool failed = false;
    // The last argument separates two failures for the log: the command itself failing, and the
    // drive answering without this feature.
    if (!GetConfigurationFeature(device_, 0xFFDE, d, &length, nullptr, 2, &failed)) {
        if (failed)
            DebugLog("MmcClass: Get configuration failed");
        else
            DebugLog("MmcClass: Failed to get FFDE configuration page");
        return false;
    }
    DebugLog("RR: additional length %d", d[3]);
    DebugLog("RR: flags %02x", d[4]);
    DebugLog("RR: mmc3 compatible 2a write speed %d", (d[4] >> 7) & 1);
    DebugLog("RR: high-speed rw %d", (d[4] >> 2) & 1);
    DebugLog("RR: bufe disable %d", (d[4] >> 1) & 1);
    DebugLog("RR: write strategy known %d", d[4] & 1);
    DebugLog("RR: OSJ disc id %02x %02x %02x", d[5], d[6], d[7]);
    unsigned current = ReadBe16(d + 10);
    DebugLog("RR: current write speed %d(%ld) %s", current, Multiple(current), Rotation(d[9]));
    int writes = ReadBe16(d + 12);
    DebugLog("RR: number of write speeds %d", writes);
    // The offset is carried on from the write speeds to the CDDA speeds, because the second list
    // starts where the first one ends. With 3 write speeds it goes from 14 to 26, where the CDDA
    // count stands, and the first CDDA entry is at 28.
    std::uint32_t at = 14;
    for (int s = 0; s < writes && at + 4 <= length; ++s, at += 4) {
        unsigned kb = ReadBe16(d + at + 2);
        DebugLog("RR: write speed %d(%ld) %s", kb, Multiple(kb), Rotation(d[at + 1]));
    }
    // Each read is checked against the returned length, so an answer that ends early shortens the
    // log and still counts as success.
    if (at + 2 <= length) {
        int cdda = ReadBe16(d + at);
        DebugLog("RR: number of cdda speeds %d", cdda);
        at += 2;
        for (int s = 0; s < cdda && at + 4 <= length; ++s, at += 4) {
            unsigned kb = ReadBe16(d + at + 2);
            DebugLog("RR: cdda speed %d(%ld) %s", kb, Multiple(kb), Rotation(d[at + 1]));
        }
    }
    return true;
}

}  // namespace talmo::burn
