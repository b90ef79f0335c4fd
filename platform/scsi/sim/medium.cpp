/*
 * Keeps a simulated disc as a folder: a text file named state describes the Medium, and a binary
 * file per track holds its blocks. loadMedium and saveMedium turn that text into a Medium and
 * back, so a key or column changed in one must change in the other. The press functions build a
 * finished disc from an image or cue sheet, writing track data first and the state last. Most
 * exports begin with loadMedium and read blocks through TrackReader, while the Medium queries work
 * out status and append position from the track and session lists alone.
 */
#include "medium.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace talmo::scsi::sim {

namespace fsys = std::filesystem;

namespace {

// These words go into the state file and are what ParseMode accepts, so both must change together.
// A value outside the three modes falls through to "mode1".
const char* ModeName(TrackMode m) {
    switch (m) {
        case TrackMode::Audio:
            return "audio";
        case TrackMode::Mode1:
            return "mode1";
        case TrackMode::Mode2:
            return "mode2";
    }
    return "mode1";
}

// Matches whole lower-case words and leaves m untouched when it returns false.
bool ParseMode(const std::string& s, TrackMode& m) {
    if (s == "audio")
        m = TrackMode::Audio;
    else if (s == "mode1")
        m = TrackMode::Mode1;
    else if (s == "mode2")
        m = TrackMode::Mode2;
    else
        return false;
    return true;
}

// Returns false in every case, so callers can report and leave with one return statement. A null
// error pointer just drops the text.
bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// Converts minute, second and frame to a block address at 75 frames a second, with 00:02:00 as
// block 0. Minutes from 90 up count as lead-in and come out negative: 97:26:66 is frame 438516,
// less 450150 gives -11634. saveMedium holds the inverse, so the two offsets must stay in step.
std::int32_t MsfLba(int m, int s, int f) {
    std::int32_t x = (m * 60 + s) * 75 + f;
    return m >= 90 ? x - 450150 : x - 150;
}

// Needs all three numbers, with s below 60, f below 75 and m not negative. The outputs may already
// be overwritten when it returns false, so callers must not use them then.
bool ParseMsf(const std::string& text, int& m, int& s, int& f) {
    return std::sscanf(text.c_str(), "%d:%d:%d", &m, &s, &f) == 3 && s < 60 && f < 75 && m >= 0;
}

}  // namespace

// Returns 0 for empty, 1 for incomplete and 2 for complete; describe uses the number as an array
// index. A closed last session still counts as incomplete while canAppend allows another track.
int Medium::discStatus() const {
    if (tracks.empty()) return 0;
    if (lastSessionState() != 3) return 1;
    return canAppend() ? 1 : 2;
}

// Looks at the last session alone: 0 with no session, 1 while it is open, 3 once it is closed.
// discStatus tests for the 3.
int Medium::lastSessionState() const {
    if (sessions.empty()) return 0;
    return sessions.back().closed ? 3 : 1;
}

int Medium::sessionCount() const {
    return static_cast<int>(sessions.size());
}

// Takes a session number, not an index into sessions. The end is the highest start plus size among
// its tracks, so reserved but unwritten blocks count too. A session without tracks gives 0.
std::int32_t Medium::leadOut(int session) const {
    std::int32_t end = 0;
    for (const auto& t : tracks)
        if (t.session == session) end = std::max<std::int32_t>(end, t.start + t.size);
    return end;
}

// Requires at least one session as soon as there is a track, because it reads sessions.back(). In
// an open session the next track follows the last one directly.
std::int32_t Medium::nextTrackStart() const {
    if (tracks.empty()) return 0;
    const Track& last = tracks.back();
    // The size counts here, not the written blocks, so a partly filled track keeps its whole
    // range.
    if (!sessions.back().closed) return last.start + static_cast<std::int32_t>(last.size);
    // The lead-out of the closed session and the next lead-in lie in between.
    std::int32_t gap = sessionCount() == 1 ? 11400 : 6900;
    // The gap is larger after the first session than after later ones. If session 1 ends at block
    // 20000, the next track starts at 31400; if session 2 ended there, it would start at 26900.
    return leadOut(sessions.back().number) + gap;
}

