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
#include "drive_flags.h"
#include "mmc_class.h"
#include "tool_session.h"

namespace burntool {

namespace {

using namespace talmo::burn;
namespace fsys = std::filesystem;

// A text a TITLE, PERFORMER or SONGWRITER line gave, and where.
struct CueText {
    std::string text;  // as the sheet has it
    int line = 0;
};

// CD-TEXT pack types of the texts a sheet may give: title, performer, songwriter.
constexpr int kTextKinds = 3;
const char* const kTextKeys[kTextKinds] = {"TITLE", "PERFORMER", "SONGWRITER"};

struct CueTrack {
    std::string file;
    CueText texts[kTextKinds];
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
    CueText texts[kTextKinds];         // the disc's own, before its first track
    std::vector<std::uint8_t> cdtext;  // packs
    int cdtextLine = 0;                // the CDTEXTFILE line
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

int TextKind(const std::string& key) {
    for (int k = 0; k < kTextKinds; ++k)
        if (key == kTextKeys[k]) return k;
    return -1;
}

// The text of a TITLE, PERFORMER or SONGWRITER line: in double quotes, or the rest of the line.
bool SheetText(const std::string& line, const std::string& key, std::string& text) {
    std::size_t at = line.find(key) + key.size();
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos) {
        text.clear();
        return true;
    }
    if (line[at] == '"') {
        std::size_t end = line.rfind('"');
        if (end == at) return false;
        text = line.substr(at + 1, end - at - 1);
        return true;
    }
    text = line.substr(at);
    text.erase(text.find_last_not_of(" \t") + 1);
    return true;
}

// The cue sheet's lines: FILE ... BINARY, TRACK, INDEX, PREGAP, CDTEXTFILE, the disc's and the
// tracks' TITLE, PERFORMER and SONGWRITER, and REM comments; anything else is refused by name.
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
            disc.cdtextLine = lineNo;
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
        } else if (int kind = TextKind(key); kind >= 0) {
            // Before the first TRACK line a text is the disc's, after it the track's.
            CueText& t = disc.tracks.empty() ? disc.texts[kind] : disc.tracks.back().texts[kind];
            if (!SheetText(line, key, t.text)) return Refuse(cue, lineNo, line, "bad text line");
            t.line = lineNo;
        } else if (key == "REM") {
            // A comment: rippers note the genre, the date or the disc's identifier this way.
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

// A sheet's text in ISO 8859-1, the character set every CD-TEXT reader knows: UTF-8 decoded
// (a sheet saved in a Latin code page is taken byte for byte); false when a character lies
// beyond it.
bool ToLatin1(const std::string& text, std::string& out) {
    out.clear();
    bool utf8 = true;
    for (std::size_t i = 0; i < text.size() && utf8;) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80             ? 0
                        : (c & 0xE0) == 0xC0 ? 1
                        : (c & 0xF0) == 0xE0 ? 2
                        : (c & 0xF8) == 0xF0 ? 3
                                             : 9;
        if (n == 9 || i + n >= text.size()) {
            utf8 = false;
            break;
        }
        char32_t cp = n == 0 ? c : c & (0x3F >> n);
        for (std::size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) utf8 = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (!utf8 || (n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000))
            utf8 = false;
        else if (cp > 0xFF)
            return false;
        else
            out.push_back(static_cast<char>(cp));
        i += n + 1;
    }
    if (!utf8) out = text;
    // Control characters end or split texts in the packs.
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
    return true;
}

// CRC-16 of a pack's first 16 bytes (x^16 + x^12 + x^5 + 1, from zero), stored inverted.
std::uint16_t PackCrc(const std::uint8_t* p) {
    std::uint16_t crc = 0;
    for (int i = 0; i < 16; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return static_cast<std::uint16_t>(~crc);
}

void AddPack(std::vector<std::uint8_t>& packs, std::uint8_t type, std::uint8_t track,
             std::uint8_t position, const std::uint8_t* data12) {
    std::uint8_t p[18] = {type, track, static_cast<std::uint8_t>(packs.size() / 18), position};
    std::memcpy(p + 4, data12, 12);
    std::uint16_t crc = PackCrc(p);
    p[16] = static_cast<std::uint8_t>(crc >> 8);
    p[17] = static_cast<std::uint8_t>(crc);
    packs.insert(packs.end(), p, p + 18);
}

// The disc's and the tracks' texts as one block of CD-TEXT packs in ISO 8859-1 (block 0,
// English): per kind of text a run of packs, every track's text ended by a NUL, then the three
// size information packs. A text outside ISO 8859-1 is left out, and said so. When the sheet
// names a CD-TEXT file too, that file is the disc's CD-TEXT.
bool MakeCdText(const std::string& cue, CueDisc& disc) {
    bool any = false;
    for (int k = 0; k < kTextKinds; ++k) {
        any |= disc.texts[k].line != 0;
        for (const auto& t : disc.tracks)
            any |= t.texts[k].line != 0;
    }
    if (!any) return true;
    if (!disc.cdtext.empty()) {
        std::fprintf(stderr,
                     "burntool: %s: the CD-TEXT comes from the CDTEXTFILE of line %d; the "
                     "sheet's TITLE, PERFORMER and SONGWRITER lines are left out\n",
                     cue.c_str(), disc.cdtextLine);
        return true;
    }
    const std::size_t count = disc.tracks.size();
    std::vector<std::uint8_t> packs;
    std::uint8_t perKind[16] = {};
    for (int k = 0; k < kTextKinds; ++k) {
        std::vector<std::string> texts(count + 1);
        bool used = false;
        for (std::size_t n = 0; n <= count; ++n) {
            const CueText& t = n == 0 ? disc.texts[k] : disc.tracks[n - 1].texts[k];
            if (t.text.empty()) continue;
            if (!ToLatin1(t.text, texts[n])) {
                std::fprintf(stderr,
                             "burntool: %s line %d: CD-TEXT holds ISO 8859-1 characters only: "
                             "this %s is left out of the disc's CD-TEXT\n",
                             cue.c_str(), t.line, kTextKeys[k]);
                continue;
            }
            used = true;
        }
        if (!used) continue;
        // Which text each byte belongs to and its place in it: a pack names the track and the
        // place of its first byte.
        std::string bytes;
        std::vector<std::pair<std::uint8_t, std::size_t>> owner;
        for (std::size_t n = 0; n <= count; ++n) {
            for (std::size_t i = 0; i <= texts[n].size(); ++i)
                owner.emplace_back(static_cast<std::uint8_t>(n), i);
            bytes += texts[n];
            bytes.push_back('\0');
        }
        std::size_t before = packs.size();
        for (std::size_t at = 0; at < bytes.size(); at += 12) {
            std::uint8_t data[12] = {};
            std::memcpy(data, bytes.data() + at, std::min<std::size_t>(12, bytes.size() - at));
            if (packs.size() / 18 < 253)
                AddPack(packs, static_cast<std::uint8_t>(0x80 + k), owner[at].first,
                        static_cast<std::uint8_t>(std::min<std::size_t>(owner[at].second, 15)),
                        data);
            else
                packs.resize(packs.size() + 18);  // counted, to be refused below
        }
        perKind[k] =
            static_cast<std::uint8_t>(std::min<std::size_t>((packs.size() - before) / 18, 255));
    }
    if (packs.empty()) return true;
    // Sequence numbers run 0..255 over the block, the three size packs included.
    if (packs.size() / 18 + 3 > 256) {
        std::fprintf(stderr,
                     "burntool: %s: the sheet's titles and names need %zu CD-TEXT packs, a disc "
                     "holds 256: shorten them\n",
                     cue.c_str(), packs.size() / 18 + 3);
        return false;
    }
    perKind[15] = 3;
    std::uint8_t info[36] = {};
    info[0] = 0x00;  // ISO 8859-1
    info[1] = 1;
    info[2] = static_cast<std::uint8_t>(count);
    std::memcpy(info + 4, perKind, 16);
    info[20] = static_cast<std::uint8_t>(packs.size() / 18 + 2);  // block 0's last pack
    info[28] = 0x09;                                              // English
    for (std::uint8_t k = 0; k < 3; ++k)
        AddPack(packs, 0x8F, k, 0, info + 12 * k);
    disc.cdtext = packs;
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
    if (!ParseCue(cue, disc) || !MakeCdText(cue, disc)) return 1;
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
    if (!DiscTakesMore(s)) return 1;
    // The writer leaves CD-TEXT out quietly where the drive cannot write it.
    const std::uint32_t features = s.base_->GetFeatures(d);
    bool withText = !disc.cdtext.empty();
    if (withText &&
        (features & (CDRF_WRITECDTEXT | CDRF_CDTEXT)) != (CDRF_WRITECDTEXT | CDRF_CDTEXT)) {
        std::fprintf(stderr,
                     "burntool: this drive cannot write CD-TEXT: the disc is written without "
                     "its titles and names\n");
        withText = false;
    }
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
    // A drive that refused the sheet with CD-TEXT took it without: the disc has no texts.
    std::vector<std::uint8_t> back(kCdTextBlock);
    if (withText && (d->ReadCdText(back.data()) != 0 ||
                     std::search(back.begin(), back.end(), disc.cdtext.begin(),
                                 disc.cdtext.begin() + 18) == back.end())) {
        std::fprintf(stderr,
                     "burntool: the drive wrote the session without its CD-TEXT: the disc has "
                     "no titles and names\n");
        withText = false;
    }
    std::printf("burnt %zu track(s) %s%s, lead-out at %d%s\n", disc.tracks.size(),
                raw ? "raw" : "session-at-once", withText ? " with CD-TEXT" : "", disc.leadOut,
                verify ? ", verified" : "");
    return 0;
}

}  // namespace burntool
