/*
 * Writes a list of PC files to a CD-R as one track, led by an image of the volume's directories
 * built in memory. addFile records the sizes, checkDisc can leave a scan of the disc whose files
 * are carried over, and start hands the object to a worker thread running WriteSession. The worker
 * checks the drive and its free space, builds the image, checks the sizes again, then writes the
 * image and the files in list order. Callers follow it through atomics; the drive, names, file
 * list and scan have no lock and must be set before start.
 */
#include "yellow_book_wizard.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "Errors.h"
#include "Reader.h"
#include "SessionMaster.h"
#include "debug_log.h"
#include "drive_flags.h"
#include "mmc_class.h"
#include "system_helpers.h"
#include "win/file.h"
#include "win/utf.h"

namespace talmo::burn {

namespace {

constexpr std::size_t kMaxFiles = 8192;
constexpr std::uint8_t kXaSubheader[8] = {0x01, 0x01, 0x08, 0x00, 0x01, 0x01, 0x08, 0x00};

// A steady clock, so that setting the PC's time during a write cannot disturb the progress or the
// remaining time.
std::uint64_t SteadyMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}
// Shared by all wizards of the process, and read by the worker as well as by the callers.
std::uint64_t (*g_now)() = SteadyMs;

// Sources are drive-letter paths in UTF-8, opened through the platform's file layer.
FILE* OpenSource(const std::string& path) {
    return _wfopen(talmo::toUtf16(path).c_str(), u"rb");
}

// The size of an open file; false when it cannot be told.
bool SizeOf(FILE* f, std::uint64_t& size) {
    // Leaves the file at its start again, ready for reading.
    if (std::fseek(f, 0, SEEK_END) != 0) return false;
    long long at = ftello(f);
    if (at < 0) return false;
    size = static_cast<std::uint64_t>(at);
    return std::fseek(f, 0, SEEK_SET) == 0;
}

iso::SystemTime LocalNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    iso::SystemTime s;
    // std::tm counts years from 1900 and months from 0, while SystemTime is given the full year
    // and months from 1.
    s.wYear = static_cast<std::uint16_t>(tm.tm_year + 1900);
    s.wMonth = static_cast<std::uint16_t>(tm.tm_mon + 1);
    s.wDayOfWeek = static_cast<std::uint16_t>(tm.tm_wday);
    s.wDay = static_cast<std::uint16_t>(tm.tm_mday);
    s.wHour = static_cast<std::uint16_t>(tm.tm_hour);
    s.wMinute = static_cast<std::uint16_t>(tm.tm_min);
    s.wSecond = static_cast<std::uint16_t>(tm.tm_sec);
    return s;
}

}  // namespace

void YellowBookWizard::SetClock(std::uint64_t (*nowMs)()) {
    g_now = nowMs ? nowMs : SteadyMs;
}

YellowBookWizard::~YellowBookWizard() {
    // The worker owns nothing of ours once finished; a running one is waited for.
    while (started_ && !finished_)
        SleepMs(10);
    delete scanner_;
}

int YellowBookWizard::addFile(const char* source, const char* discPath) {
    if (!source || !discPath || files_.size() >= kMaxFiles) return 0;
    // The image library refuses a second file at one path on the disc.
    for (const auto& e : files_)
        if (e.discPath == discPath) return 0;
    FILE* f = OpenSource(source);
    if (!f) return 0;
    std::uint64_t size = 0;
    bool known = SizeOf(f, size);
    std::fclose(f);
    // Sizes on the disc are 32-bit: a file of 4 GiB or more would wrap.
    if (!known || size >= (std::uint64_t(1) << 32)) return 0;
    // Sectors are rounded up: 2049 bytes take 2, an empty file takes 0. BuildImage places the
    // files by this count, so WriteFile has to write exactly as many.
    files_.push_back({source, discPath, size, static_cast<std::uint32_t>((size + 2047) / 2048)});
    return 1;
}