bool Medium::canAppend() const {
    if (!writable() || final || randomWritable()) return false;
    // At least one block must remain, so a next start equal to the capacity already means full.
    // The gap after a closed session counts against the space as well.
    return nextTrackStart() < static_cast<std::int32_t>(capacity);
}

// Ranges are half open: a track at 0 with size 100 holds blocks 0 to 99. Addresses in the gap
// between sessions belong to no track and give null. The pointer refers into tracks and goes stale
// when that vector grows or is replaced.
const Track* Medium::trackAt(std::int32_t lba) const {
    for (const auto& t : tracks)
        if (lba >= t.start && lba < t.start + static_cast<std::int32_t>(t.size)) return &t;
    return nullptr;
}

// Returns the first track marked open, or null. As with trackAt, the pointer must not be kept
// across changes to tracks.
Track* Medium::openTrack() {
    for (auto& t : tracks)
        if (t.open) return &t;
    return nullptr;
}

// Looks the kind up by exact name and builds a blank medium of that size. An unknown kind returns
// false and leaves out untouched.
bool newMedium(const std::string& kind, Medium& out) {
    struct Kind {
        const char* name;
        std::uint32_t capacity;
        std::int32_t leadIn;
    };
    static const Kind kinds[] = {
        {"cdr74", 333000, MsfLba(97, 26, 66)},
        {"cdr80", 360000, MsfLba(97, 15, 0)},
        {"cdrw", 333000, MsfLba(97, 20, 0)},
        {"dvdr", 2298496, 0},
        {"dvdrw", 2298496, 0},
        {"dvd+r", 2295104, 0},
        {"dvd+rw", 2295104, 0},
    };
    for (const auto& k : kinds) {
        if (kind != k.name) continue;
        // Resets whatever out held before, so the randomWritable test below can depend on nothing
        // but the fields set here and the defaults.
        out = Medium{};
        out.kind = kind;
        out.capacity = k.capacity;
        out.leadIn = k.leadIn;
        if (out.randomWritable()) {
            // Formatted: one track over the whole medium, written anywhere.
            Track t;
            t.size = k.capacity;
            out.tracks.push_back(t);
            out.sessions.push_back({1, true});
            // With the closed session above, this makes canAppend false and discStatus complete,
            // so no further track is offered on a medium whose single track already spans it.
            out.final = true;
        }
        return true;
    }
    return false;
}

// Pads the number to two digits, so track 1 is track01.bin and track 100 is track100.bin. Writers
// and readers of track data both get the path from here.
std::string trackFile(const std::string& folder, int number) {
    char name[32];
    std::snprintf(name, sizeof name, "track%02d.bin", number);
    return (fsys::path(folder) / name).string();
}

