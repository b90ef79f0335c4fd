// burntool burn DISC.cue: a cue sheet and its BIN files written session-at-once.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "cdr_qsheet.h"
#include "mmc_class.h"
#include "tool_session.h"

namespace burntool {

namespace {

using namespace talmo::burn;
namespace fsys = std::filesystem;

struct CueTrack {
    std::string file;
    int type = 1;                // the writer's data type: 1 audio, 2 mode 1, 4 mode 2
    std::uint32_t block = 2352;  // bytes a sector in the file
    std::vector<std::int64_t> index = std::vector<std::int64_t>(100, -1);  // frames in the file
    std::uint32_t pregap = 0;  // silence not in the file
    // Laid out on the disc:
    std::int64_t from = 0, to = 0;  // the file's sectors of the track
    std::int32_t start = 0;         // disc address of the first sector handed over
    std::uint32_t generated = 0;    // zero sectors made before the file's
};

struct CueDisc {
    std::vector<CueTrack> tracks;
    std::vector<std::uint8_t> cdtext;  // packs
    std::int32_t leadOut = 0;
};

bool Refuse(const std::string& cue, int lineNo, const std::string& line, const char* why) {
    std::fprintf(stderr, "burntool: %s line %d: %s: %s\n", cue.c_str(), lineNo, why, line.c_str());
    return false;
}

bool ParseMsf(const std::string& text, std::int64_t& frames) {
    int m, s, f;
    char tail;
    if (std::sscanf(text.c_str(), "%d:%d:%d%c", &m, &s, &f, &tail) != 3 || m < 0 || s < 0 ||
        s > 59 || f < 0 || f > 74)
        return false;
    frames = (m * 60 + s) * 75 + f;
    return true;
}

std::string Quoted(const std::string& line, const std::string& cue) {
    auto q1 = line.find('"'), q2 = line.rfind('"');
    if (q1 == std::string::npos || q2 <= q1) return "";
    std::string name = line.substr(q1 + 1, q2 - q1 - 1);
    if (fsys::path(name).is_relative()) name = (fsys::path(cue).parent_path() / name).string();
    return name;
}

// The cue sheet's lines: FILE ... BINARY, TRACK, INDEX, PREGAP and CDTEXTFILE; anything else is
// refused by name.
bool ParseCue(const std::string& cue, CueDisc& disc) {
    std::ifstream in(cue);
    if (!in) {
        std::fprintf(stderr, "burntool: cannot read %s\n", cue.c_str());
        return false;
    }
    std::string file, line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream ls(line);
        std::string key;
        if (!(ls >> key)) continue;
        if (key == "FILE") {
            auto q2 = line.rfind('"');
            if (q2 == std::string::npos) return Refuse(cue, lineNo, line, "bad FILE line");
            std::istringstream rest(line.substr(q2 + 1));
            std::string kind;
            rest >> kind;
            file = Quoted(line, cue);
            if (file.empty() || kind != "BINARY")
                return Refuse(cue, lineNo, line, "only BINARY files are supported");
        } else if (key == "CDTEXTFILE") {
            std::string name = Quoted(line, cue);
            std::ifstream t(name, std::ios::binary);
            std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(t)), {});
            // Packs of 18 bytes, possibly after a 4-byte header (and a closing NUL).
            if (bytes.size() % 18 == 4 || bytes.size() % 18 == 5)
                bytes.erase(bytes.begin(), bytes.begin() + 4);
            bytes.resize(bytes.size() / 18 * 18);
            if (!t && bytes.empty()) return Refuse(cue, lineNo, line, "cannot read the CD-TEXT");
            // The writer sends one CD-TEXT block: packs past it would be cut off, and with them
            // the size information that closes the block.
            if (bytes.size() > (kCdTextBlock - 4) / 18 * 18)
                return Refuse(cue, lineNo, line,
                              "the CD-TEXT holds more than one block (8,190 bytes of packs); "
                              "write it with fewer texts or languages");
            disc.cdtext = bytes;
        } else if (key == "TRACK") {
            int n = 0;
            std::string type;
            if (!(ls >> n >> type) || file.empty())
                return Refuse(cue, lineNo, line, "bad TRACK line");
            if (n != static_cast<int>(disc.tracks.size()) + 1)
                return Refuse(cue, lineNo, line, "tracks must be numbered 1, 2, 3 ...");
            CueTrack t;
            t.file = file;
            if (type == "AUDIO") {
            } else if (type == "MODE1/2048") {
                t.type = 2, t.block = 2048;
            } else if (type == "MODE1/2352") {
                t.type = 2;
            } else if (type == "MODE2/2352") {
                t.type = 4;
            } else {
                return Refuse(cue, lineNo, line, "track type not supported");
            }
            disc.tracks.push_back(t);
        } else if (key == "INDEX") {
            int idx = -1;
            std::string msf;
            std::int64_t frames;
            if (disc.tracks.empty() || !(ls >> idx >> msf) || idx < 0 || idx > 99 ||
                !ParseMsf(msf, frames))
                return Refuse(cue, lineNo, line, "bad INDEX line");
            if (disc.tracks.back().file != file)
                return Refuse(cue, lineNo, line, "a track's indexes must lie in its own file");
            disc.tracks.back().index[static_cast<std::size_t>(idx)] = frames;
        } else if (key == "PREGAP") {
            std::string msf;
            std::int64_t frames;
            if (disc.tracks.empty() || !(ls >> msf) || !ParseMsf(msf, frames))
                return Refuse(cue, lineNo, line, "bad PREGAP line");
            disc.tracks.back().pregap = static_cast<std::uint32_t>(frames);
        } else {
            return Refuse(cue, lineNo, line, "not supported");
        }
    }
    if (disc.tracks.empty()) {
        std::fprintf(stderr, "burntool: %s holds no track\n", cue.c_str());
        return false;
    }
    // Lay the tracks out: the first track's pause starts at -150 and lasts at least 150 sectors.
    std::int32_t at = -150;
    for (std::size_t i = 0; i < disc.tracks.size(); ++i) {
        CueTrack& t = disc.tracks[i];
        if (t.index[1] < 0) {
            std::fprintf(stderr, "burntool: %s: track %zu has no INDEX 01\n", cue.c_str(), i + 1);
            return false;
        }
        std::error_code ec;
        auto bytes = fsys::file_size(t.file, ec);
        if (ec) {
            std::fprintf(stderr, "burntool: cannot read %s\n", t.file.c_str());
            return false;
        }
        t.from = t.index[0] >= 0 ? t.index[0] : t.index[1];
        t.to = static_cast<std::int64_t>(bytes / t.block);
        if (i + 1 < disc.tracks.size() && disc.tracks[i + 1].file == t.file)
            t.to = disc.tracks[i + 1].index[0] >= 0 ? disc.tracks[i + 1].index[0]
                                                    : disc.tracks[i + 1].index[1];
        if (t.to <= t.index[1] || t.from > t.index[1]) {
            std::fprintf(stderr,
                         "burntool: %s: track %zu is empty or its indexes are out of order\n",
                         cue.c_str(), i + 1);
            return false;
        }
        std::int64_t filePause = t.index[1] - t.from;
        t.generated = t.pregap;
        if (i == 0 && t.pregap + filePause < 150)
            t.generated = static_cast<std::uint32_t>(150 - filePause);
        t.start = at;
        at += static_cast<std::int32_t>(t.generated + (t.to - t.from));
    }
    disc.leadOut = at;
    return true;
}

