/*
 * Finds, writes and deletes the lyric record held in an MP3 file's USLT frame, and passes WMA
 * paths on to the WMA search. The MP3 functions have readTag load the whole tag into memory and
 * list its frames as offsets into the body. The writers and deletions turn down a tag that cannot
 * be rebuilt from slices, then assemble a new body from the old one. That body goes over the old
 * bytes through writeInPlace, or through writeReplacement into a temporary file, followed by
 * everything after the old tag, which then takes the target's name.
 */
#include "lyrics_file.h"

#include <algorithm>
#include <optional>

#include "id3_frames.h"
#include "lyrics_wma.h"
#include "win/file.h"
#include "win/path.h"

namespace talmo::lyrics {

namespace {

using tags::ByteSource;
using tags::FileSystem;
using tags::WritableFile;
namespace id3 = tags::detail;

// Room for later growth: a new tag with a 300-byte frame gets a body of 1324 bytes, and a later
// wide write whose frames take up to 1323 bytes can stay in place.
constexpr std::size_t kPadding = 1024;
constexpr std::size_t kCopyBlock = 1 << 20;

struct Frame {
    std::size_t offset = 0;  // in the body
    std::size_t size = 0;    // header included
    bool uslt = false;
};

// "none" means no valid header, also for a file shorter than 10 bytes, and lets the writers create
// a tag. "beyondFile" is a header that claims more bytes than the file has; "unreadable" is a
// failed size query or body read.
enum class TagState { none, present, beyondFile, unreadable };

// An ID3v2 tag read and walked: frames until padding, a frame that passes the body, or the end.
struct Tag {
    TagState state = TagState::none;
    id3::Id3v2Header header;
    // The bytes after the 10-byte tag header; frame offsets count from here, so a file position is
    // the offset plus 10.
    std::vector<std::uint8_t> body;
    std::size_t framesStart = 0;  // after an extended header
    // Where the walk stopped: at the padding, at a frame that overran, or where fewer than 10
    // bytes remain.
    std::size_t framesEnd = 0;
    std::vector<Frame> frames;
    bool overran = false;      // a frame claimed more than the body holds
    bool overranUslt = false;  // ... and it was the first frame, a USLT frame
    bool spliceable = false;   // a version and form whose frames we rewrite faithfully