int YellowBookWizard::checkDisc() {
    if (!drive_) return 0;
    std::uint8_t disc[32];
    // The two low bits hold the disc status in the MMC layout; 0 is a blank disc, which has no
    // files to carry over.
    if (drive_->ReadDiscInfo(disc) != 0 || (disc[2] & 3) == 0) return 0;
    int last = disc[6];
    for (int n = 1; n <= last; ++n) {
        std::uint8_t t[36];
        if (drive_->ReadTrackInfo(n, t) != 0) return 0;
        // In the MMC layout a track passes when it is blank (byte 6, bit 6) or is a data track
        // (byte 5, bit 2) in data mode 2. One audio or mode 1 track therefore refuses the disc.
        if (!(t[6] & 0x40) && (!(t[5] & 0x04) || (t[6] & 0x0F) != 2)) return 0;
    }
    delete scanner_;
    scanner_ = nullptr;
    iso::I_ISO_ScanDisc_Flat* scanner = nullptr;
    try {
        scanner = iso::CreateScanDiscFlat();
        scanner->InitDisc(drive_);
        // Joliet is tried first, and the plain ISO scan runs only when that does not answer 2.
        // scanner_ takes ownership only on success; otherwise the local scanner is deleted below.
        if (scanner->ScanJoliet() == 2 || scanner->ScanISO() == 1) {
            scanner_ = scanner;
            return 1;
        }
    } catch (const iso::KVRT_Exception& e) {
        // The image library's errors must not cross into the caller.
        DebugLog("YBW: checkDisc: %s", e.GetComment());
    } catch (...) {
        DebugLog("YBW: checkDisc failed");
    }
    delete scanner;
    return 0;
}

void YellowBookWizard::start(int speedCode, int test, int underrun) {
    speedCode_ = speedCode;
    test_ = test;
    underrun_ = underrun;
    // The results of an earlier run are reset before the thread exists, so the worker cannot have
    // its own values overwritten.
    state_ = 0;
    finished_ = 0;
    speed_ = 0;
    endMs_ = 0;
    startMs_ = g_now();
    started_ = true;
    // Without a thread nobody else would set finished_, and waitForSpeed and the destructor would
    // wait forever.
    if (!StartThread(Worker, this)) {
        state_ = kYbwStartError;
        finished_ = 1;
    }
}

// No exception may leave the thread function, as that would end the process. The state is settled
// before finished_ is set, so a caller that sees isFinished reads the final state. A cancel
// replaces any other result.
void YellowBookWizard::Worker(void* self) {
    auto* w = static_cast<YellowBookWizard*>(self);
    try {
        w->WriteSession();
    } catch (...) {
        w->state_ = kYbwStartError;
    }
    if (w->cancel_) w->state_ = kYbwCancelled;
    w->finished_ = 1;
}

bool YellowBookWizard::SizesUnchanged() {
    for (const auto& e : files_) {
        FILE* f = OpenSource(e.source);
        std::uint64_t size = 0;
        bool same = f && SizeOf(f, size) && size == e.size;
        if (f) std::fclose(f);
        if (!same) {
            DebugLog("YBW: %s is missing or changed size", e.source.c_str());
            return false;
        }
    }
    return true;
}

std::string YellowBookWizard::PrimaryVolumeName(const std::string& utf8) {
    std::string out;
    // Works on UTF-16 units, so a character outside the basic plane arrives as two and must give
    // one '_'. For example "My Disc-1" becomes "MY_DISC_1".
    for (char32_t c : talmo::toUtf16(utf8)) {
        if (out.size() == 32) break;
        if (c >= 0xDC00 && c <= 0xDFFF) continue;  // a pair's second half: its '_' is written
        if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
        bool d = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        out.push_back(d ? static_cast<char>(c) : '_');
    }
    return out;
}

std::u16string YellowBookWizard::JolietVolumeName(const std::string& utf8) {
    std::u16string out = talmo::toUtf16(utf8);
    for (char16_t& c : out)
        if (c < 0x20 || c == u'*' || c == u'/' || c == u':' || c == u';' || c == u'?' || c == u'\\')
            c = u'_';
    // A cut at 16 units must not split a surrogate pair. With 15 letters and then an emoji, unit
    // 15 is the pair's first half, so only the 15 letters stay.
    if (out.size() > 16) out.resize(out[15] >= 0xD800 && out[15] <= 0xDBFF ? 15 : 16);
    return out;
}