// Reads one key per line into a local Medium and assigns out after the last line, so a bad line
// leaves the caller's medium as it was. Keys that are absent keep the defaults of Medium.
bool loadMedium(const std::string& folder, Medium& out, std::string* error) {
    std::ifstream in(fsys::path(folder) / "state");
    if (!in) return Fail(error, "no medium state in " + folder);
    Medium m;
    m.tracks.clear();
    m.sessions.clear();
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        std::istringstream ls(line);
        std::string key;
        // Blank lines and comment lines are skipped but still counted, which keeps the number in
        // an error message right.
        if (!(ls >> key) || key[0] == '#') continue;
        bool ok = true;
        if (key == "kind") {
            ok = static_cast<bool>(ls >> m.kind);
        } else if (key == "capacity") {
            ok = static_cast<bool>(ls >> m.capacity);
        } else if (key == "leadin") {
            std::string msf;
            int mm, ss, ff;
            ok = (ls >> msf) && ParseMsf(msf, mm, ss, ff);
            if (ok) m.leadIn = MsfLba(mm, ss, ff);
        } else if (key == "mcn") {
            ok = static_cast<bool>(ls >> m.mcn) && m.mcn.size() == 13;
        } else if (key == "isrc") {
            int number = 0;
            std::string code;
            ok = (ls >> number >> code) && code.size() == 12;
            // Applies to tracks read so far, so an isrc line must come after its track line;
            // saveMedium writes them in that order. A number that matches no track is ignored.
            for (auto& t : m.tracks)
                if (ok && t.number == number) t.isrc = code;
        } else if (key == "final") {
            int v = 0;
            ok = static_cast<bool>(ls >> v);
            m.final = v != 0;
        } else if (key == "session") {
            Session s;
            int closed = 0;
            ok = static_cast<bool>(ls >> s.number >> closed);
            s.closed = closed != 0;
            if (ok) m.sessions.push_back(s);
        } else if (key == "track") {
            Track t;
            std::string mode;
            int open = 0, reserved = 0, packet = 0, fixed = 0;
            // The columns are positional, in the order saveMedium prints them. A missing or
            // unreadable one fails the whole load.
            ok = static_cast<bool>(ls >> t.number >> t.session >> t.start >> t.size >> mode >>
                                   t.block >> t.written >> open >> reserved >> packet >> fixed >>
                                   t.packetSize >> t.pregap) &&
                 ParseMode(mode, t.mode);
            t.open = open;
            t.reserved = reserved;
            t.packet = packet;
            t.fixedPacket = fixed;
            // Guards the readers below: exportFlat reads blocks into a 2448-byte buffer, and a
            // larger block would overrun it.
            ok = ok && t.block > 0 && t.block <= 2448 && t.written <= t.size;
            if (ok) m.tracks.push_back(t);
        } else {
            // An unknown key is an error, so a new key needs a branch here before saveMedium may
            // write it.
            ok = false;
        }
        if (!ok) return Fail(error, folder + "/state line " + std::to_string(lineNo) + ": " + line);
    }
    out = m;
    return true;
}

// Writes a complete new file beside the old one and then renames it over state, so a failed write
// leaves the previous state in place.
bool saveMedium(const std::string& folder, const Medium& m, std::string* error) {
    std::error_code ec;
    // The result is not tested here; if the folder could not be made, opening the file below fails
    // and reports it.
    fsys::create_directories(folder, ec);
    auto tmp = fsys::path(folder) / "state.new";
    {
        std::ofstream o(tmp);
        if (!o) return Fail(error, "cannot write " + tmp.string());
        o << "# simulated medium: track N SESSION START SIZE MODE BLOCK WRITTEN OPEN RESERVED "
             "PACKET FIXED PACKETSIZE PREGAP\n";
        // Undoes MsfLba. A lead-in of -11634 gives 438516, printed as 97:26:66; a lead-in of 0
        // takes the second form, 150, printed as 00:02:00.
        std::int32_t x = m.leadIn + 450150;
        if (m.leadIn >= -150) x = m.leadIn + 150;
        char msf[16];
        std::snprintf(msf, sizeof msf, "%02d:%02d:%02d", x / 4500, (x % 4500) / 75, x % 75);
        o << "kind " << m.kind << "\ncapacity " << m.capacity << "\nleadin " << msf << "\nfinal "
          << (m.final ? 1 : 0) << "\n";
        for (const auto& s : m.sessions)
            o << "session " << s.number << " " << (s.closed ? 1 : 0) << "\n";
        for (const auto& t : m.tracks)
            o << "track " << t.number << " " << t.session << " " << t.start << " " << t.size << " "
              << ModeName(t.mode) << " " << t.block << " " << t.written << " " << t.open << " "
              << t.reserved << " " << t.packet << " " << t.fixedPacket << " " << t.packetSize << " "
              << t.pregap << "\n";
        // An empty code is left out, since loadMedium insists on 13 characters here and 12 for an
        // isrc and would reject the line.
        if (!m.mcn.empty()) o << "mcn " << m.mcn << "\n";
        for (const auto& t : m.tracks)
            if (!t.isrc.empty()) o << "isrc " << t.number << " " << t.isrc << "\n";
        // Flushing brings out buffered write errors before the rename. The enclosing block then
        // closes the stream, so the rename acts on a finished file.
        if (!o.flush()) return Fail(error, "cannot write " + tmp.string());
    }
    fsys::rename(tmp, fsys::path(folder) / "state", ec);
    if (ec) return Fail(error, "cannot replace " + folder + "/state: " + ec.message());
    return true;
}

std::string cdTextFile(const std::string& folder) {
    return (fsys::path(folder) / "cdtext.bin").string();
}