    // File position of the first byte after the tag, since the size in the header leaves out the
    // header's own 10 bytes: size 1324 ends at 1334. A footer is not counted either; readTag marks
    // such tags as not spliceable.
    std::int64_t end() const { return 10 + static_cast<std::int64_t>(header.size); }
};

Tag readTag(ByteSource& file) {
    Tag t;
    const std::int64_t fileSize = file.size();
    if (fileSize < 0) {
        t.state = TagState::unreadable;
        return t;
    }
    std::uint8_t h[10];
    if (file.read(0, h, 10) != 10 || !id3::parseId3v2Header(h, t.header)) return t;
    // Checked before the body is allocated, so a false size in the header cannot ask for more
    // memory than the file is long.
    if (t.end() > fileSize) {
        t.state = TagState::beyondFile;
        return t;
    }
    t.state = TagState::present;
    t.body.resize(t.header.size);
    if (file.read(10, t.body.data(), t.body.size()) != t.body.size()) {
        t.state = TagState::unreadable;
        return t;
    }
    const int major = t.header.major;
    // Unsynchronised tags hold extra bytes inside their content, other major versions are not
    // handled, and a 2.4 footer would lie beyond end(). Slices of such a tag cannot simply be
    // joined again.
    t.spliceable = (major == 3 || major == 4) && !(t.header.flags & id3::kTagUnsynchronised) &&
                   !(major == 4 && (t.header.flags & id3::kTagFooter));
    const std::size_t size = t.body.size();
    if (t.header.flags & id3::kTagExtendedHeader) {
        if (size < 4) {
            t.spliceable = false;
            return t;
        }
        // 2.3 counts the bytes after the size field; 2.4 the whole extended header.
        const std::size_t ext =
            major == 4 ? id3::syncsafe(t.body.data()) : id3::bigEndian32(t.body.data()) + 4u;
        // When the extended header passes the body, the start of the first frame is unknown, so
        // the tag is given up for rewriting.
        if (ext > size) {
            t.spliceable = false;
            return t;
        }
        t.framesStart = ext;
    }
    std::size_t pos = t.framesStart;
    // A zero byte where a frame name should start marks the padding. A tail too short for a frame
    // header also ends the walk.
    while (pos + 10 <= size && t.body[pos] != 0) {
        const std::uint8_t* f = t.body.data() + pos;
        // Version 2.4 stores sizes with 7 bits per byte, 2.3 with 8: the bytes 00 00 02 01 mean
        // 257 in 2.4 and 513 in 2.3.
        const std::size_t frameSize =
            10 +
            static_cast<std::size_t>(major == 4 ? id3::syncsafe(f + 4) : id3::bigEndian32(f + 4));
        const bool uslt = f[0] == 'U' && f[1] == 'S' && f[2] == 'L' && f[3] == 'T';
        // The frame that overruns is not listed, and framesEnd stays at its start. The finder and
        // the wide deletion still use the frames before it, while the writers and the narrow
        // deletion refuse the tag.
        if (frameSize > size - pos) {
            t.overran = true;
            t.overranUslt = t.frames.empty() && uslt;
            break;
        }
        t.frames.push_back({pos, frameSize, uslt});
        pos += frameSize;
    }
    t.framesEnd = pos;
    return t;
}

// Version and flags are copied from the old header, so they still fit a body whose extended header
// was kept. The size is synchsafe and leaves out these 10 bytes: 1324 becomes 00 00 0A 2C.
std::vector<std::uint8_t> header(const id3::Id3v2Header& like, std::size_t bodySize) {
    std::vector<std::uint8_t> h = {'I',
                                   'D',
                                   '3',
                                   static_cast<std::uint8_t>(like.major),
                                   static_cast<std::uint8_t>(like.revision),
                                   like.flags,
                                   0,
                                   0,
                                   0,
                                   0};
    id3::putSyncsafe(h.data() + 6, static_cast<std::uint32_t>(bodySize));
    return h;
}

// Version 2.3, which must agree with the 3 that the writers pass to usltFrame for a new tag,
// because the version decides how frame sizes are encoded.
id3::Id3v2Header newHeader() {
    id3::Id3v2Header h;
    h.major = 3;
    return h;
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& body, std::size_t from,
            std::size_t to) {
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(from),
               body.begin() + static_cast<std::ptrdiff_t>(to));
}

// Read-only is the absence of write permission: lifted for an in-place write, then restored.
class WritableWindow {
  public:
    explicit WritableWindow(const std::u16string& path) : path_(path) {
        attrs_ = GetFileAttributesW(path.c_str());
        if (attrs_ != INVALID_FILE_ATTRIBUTES && (attrs_ & FILE_ATTRIBUTE_READONLY))
            SetFileAttributesW(path.c_str(), attrs_ & ~FILE_ATTRIBUTE_READONLY);
    }
    // Works by path, not by handle: after a replacement the path names the new file, which so
    // receives the old attributes. If the attributes could not be read at the start, nothing is
    // changed.
    ~WritableWindow() {
        if (attrs_ != INVALID_FILE_ATTRIBUTES && (attrs_ & FILE_ATTRIBUTE_READONLY))
            SetFileAttributesW(path_.c_str(), attrs_);
    }