// The sheet: an index 0 entry where a track has a pause, index 1 and any further indexes.
void BuildSheet(const CueDisc& disc, QSheet& sheet) {
    for (std::size_t i = 0; i < disc.tracks.size(); ++i) {
        const CueTrack& t = disc.tracks[i];
        auto track = static_cast<std::uint8_t>(i + 1), type = static_cast<std::uint8_t>(t.type);
        std::int32_t index1 =
            t.start + static_cast<std::int32_t>(t.generated + t.index[1] - t.from);
        if (index1 > t.start) sheet.Add(QSHEET_INDEX, type, track, 0, t.start);
        for (int n = 1; n < 100; ++n)
            if (t.index[n] >= 0)
                sheet.Add(QSHEET_INDEX, type, track, static_cast<std::uint8_t>(n),
                          t.start + static_cast<std::int32_t>(t.generated + t.index[n] - t.from));
    }
    sheet.Add(QSHEET_SESSION_END, 0, 0, 0, disc.leadOut);
    if (!disc.cdtext.empty())
        sheet.SetCDTEXT(disc.cdtext.data(), static_cast<std::uint32_t>(disc.cdtext.size()));
}

// Hands over a run of sectors of one kind; false once the writer refuses.
class Feeder {
  public:
    explicit Feeder(I_CDRClass* d) : d_(d) {}
    bool Put(int type, int size, const std::uint8_t* sector) {
        if (type != type_ || size != size_ || count_ == kPer) {
            if (!Drain()) return false;
            type_ = type, size_ = size;
        }
        std::memcpy(buffer_.data() + std::size_t(count_) * static_cast<std::size_t>(size), sector,
                    static_cast<std::size_t>(size));
        ++count_;
        return true;
    }
    bool Drain() {
        if (count_ && d_->WriteSAO(type_, size_, count_, buffer_.data()) != 0) return false;
        count_ = 0;
        return true;
    }

  private:
    static constexpr std::uint32_t kPer = 32;
    I_CDRClass* d_;
    int type_ = 0, size_ = 0;
    std::uint32_t count_ = 0;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kPer * 2448);
};