bool YellowBookWizard::BuildImage(std::uint32_t sessionStart) {
    iso::I_CD_SessionMaster* master = nullptr;
    try {
        master = iso::CreateDMObject(nullptr);
        iso::SystemTime now = LocalNow();
        master->BeginSession();
        master->SetSessionParms(sessionStart, 0, 3);
        if (!volumeName_.empty()) {
            master->SetVolumeIdentifier(PrimaryVolumeName(volumeName_).c_str());
            master->SetJolietVolumeIdentifier(JolietVolumeName(volumeName_).c_str());
        }
        std::set<std::u16string> newPaths;
        // Counts sectors from the first new file, in list order. WriteSession must write the files
        // in this same order, without gaps, or the directories would point at the wrong data.
        std::uint32_t location = 0;
        for (const auto& e : files_) {
            std::u16string path = talmo::toUtf16(e.discPath);
            master->add_path(path.c_str(), static_cast<std::uint32_t>(e.size), location, 1, &now,
                             nullptr);
            newPaths.insert(path);
            location += e.sectors;
        }
        if (scanner_) {
            scanner_->Tree_Reset();
            while (scanner_->Tree_Next()) {
                if (!scanner_->ItemIsPlainFile()) continue;
                std::u16string path = scanner_->GetItemWidePath();
                // A file the new session holds at the same path wins over the old one.
                std::u16string bare = path;
                if (!bare.empty() && (bare[0] == u'\\' || bare[0] == u'/')) bare.erase(0, 1);
                // Paths may differ only in a leading separator, so each form is tried: a scanned
                // "\A.TXT" is recognised as the new "A.TXT" through bare.
                if (newPaths.count(path) || newPaths.count(bare) || newPaths.count(u"\\" + bare) ||
                    newPaths.count(u"/" + bare))
                    continue;
                // Carried files keep the location the scan reports and do not advance the counter,
                // because their data is not written again.
                master->add_path(path.c_str(), scanner_->GetItemSize(), scanner_->GetItemLocation(),
                                 0, scanner_->GetItemDate(), nullptr);
            }
        }
        imageSectors_ = master->LeadingSectors();
        // By now location is the sum of the new files' sectors, so this is what the track will
        // hold and what is compared with the free space.
        totalSectors_ = imageSectors_ + location;
        image_.assign(std::size_t(imageSectors_) * 2048, 0);
        master->GetLeadingData(0, imageSectors_, image_.data());
        delete master;
        return true;
    } catch (const iso::KVRT_Exception& e) {
        DebugLog("YBW: image: %s", e.GetComment());
    } catch (...) {
        DebugLog("YBW: image build failed");
    }
    delete master;
    return false;
}

void YellowBookWizard::WriteSession() {
    if (!drive_ || !(drive_->GetFeatures() & CDRF_CDR)) {
        state_ = kYbwNoCdr;
        return;
    }
    std::uint8_t info[36];
    std::uint32_t start = 0, free = 0;
    // Bytes 12 and 16 give the next writable address and the free blocks. A failed read leaves
    // free at 0 and ends as kYbwNoSpace.
    if (drive_->ReadTrackInfo(0xFF, info) == 0) {
        std::memcpy(&start, info + 12, 4);
        std::memcpy(&free, info + 16, 4);
    }
    if (free == 0) {
        state_ = kYbwNoSpace;
        return;
    }
    int speed = drive_->SetWriteSpeed(speedCode_);
    // Published before the image is built, so waitForSpeed can return early.
    speed_ = static_cast<std::uint32_t>(speed);
    if (!BuildImage(start)) {
        state_ = kYbwStartError;
        return;
    }
    if (free < totalSectors_) {
        state_ = kYbwTooBig;
        return;
    }
    // A speed of 0 in use counts as 1x.
    std::uint64_t x = speed > 0 && speed < 1024 ? static_cast<std::uint64_t>(speed) : 1;
    // At 75 sectors a second for 1x, 60000 sectors at 8x take 100 s; 8 s and, unless testing,
    // 320/8 = 40 s are added, 148 s in all. The first division drops part seconds.
    std::uint64_t ms = totalSectors_ / (x * 75) * 1000 + 8000 + (test_ ? 0 : 320000 / x);
    endMs_ = g_now() + ms;
    // Every file must still have the size its directory entry gives before anything is written.
    if (!SizesUnchanged()) {
        state_ = kYbwFileError;
        return;
    }
    std::uint32_t options = (test_ ? CDR_TESTWRITE : 0u) | (underrun_ ? CDR_BURNPROOF : 0u);
    if (drive_->StartTAO(0xFF, 4, options, nullptr, kXaSubheader) != 0) {
        state_ = kYbwStartError;
        return;
    }
    if (drive_->WriteTAO(2048, imageSectors_, image_.data()) != 0) state_ = kYbwWriteError;
    for (const auto& e : files_) {
        if (state_ != 0 || cancel_) break;
        WriteFile(e);
    }
    // Runs after a failed or cancelled write too, since the track has been started. The state
    // tests keep the first error.
    if (drive_->FinishTAO() != 0 && state_ == 0) state_ = kYbwWriteError;
    if (drive_->GetError(nullptr) && state_ == 0) state_ = kYbwWriteError;
    // A cancelled write leaves the session open.
    if (!test_ && state_ == 0 && !cancel_) {
        if (!drive_->CloseSession(0x20, 0) && !drive_->CloseSession(0x20, 1))
            state_ = kYbwWriteError;
    }
}