  private:
    std::u16string path_;
    DWORD attrs_;
};

// Rewrites `bytes` at `offset` of the file (a tag that keeps its size) and flushes.
bool writeInPlace(FileSystem& files, const std::u16string& path, std::int64_t offset,
                  const std::vector<std::uint8_t>& bytes) {
    // Declared before the file so that it is destroyed after it: the file is closed by the time
    // the read-only attribute returns.
    WritableWindow window(path);
    std::unique_ptr<WritableFile> f = files.openReadWrite(path);
    return f && f->write(offset, bytes.data(), bytes.size()) && f->flush();
}

// Writes `tag` and the source's bytes from `restFrom` on into a new file beside `target`, then
// renames it over `target` (or, with `exclusive`, onto a name that must not exist yet).
bool writeReplacement(FileSystem& files, ByteSource& source, const std::vector<std::uint8_t>& tag,
                      std::int64_t restFrom, const std::u16string& target, bool exclusive) {
    // An early refusal that saves the copying. The move at the end checks again, in case the name
    // was taken meanwhile.
    if (exclusive && PathFileExistsW(target.c_str())) return false;
    // A read-only original is replaced like any other and stays read-only.
    std::optional<WritableWindow> window;
    if (!exclusive) window.emplace(target);
    std::u16string temp;
    std::unique_ptr<WritableFile> out = files.createBeside(target, temp);
    if (!out) return false;
    // The tag is empty when the narrow deletion leaves nothing of it; the new file then starts
    // with the bytes that followed the old tag.
    bool ok = tag.empty() || out->write(0, tag.data(), tag.size());
    std::int64_t at = static_cast<std::int64_t>(tag.size());
    const std::int64_t size = source.size();
    std::vector<std::uint8_t> block(kCopyBlock);
    // The read and write positions differ when the tag changed size: with an old tag ending at
    // 1334 and a new one of 2334 bytes, byte 1334 goes to 2334. A short read or failed write ends
    // the loop, and the target keeps its content.
    for (std::int64_t from = restFrom; ok && from < size;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(size - from, kCopyBlock));
        const std::size_t got = source.read(from, block.data(), want);
        ok = got == want && out->write(at, block.data(), got);
        from += static_cast<std::int64_t>(got);
        at += static_cast<std::int64_t>(got);
    }
    ok = ok && out->flush();
    // Closes the temporary file before it is renamed, as Windows may refuse to move a file that is
    // still open.
    out.reset();
    // A new file takes a name that must stay free: the move refuses an existing one.
    const bool placed = ok && (exclusive ? MoveFileExW(temp.c_str(), target.c_str(),
                                                       MOVEFILE_WRITE_THROUGH) != FALSE
                                         : files.replace(temp, target));
    if (!placed) {
        files.remove(temp);
        return false;
    }
    return true;
}

// Folds only the letters a to z; other characters must match exactly.
bool sameText(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto f = [](char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; };
        if (f(a[i]) != f(b[i])) return false;
    }
    return true;
}

}  // namespace

MusicKind musicKindOf(std::u16string_view path) {
    const std::size_t slash = path.find_last_of(u"\\/");
    const std::u16string_view name =
        slash == std::u16string_view::npos ? path : path.substr(slash + 1);
    // Searched in the name alone, so a dot in a folder does not count: "C:\a.mp3\song" has no
    // extension, "song.live.Mp3" is an MP3 file, and "song." is of another kind.
    const std::size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos) return MusicKind::noExtension;
    const std::u16string_view ext = name.substr(dot + 1);
    if (sameText(ext, u"MP3")) return MusicKind::mp3;
    if (sameText(ext, u"WMA")) return MusicKind::wma;
    return MusicKind::other;
}

// The first 10 bytes are the frame header with zero flags. The next 6 are the text encoding, three
// language bytes, a one-character descriptor and its terminator. The size field counts those 6 but
// not the header: a 300-byte record gives 306 and a frame of 316 bytes.
std::vector<std::uint8_t> usltFrame(const std::vector<std::uint8_t>& record, int major) {
    std::vector<std::uint8_t> f = {'U', 'S', 'L', 'T', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x29, 0x00};
    const auto size = static_cast<std::uint32_t>(record.size() + 6);
    if (major == 4)
        id3::putSyncsafe(f.data() + 4, size);
    else
        id3::putBigEndian32(f.data() + 4, size);
    f.reserve(f.size() + record.size());  // one allocation for the whole frame
    f.insert(f.end(), record.begin(), record.end());
    return f;
}

int findLyricRecord(FileSystem& files, const std::u16string& path, const PlayerTable& players,
                    std::vector<std::uint8_t>& record) {
    // Cleared first, so that the early returns leave no record of an earlier call behind.
    record.clear();
    switch (musicKindOf(path)) {
        case MusicKind::noExtension:
            return kFoundNoExtension;
        case MusicKind::other:
            return kFoundNotMusic;
        case MusicKind::wma:
            return findWmaRecord(path, players, record);
        case MusicKind::mp3:
            break;
    }
    return findMp3Record(files, path, players, record);
}