// Makes a closed, final disc with one track from a plain image. An empty image or one with a
// partial sector is refused before anything is written.
bool pressFromImage(const std::string& image, const std::string& folder, std::string* error) {
    std::error_code ec;
    auto size = fsys::file_size(image, ec);
    if (ec) return Fail(error, "cannot read " + image + ": " + ec.message());
    if (size == 0 || size % 2048)
        return Fail(error, image + " is not a whole number of 2048-byte sectors");
    Medium m;
    m.kind = "cdrom";
    m.tracks.push_back({});
    Track& t = m.tracks.back();
    // Size, written and capacity all agree: an image of 4096 bytes gives 2 blocks, with no room
    // left over.
    t.size = t.written = static_cast<std::uint32_t>(size / 2048);
    m.capacity = t.size;
    m.final = true;
    m.sessions.push_back({1, true});
    fsys::create_directories(folder, ec);
    fsys::copy_file(image, trackFile(folder, 1), fsys::copy_options::overwrite_existing, ec);
    if (ec) return Fail(error, "cannot copy " + image + ": " + ec.message());
    return saveMedium(folder, m, error);
}

// Works in two passes. The first reads the whole sheet into cts and rejects bad lines before any
// output exists; the second cuts the source files into track files, because a track's end depends
// on the track after it.
bool pressFromCue(const std::string& cue, const std::string& folder, std::string* error) {
    std::ifstream in(cue);
    if (!in) return Fail(error, "cannot read " + cue);
    struct CueTrack {
        std::string file;
        TrackMode mode;
        std::uint32_t block;
        std::int64_t index0 = -1, index1 = -1;  // frames within the file
        std::uint32_t pregap = 0;
    };
    std::vector<CueTrack> cts;
    std::string file, line, cdtext;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // Sheets with CR LF line ends leave a CR on each line, which would otherwise end up in
        // error messages.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream ls(line);
        std::string key;
        if (!(ls >> key)) continue;
        auto bad = [&] {
            return Fail(error, cue + " line " + std::to_string(lineNo) + ": " + line);
        };
        if (key == "FILE") {
            auto q1 = line.find('"'), q2 = line.rfind('"');
            // Taking the first and last quote allows spaces in the name. A line with a single
            // quote finds the same position twice and is refused.
            if (q1 == std::string::npos || q2 <= q1) return bad();
            if (line.substr(q2 + 1).find("BINARY") == std::string::npos) return bad();
            file = line.substr(q1 + 1, q2 - q1 - 1);
            // Relative names are resolved against the sheet's folder, not the working directory.
            // The file then applies to each TRACK line until the next FILE.
            if (fsys::path(file).is_relative())
                file = (fsys::path(cue).parent_path() / file).string();
        } else if (key == "TRACK") {
            int n;
            std::string type;
            if (!(ls >> n >> type) || file.empty()) return bad();
            // Starts as raw audio with 2352-byte blocks, so the AUDIO branch has nothing to do and
            // the cooked mode 1 type alone changes the block size.
            CueTrack ct{file, TrackMode::Audio, 2352};
            if (type == "AUDIO") {
            } else if (type == "MODE1/2048") {
                ct.mode = TrackMode::Mode1;
                ct.block = 2048;
            } else if (type == "MODE1/2352") {
                ct.mode = TrackMode::Mode1;
            } else if (type == "MODE2/2352") {
                ct.mode = TrackMode::Mode2;
            } else {
                return bad();
            }
            // Tracks must count up from 1 without gaps, because the second pass numbers them by
            // their position in cts.
            if (n != static_cast<int>(cts.size()) + 1) return bad();
            cts.push_back(ct);
        } else if (key == "INDEX") {
            int idx;
            std::string msf;
            int mm, ss, ff;
            if (cts.empty() || !(ls >> idx >> msf) || !ParseMsf(msf, mm, ss, ff)) return bad();
            // Index times are offsets within the source file, so the two seconds that MsfLba takes
            // off do not apply. Index numbers above 1 are checked for form and then ignored.
            std::int64_t frames = (mm * 60 + ss) * 75 + ff;
            if (idx == 0)
                cts.back().index0 = frames;
            else if (idx == 1)
                cts.back().index1 = frames;
        } else if (key == "PREGAP") {
            std::string msf;
            int mm, ss, ff;
            if (cts.empty() || !(ls >> msf) || !ParseMsf(msf, mm, ss, ff)) return bad();
            cts.back().pregap = (mm * 60 + ss) * 75 + ff;
        } else if (key == "CDTEXTFILE") {
            auto q1 = line.find('"'), q2 = line.rfind('"');
            if (q1 == std::string::npos || q2 <= q1) return bad();
            cdtext = line.substr(q1 + 1, q2 - q1 - 1);
            if (fsys::path(cdtext).is_relative())
                cdtext = (fsys::path(cue).parent_path() / cdtext).string();
        } else if (key == "REM" || key == "TITLE" || key == "PERFORMER" || key == "CATALOG" ||
                   key == "ISRC" || key == "FLAGS" || key == "SONGWRITER") {
        } else {
            return bad();
        }
    }
    if (cts.empty()) return Fail(error, cue + ": no tracks");
    Medium m;
    m.kind = "cdrom";
    m.final = true;
    m.sessions.push_back({1, true});
    std::error_code ec;
    fsys::create_directories(folder, ec);
    std::int32_t lba = 0;
    for (std::size_t i = 0; i < cts.size(); ++i) {
        const CueTrack& ct = cts[i];
        if (ct.index1 < 0)
            return Fail(error, cue + ": track " + std::to_string(i + 1) + " has no INDEX 01");
        // A partial block at the end of the file is dropped by the division below.
        auto fileSize = fsys::file_size(ct.file, ec);
        if (ec) return Fail(error, "cannot read " + ct.file + ": " + ec.message());
        // The track's data run from its INDEX 00 (or 01) to the next track of the same file.
        std::int64_t from = ct.index0 >= 0 ? ct.index0 : ct.index1;
        std::int64_t to = static_cast<std::int64_t>(fileSize / ct.block);
        // With track 2 in the same file at INDEX 00 00:10:00 and INDEX 01 00:12:00, track 1 ends
        // at frame 750. Track 2 then starts there with a pregap of 900 - 750 = 150 blocks.
        if (i + 1 < cts.size() && cts[i + 1].file == ct.file)
            to = cts[i + 1].index0 >= 0 ? cts[i + 1].index0 : cts[i + 1].index1;
        if (to <= from) return Fail(error, cue + ": track " + std::to_string(i + 1) + " is empty");
        Track t;
        t.number = static_cast<int>(i + 1);
        t.mode = ct.mode;
        t.block = ct.block;
        // The first track's two-second pause lies before LBA 0; later pauses are blocks of zeros.
        std::uint32_t silent = i == 0 ? 0 : ct.pregap;
        std::uint32_t inFile = static_cast<std::uint32_t>(ct.index1 - from);
        t.pregap = (i == 0 ? 0 : inFile) + silent;
        t.start = lba;
        // The pause counts as part of the track, so start is the first pause block and the audio
        // or data proper begins at start plus pregap.
        t.size = t.written = silent + static_cast<std::uint32_t>(to - from);
        std::ifstream src(ct.file, std::ios::binary);
        std::ofstream dst(trackFile(folder, t.number), std::ios::binary | std::ios::trunc);
        std::vector<char> zero(ct.block, 0);
        for (std::uint32_t k = 0; k < silent; ++k)
            dst.write(zero.data(), ct.block);
        src.seekg(from * ct.block);
        std::vector<char> buf(static_cast<std::size_t>(ct.block) * 256);
        std::int64_t left = (to - from) * ct.block;
        while (left > 0) {
            auto n = static_cast<std::streamsize>(std::min<std::int64_t>(left, buf.size()));
            src.read(buf.data(), n);
            // An index of the next track that lies beyond the end of the file is caught here,
            // since it was not compared with the file size.
            if (src.gcount() != n) return Fail(error, "short read of " + ct.file);
            dst.write(buf.data(), n);
            left -= n;
        }
        // Also catches a track file that could not be opened, because the stream stays failed
        // through the writes.
        if (!dst.flush()) return Fail(error, "cannot write " + trackFile(folder, t.number));
        m.tracks.push_back(t);
        lba += static_cast<std::int32_t>(t.size);
    }
    m.capacity = static_cast<std::uint32_t>(lba);
    if (!cdtext.empty()) {
        fsys::copy_file(cdtext, cdTextFile(folder), fsys::copy_options::overwrite_existing, ec);
        if (ec) return Fail(error, "cannot read " + cdtext + ": " + ec.message());
    }
    return saveMedium(folder, m, error);
}