// Every sector of the session in order: pauses made of zeros, then the files' sectors.
bool Feed(I_CDRClass* d, const CueDisc& disc) {
    Feeder feed(d);
    std::vector<std::uint8_t> sector(2352), zero(2352, 0);
    for (const CueTrack& t : disc.tracks) {
        for (std::uint32_t i = 0; i < t.generated; ++i) {
            bool ok = t.type == 1   ? feed.Put(1, 2352, zero.data())
                      : t.type == 2 ? feed.Put(2, 2048, zero.data())
                                    : feed.Put(4, 2056, zero.data());
            if (!ok) return false;
        }
        std::ifstream in(t.file, std::ios::binary);
        in.seekg(t.from * t.block);
        if (t.type == 1) {
            // Audio goes over as it stands, many sectors a call.
            if (!feed.Drain()) return false;
            std::vector<std::uint8_t> run(64 * 2352);
            for (std::int64_t s = t.from; s < t.to;) {
                auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(64, t.to - s));
                if (!in.read(reinterpret_cast<char*>(run.data()), n * 2352)) {
                    std::fprintf(stderr, "burntool: short read of %s\n", t.file.c_str());
                    return false;
                }
                if (d->WriteSAO(1, 2352, n, run.data()) != 0) return false;
                s += n;
            }
            continue;
        }
        for (std::int64_t s = t.from; s < t.to; ++s) {
            if (!in.read(reinterpret_cast<char*>(sector.data()), t.block)) {
                std::fprintf(stderr, "burntool: short read of %s\n", t.file.c_str());
                return false;
            }
            bool ok;
            if (t.type == 1)
                ok = feed.Put(1, 2352, sector.data());
            else if (t.block == 2048)
                ok = feed.Put(2, 2048, sector.data());
            else if (t.type == 2)
                ok = feed.Put(2, 2048, sector.data() + 16);
            else if (sector[18] & 0x20)  // form 2, by the sub-header
                ok = feed.Put(5, 2352, sector.data());
            else
                ok = feed.Put(4, 2056, sector.data() + 16);
            if (!ok) return false;
        }
    }
    return feed.Drain();
}

// Every sector of every track read back and compared with its file.
bool VerifyCue(I_CDRClass* d, const CueDisc& disc) {
    std::vector<std::uint8_t> want(2352), got(2352);
    for (std::size_t n = 0; n < disc.tracks.size(); ++n) {
        const CueTrack& t = disc.tracks[n];
        std::ifstream in(t.file, std::ios::binary);
        in.seekg(t.from * t.block);
        std::int32_t address = t.start + static_cast<std::int32_t>(t.generated);
        for (std::int64_t s = t.from; s < t.to; ++s, ++address) {
            in.read(reinterpret_cast<char*>(want.data()), t.block);
            if (address < 0) continue;  // the first pause is not readable
            int kind = t.block == 2048 ? 2 : 0;
            if (d->ReadCd(static_cast<std::uint32_t>(address), 1, got.data(), kind,
                          static_cast<int>(t.block), nullptr) != 0) {
                std::fprintf(stderr, "burntool: verify: read of sector %d failed\n", address);
                return false;
            }
            if (std::memcmp(want.data(), got.data(), t.block) != 0) {
                std::fprintf(stderr, "burntool: verify: sector %d of track %zu differs\n", address,
                             n + 1);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int BurnCue(const Options& common, const std::string& cue, int speed, bool test, bool burnproof,
            bool verify, bool raw) {
    CueDisc disc;
    if (!ParseCue(cue, disc)) return 1;
    QSheet sheet;
    BuildSheet(disc, sheet);
    Session s(common);
    if (!s.ok(common.drive)) return 1;
    if (speed) s.base_->SetWriteSpeed(s.drive_, speed);
    std::uint32_t options = 0;
    if (test) options |= CDR_TESTWRITE;
    if (burnproof) options |= CDR_BURNPROOF;
    if (raw) options |= CDR_FORCERAW;
    I_CDRClass* d = s.drive_;
    if (d->StartSAO(&sheet, options) != 0) {
        std::fprintf(stderr, "burntool: starting the session failed: %s\n",
                     s.error("no drive error recorded").c_str());
        return 1;
    }
    bool fed = Feed(d, disc);
    d->FinishSAO();
    const char* error = s.base_->GetError(d, nullptr);
    if (error || !fed) {
        std::fprintf(stderr, "burntool: writing the session failed: %s\n",
                     error ? error : "the writer stopped taking sectors");
        return 1;
    }
    if (test) {
        std::printf("test write of %zu track(s) done: nothing was stored\n", disc.tracks.size());
        return 0;
    }
    if (verify && !VerifyCue(d, disc)) return 1;
    std::printf("burnt %zu track(s) %s, lead-out at %d%s\n", disc.tracks.size(),
                raw ? "raw" : "session-at-once", disc.leadOut, verify ? ", verified" : "");
    return 0;
}

}  // namespace burntool