int findMp3Record(FileSystem& files, const std::u16string& path, const PlayerTable& players,
                  std::vector<std::uint8_t>& record) {
    record.clear();
    std::unique_ptr<ByteSource> file = files.openRead(path);
    if (!file) return kFoundUnreadable;
    Tag tag = readTag(*file);
    if (tag.state == TagState::unreadable) return kFoundUnreadable;
    // A tag that claims to pass the file's end counts as no tag here, whereas the writers fail on
    // it.
    if (tag.state != TagState::present || tag.header.size == 0) return kFoundNoTag;
    if (!tag.spliceable) return kFoundNoLyrics;
    const auto it =
        std::find_if(tag.frames.begin(), tag.frames.end(), [](const Frame& f) { return f.uslt; });
    // 16 is the fixed part that usltFrame writes before the record. Without this check the start
    // of the copy could lie past the frame's end.
    if (it == tag.frames.end() || it->size < 16) return kFoundNoLyrics;
    // The record is bounded by its frame.
    record.assign(tag.body.begin() + static_cast<std::ptrdiff_t>(it->offset + 16),
                  tag.body.begin() + static_cast<std::ptrdiff_t>(it->offset + it->size));
    // The mark comparison reads bytes 1 to 15, so it needs 16. A shorter record is still handed
    // back, with the unknown-mark code.
    if (record.size() < 16) return kFoundUnknownMark;
    const std::string_view afterBracket(reinterpret_cast<const char*>(record.data()) + 1, 15);
    return players.matchMarkType(afterBracket) ? kFoundKnownMark : kFoundUnknownMark;
}

int writeMp3Narrow(FileSystem& files, const std::u16string& path,
                   const std::vector<std::uint8_t>& record, const std::u16string& outputPath) {
    std::unique_ptr<ByteSource> file = files.openRead(path);
    if (!file) return kWriteUnreadable;
    Tag tag = readTag(*file);
    if (tag.state == TagState::unreadable) return kWriteUnreadable;
    if (tag.state == TagState::beyondFile) return kWriteFailed;
    // An output path that equals the music file's, apart from the case of a to z, counts as none,
    // and the file itself is rewritten.
    const bool toOutput = !outputPath.empty() && !sameText(outputPath, path);
    std::vector<std::uint8_t> bytes;
    std::int64_t restFrom = 0;
    if (tag.state == TagState::none) {
        const std::vector<std::uint8_t> frame = usltFrame(record, 3);
        bytes = header(newHeader(), frame.size());
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    } else {
        // Tested before the general refusal so that a first USLT frame that overran gets its own
        // code.
        if (tag.overranUslt) return kWriteBadOldFrame;
        if (!tag.spliceable || tag.overran) return kWriteFailed;
        std::vector<std::uint8_t> body;
        append(body, tag.body, 0, tag.framesStart);
        const std::vector<std::uint8_t> frame = usltFrame(record, tag.header.major);
        body.insert(body.end(), frame.begin(), frame.end());
        // Only a USLT frame in first place is replaced, and the copy then stops before the old
        // padding, which leaves room to stay in place. Otherwise the whole old body follows,
        // padding included, so the tag grows by the new frame. A later USLT frame stays, but the
        // finder meets the new one first.
        if (!tag.frames.empty() && tag.frames[0].uslt)
            append(body, tag.body, tag.frames[0].offset + tag.frames[0].size, tag.framesEnd);
        else
            append(body, tag.body, tag.framesStart, tag.body.size());
        restFrom = tag.end();
        // A 1324-byte body that shrinks to 400 is filled up with zeros and rewritten in place. A
        // body of exactly the old size takes the way through a new file.
        if (body.size() < tag.body.size() && !toOutput) {
            body.resize(tag.body.size(), 0);
            return writeInPlace(files, path, 10, body) ? kWriteOk : kWriteFailed;
        }
        if (body.size() < tag.body.size()) body.resize(tag.body.size(), 0);
        bytes = header(tag.header, body.size());
        bytes.insert(bytes.end(), body.begin(), body.end());
    }
    // With an output path the move is exclusive, so an output file that already exists makes the
    // write fail.
    return writeReplacement(files, *file, bytes, restFrom, toOutput ? outputPath : path, toOutput)
               ? kWriteOk
               : kWriteFailed;
}