bool YellowBookWizard::WriteFile(const Entry& e) {
    DebugLog("YBW: Writing %s", e.source.c_str());
    FILE* f = OpenSource(e.source);
    if (!f) {
        DebugLog("YBW: Error opening file");
        state_ = kYbwFileError;
        return false;
    }
    // The piece is 8 whole sectors, so only a file's last piece is padded with zeros. A file of
    // 20000 bytes goes out as 8 sectors and then 3616 bytes in 2, the 10 that addFile counted.
    std::vector<char> piece(16384);
    std::uint64_t left = e.size;
    bool ok = true;
    while (left > 0) {
        // Leaves ok true with bytes still to go; the size check below is skipped and the caller's
        // loop stops on cancel_.
        if (cancel_) break;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        std::fill(piece.begin(), piece.end(), 0);
        // The file must yield exactly its recorded bytes: a shorter read means it changed.
        if (std::fread(piece.data(), 1, n, f) != n) {
            state_ = kYbwFileError;
            ok = false;
            break;
        }
        std::uint32_t sectors = static_cast<std::uint32_t>((n + 2047) / 2048);
        if (drive_->WriteTAO(2048, sectors, piece.data()) != 0) {
            state_ = kYbwWriteError;
            ok = false;
            break;
        }
        left -= n;
    }
    // Grown while written: the sectors after it would shift under the directories.
    if (ok && left == 0 && std::fgetc(f) != EOF) {
        state_ = kYbwFileError;
        ok = false;
    }
    std::fclose(f);
    return ok;
}

int YellowBookWizard::waitForSpeed() {
    // Also ends with the worker, so a write that stops before a speed is set answers 0.
    while (!finished_ && speed_ == 0)
        SleepMs(100);
    return static_cast<int>(speed_);
}

// Measures time against the estimate, not sectors written, so 100 does not mean the write is over;
// isFinished tells that. It stays 0 until WriteSession has set endMs_. With 37 s gone of 148 s it
// answers 25.
int YellowBookWizard::getProgress() {
    std::uint64_t end = endMs_, begin = startMs_;
    if (!end || end <= begin) return 0;
    std::uint64_t elapsed = std::min<std::uint64_t>(g_now() - begin, end - begin);
    return static_cast<int>(elapsed * 100 / (end - begin));
}

int YellowBookWizard::getElapsed() {
    if (!started_) return 0;
    return static_cast<int>((g_now() - startMs_) / 1000);
}

int YellowBookWizard::getRemaining() {
    std::uint64_t end = endMs_, now = g_now();
    // Answers 0 both before the estimate exists and once it has run out, which also keeps the
    // unsigned subtraction from wrapping.
    if (!end || now >= end) return 0;
    return static_cast<int>((end - now) / 1000);
}

}  // namespace talmo::burn