namespace {

// Reads blocks of a track file; missing blocks read as zeros.
class TrackReader {
  public:
    TrackReader(const std::string& path, std::uint32_t block)
        : in_(path, std::ios::binary), block_(block) {}
    // Needs room for a full block in out. Zeroing first means a file that is missing, too short or
    // ends mid-block still gives defined bytes.
    void read(std::uint32_t index, char* out) {
        std::fill(out, out + block_, 0);
        if (!in_) {
            in_.clear();
            return;
        }
        in_.seekg(static_cast<std::streamoff>(index) * block_);
        in_.read(out, block_);
        // Reading past the end sets the fail state, which would make later reads of blocks that do
        // exist fail too.
        in_.clear();
    }

  private:
    std::ifstream in_;
    std::uint32_t block_;
};

}  // namespace

// Writes the data tracks as 2048-byte sectors placed at their block addresses. Audio tracks and
// session gaps before a data track become zeros; nothing is padded after the last data track.
bool exportFlat(const std::string& folder, const std::string& out, std::string* error) {
    Medium m;
    if (!loadMedium(folder, m, error)) return false;
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    if (!o) return Fail(error, "cannot write " + out);
    std::int64_t end = 0;
    for (const auto& t : m.tracks)
        if (t.mode != TrackMode::Audio && t.written)
            end = std::max<std::int64_t>(end, t.start + t.written);
    std::vector<char> zero(2048, 0), block(2448);
    std::int64_t pos = 0;
    for (const auto& t : m.tracks) {
        if (t.mode == TrackMode::Audio || !t.written) continue;
        // Fills up to the track's start: after 100 blocks from address 0, a track at 11500 is
        // preceded by 11400 zero sectors.
        for (; pos < t.start; ++pos)
            o.write(zero.data(), 2048);
        TrackReader r(trackFile(folder, t.number), t.block);
        for (std::uint32_t i = 0; i < t.written; ++i, ++pos) {
            r.read(i, block.data());
            // Raw sectors carry the user data after the header (and the sub-header in mode 2).
            std::size_t at = t.block == 2048 ? 0 : t.mode == TrackMode::Mode2 ? 24 : 16;
            o.write(block.data() + at, 2048);
        }
    }
    // The position matches the computed end when tracks lie in ascending order without overlap;
    // otherwise it overshoots and the export fails.
    if (!o.flush() || pos != end) return Fail(error, "cannot write " + out);
    return true;
}

