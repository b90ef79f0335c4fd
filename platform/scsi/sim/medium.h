// A simulated disc: a folder holding a text state ("state") and one file per track in the block
// size written ("trackNN.bin"). Reads beyond what a track file holds answer zeros.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talmo::scsi::sim {

enum class TrackMode { Audio, Mode1, Mode2 };

struct Track {
    int number = 1;
    int session = 1;
    std::int32_t start = 0;
    std::uint32_t size = 0;  // blocks of the track (reserved or written)
    TrackMode mode = TrackMode::Mode1;
    std::uint32_t block = 2048;  // bytes stored per block in the track file
    std::uint32_t written = 0;   // blocks written from the start (the NWA is start + written)
    bool open = false;           // still being written (incomplete)
    bool reserved = false;       // its size was fixed by RESERVE TRACK
    bool packet = false, fixedPacket = false;
    std::uint32_t packetSize = 0;
    std::uint32_t pregap = 0;  // blocks before the track's index 1 (pressed audio)
    std::string isrc;          // 12 characters, or empty
};

struct Session {
    int number = 1;
    bool closed = false;
};

struct Medium {
    std::string kind = "cdr74";       // cdr74 cdr80 cdrw dvdr dvdrw dvd+r dvd+rw cdrom
    std::uint32_t capacity = 359849;  // user blocks from LBA 0
    std::int32_t leadIn = -11634;     // ATIP start of the first lead-in (97:26:66)
    bool final = false;               // closed for good: no further session
    std::string mcn;                  // media catalogue number (13 digits), or empty
    std::vector<Track> tracks;
    std::vector<Session> sessions;

    bool isCd() const { return kind.rfind("cd", 0) == 0; }
    bool isDvd() const { return !isCd(); }
    bool erasable() const { return kind == "cdrw" || kind == "dvdrw" || kind == "dvd+rw"; }
    bool writable() const { return kind != "cdrom"; }
    bool randomWritable() const { return kind == "dvd+rw"; }
    // 0 empty, 1 incomplete, 2 complete.
    int discStatus() const;
    // 0 empty, 1 incomplete, 3 complete.
    int lastSessionState() const;
    int sessionCount() const;
    // Where the next track would start, and whether one may be started at all.
    std::int32_t nextTrackStart() const;
    bool canAppend() const;
    std::int32_t leadOut(int session) const;  // first block after the session's last track
    const Track* trackAt(std::int32_t lba) const;
    Track* openTrack();
    const Track* openTrack() const { return const_cast<Medium*>(this)->openTrack(); }
};

// The lead-in start (ATIP) and capacity of a new medium of this kind; false for an unknown kind.
bool newMedium(const std::string& kind, Medium& out);

// Reads and writes the folder's state; false with the reason.
bool loadMedium(const std::string& folder, Medium& out, std::string* error);
bool saveMedium(const std::string& folder, const Medium& medium, std::string* error);
std::string trackFile(const std::string& folder, int number);
// The lead-in's CD-TEXT packs (18 bytes each) kept beside the state, if any.
std::string cdTextFile(const std::string& folder);

// A pressed disc from a 2048-byte image, or from a cue sheet (FILE ... BINARY with TRACK AUDIO,
// MODE1/2048, MODE1/2352, MODE2/2352, INDEX 00/01, PREGAP).
bool pressFromImage(const std::string& image, const std::string& folder, std::string* error);
bool pressFromCue(const std::string& cue, const std::string& folder, std::string* error);

// Flat: the 2048 user bytes of every data block at LBA x 2048, gaps and audio as zeros.
bool exportFlat(const std::string& folder, const std::string& out, std::string* error);
// A cue sheet and one BIN beside it (OUT.bin) holding every written track in its stored block
// size (AUDIO, MODE1/2048, MODE1/2352, MODE2/2352), pauses as INDEX 00, and the lead-in's CD-TEXT
// packs (OUT.cdt, named by CDTEXTFILE) when it has any; refused when the tracks' block sizes
// differ.
bool exportCue(const std::string& folder, const std::string& cueOut, std::string* error);
// The R-W sub-channel symbols a session-at-once write put into the lead-in (96 bytes a sector
// from the ATIP lead-in start); refused when there are none.
bool exportLeadInRw(const std::string& folder, const std::string& out, std::string* error);
// The sub-channel of every sector a raw write sent, from the lead-in start to the end of the
// lead-out: 16 bytes a sector (P-Q, data block type 1) or 96 (P-W, type 3).
bool exportSubChannel(const std::string& folder, const std::string& out, std::string* error);
std::string describe(const Medium& medium);

}  // namespace talmo::scsi::sim