int writeMp3Wide(FileSystem& files, const std::u16string& path,
                 const std::vector<std::uint8_t>& record, const PlayerTable& players) {
    std::vector<std::uint8_t> old;
    // The finder judges the first USLT frame, which is why the first one is erased below. A finder
    // failure only means that nothing is removed; the checks after it decide the result.
    const bool removeKnown = findMp3Record(files, path, players, old) == kFoundKnownMark;
    std::unique_ptr<ByteSource> file = files.openRead(path);
    if (!file) return kWriteUnreadable;
    Tag tag = readTag(*file);
    if (tag.state == TagState::unreadable) return kWriteUnreadable;
    if (tag.state == TagState::beyondFile) return kWriteFailed;
    if (tag.state == TagState::none) {
        const std::vector<std::uint8_t> frame = usltFrame(record, 3);
        std::vector<std::uint8_t> bytes = header(newHeader(), frame.size() + kPadding);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        bytes.resize(bytes.size() + kPadding, 0);
        return writeReplacement(files, *file, bytes, 0, path, false) ? kWriteOk : kWriteFailed;
    }
    if (!tag.spliceable || tag.overran) return kWriteFailed;
    std::vector<Frame> frames = tag.frames;
    if (removeKnown) {
        auto first =
            std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.uslt; });
        if (first != frames.end()) frames.erase(first);
    }
    const std::vector<std::uint8_t> frame = usltFrame(record, tag.header.major);
    std::vector<std::uint8_t> body;
    append(body, tag.body, 0, tag.framesStart);
    bool placed = false;
    // With TIT2, USLT and TPE1, an unknown mark gives TIT2, the new frame, TPE1; a known one has
    // left the list, so the new frame comes after TPE1. If several USLT frames remain, each
    // becomes a copy of the new one.
    for (const Frame& f : frames) {
        if (f.uslt) {
            body.insert(body.end(), frame.begin(), frame.end());
            placed = true;
        } else {
            append(body, tag.body, f.offset, f.offset + f.size);
        }
    }
    if (!placed) body.insert(body.end(), frame.begin(), frame.end());
    // The old padding was not copied, so it is free for the new frame: of a 2048-byte body, 1500
    // bytes are filled up and written in place, while 2048 bytes gain padding and become 3072 in a
    // new file.
    if (body.size() < tag.body.size()) {
        body.resize(tag.body.size(), 0);
        return writeInPlace(files, path, 10, body) ? kWriteOk : kWriteFailed;
    }
    body.resize(body.size() + kPadding, 0);
    std::vector<std::uint8_t> bytes = header(tag.header, body.size());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return writeReplacement(files, *file, bytes, tag.end(), path, false) ? kWriteOk : kWriteFailed;
}

bool deleteMp3Narrow(FileSystem& files, const std::u16string& path) {
    std::unique_ptr<ByteSource> file = files.openRead(path);
    if (!file) return false;
    Tag tag = readTag(*file);
    if (tag.state != TagState::present || !tag.spliceable || tag.overran) return false;
    const auto it =
        std::find_if(tag.frames.begin(), tag.frames.end(), [](const Frame& f) { return f.uslt; });
    if (it == tag.frames.end()) return false;
    std::vector<std::uint8_t> body;
    append(body, tag.body, 0, it->offset);
    // Everything but the frame is kept, padding too, so the tag shrinks by exactly the frame's
    // size.
    append(body, tag.body, it->offset + it->size, tag.body.size());
    std::vector<std::uint8_t> bytes;
    // The body is empty only if the frame was all it held; then the header goes as well. An
    // extended header or padding keeps the tag.
    if (!body.empty()) {
        bytes = header(tag.header, body.size());
        bytes.insert(bytes.end(), body.begin(), body.end());
    }
    return writeReplacement(files, *file, bytes, tag.end(), path, false);
}

bool deleteMp3Wide(FileSystem& files, const std::u16string& path) {
    std::unique_ptr<ByteSource> file = files.openRead(path);
    if (!file) return false;
    Tag tag = readTag(*file);
    if (tag.state != TagState::present || !tag.spliceable) return false;
    const auto it =
        std::find_if(tag.frames.begin(), tag.frames.end(), [](const Frame& f) { return f.uslt; });
    if (it == tag.frames.end()) return false;
    std::vector<std::uint8_t> region;
    append(region, tag.body, it->offset + it->size, tag.body.size());
    // The zeros fill the space that was freed and are read as padding. For a 300-byte frame at
    // offset 100 of a 1324-byte body, 924 bytes move down, the region is filled to 1224 and goes
    // to file position 110; the tag header and earlier frames are not touched.
    region.resize(tag.body.size() - it->offset, 0);
    // The body is already in memory, so the reader is closed before the file is opened for
    // writing.
    file.reset();
    return writeInPlace(files, path, 10 + static_cast<std::int64_t>(it->offset), region);
}

}  // namespace talmo::lyrics