// Writes the written blocks of all tracks back to back into one BIN, with a sheet whose times
// count from the start of that BIN. Session gaps and unwritten blocks are left out.
bool exportCue(const std::string& folder, const std::string& cueOut, std::string* error) {
    Medium m;
    if (!loadMedium(folder, m, error)) return false;
    std::vector<const Track*> tracks;
    for (const auto& t : m.tracks)
        if (t.written) tracks.push_back(&t);
    if (tracks.empty()) return Fail(error, "nothing written on " + folder);
    // One BIN for the whole disc, as cue readers expect: every track in one block size.
    for (const Track* t : tracks)
        if (t->block != tracks.front()->block)
            return Fail(error, "tracks of " + std::to_string(tracks.front()->block) + " and " +
                                   std::to_string(t->block) + "-byte blocks cannot share one BIN");
    auto binPath = fsys::path(cueOut).replace_extension(".bin");
    std::ofstream bin(binPath, std::ios::binary | std::ios::trunc);
    std::ofstream cue(cueOut, std::ios::trunc);
    if (!bin || !cue) return Fail(error, "cannot write " + cueOut);
    // The lead-in's CD-TEXT packs go beside the sheet, named by CDTEXTFILE.
    std::error_code ec;
    if (fsys::exists(cdTextFile(folder)) && fsys::file_size(cdTextFile(folder), ec) > 0) {
        auto cdt = fsys::path(cueOut).replace_extension(".cdt");
        fsys::copy_file(cdTextFile(folder), cdt, fsys::copy_options::overwrite_existing, ec);
        if (ec) return Fail(error, "cannot write " + cdt.string());
        cue << "CDTEXTFILE \"" << cdt.filename().string() << "\"\n";
    }
    cue << "FILE \"" << binPath.filename().string() << "\" BINARY\n";
    std::uint32_t at = 0;  // blocks written to the BIN so far
    // Plain file offsets without the two-second shift, the form pressFromCue reads: block 750
    // becomes 00:10:00.
    auto msf = [](std::uint32_t x) {
        char text[16];
        std::snprintf(text, sizeof text, "%02u:%02u:%02u", x / 4500, (x % 4500) / 75, x % 75);
        return std::string(text);
    };
    for (const Track* t : tracks) {
        const char* type = t->mode == TrackMode::Audio   ? "AUDIO"
                           : t->mode == TrackMode::Mode2 ? "MODE2/2352"
                           : t->block == 2048            ? "MODE1/2048"
                                                         : "MODE1/2352";
        char line[64];
        std::snprintf(line, sizeof line, "  TRACK %02d %s\n", t->number, type);
        cue << line;
        // The pregap blocks are in the BIN, so they are marked with INDEX 00 rather than PREGAP,
        // which would add silence a second time on reading.
        if (t->pregap) cue << "    INDEX 00 " << msf(at) << "\n";
        cue << "    INDEX 01 " << msf(at + t->pregap) << "\n";
        TrackReader r(trackFile(folder, t->number), t->block);
        std::vector<char> block(t->block);
        for (std::uint32_t i = 0; i < t->written; ++i) {
            r.read(i, block.data());
            bin.write(block.data(), t->block);
        }
        // Advances by the blocks really put in the BIN, not the track's size, so the next index
        // times fit the file.
        at += t->written;
    }
    if (!bin.flush() || !cue.flush()) return Fail(error, "cannot write " + cueOut);
    return true;
}

// Copies the stored bytes unchanged and replaces an existing out. A disc without such data gets
// its own message, apart from copy errors.
bool exportLeadInRw(const std::string& folder, const std::string& out, std::string* error) {
    auto from = fsys::path(folder) / "leadin-rw.bin";
    if (!fsys::exists(from)) return Fail(error, "no lead-in R-W data on " + folder);
    std::error_code ec;
    fsys::copy_file(from, out, fsys::copy_options::overwrite_existing, ec);
    if (ec) return Fail(error, "cannot write " + out + ": " + ec.message());
    return true;
}

// Works like exportLeadInRw on the raw sub-channel file; neither loads the medium state, so they
// do not check it.
bool exportSubChannel(const std::string& folder, const std::string& out, std::string* error) {
    auto from = fsys::path(folder) / "raw-sub.bin";
    if (!fsys::exists(from)) return Fail(error, "no raw sub-channel on " + folder);
    std::error_code ec;
    fsys::copy_file(from, out, fsys::copy_options::overwrite_existing, ec);
    if (ec) return Fail(error, "cannot write " + out + ": " + ec.message());
    return true;
}

// Builds the text from the Medium in memory without touching the folder.
std::string describe(const Medium& m) {
    std::ostringstream o;
    // Indexed by discStatus, so the order and number of words must match its results 0, 1 and 2.
    const char* status[] = {"empty", "incomplete", "complete"};
    o << "kind " << m.kind << ", capacity " << m.capacity << " blocks, disc "
      << status[m.discStatus()] << ", " << m.sessionCount() << " session(s)\n";
    for (const auto& t : m.tracks)
        o << "track " << t.number << " session " << t.session << " start " << t.start << " size "
          << t.size << " " << ModeName(t.mode) << "/" << t.block << " written " << t.written
          << (t.open ? " open" : "") << "\n";
    // Left out when nothing can be appended, as nextTrackStart would still return an address on a
    // full or final disc.
    if (m.canAppend()) o << "next track at " << m.nextTrackStart() << "\n";
    return o.str();
}

}  // namespace talmo::scsi::sim
