// The ripping library "CDRip.dll" (lib/CDRip.so) over the CD layer: tables of contents and
// sector ranges read through libcdio-paranoia. Settings come from "CDRip.ini" beside the library,
// section [CDRip]: Paranoia (0 off, 1 overlap only, 2 full; default 2) and Retries (default 20).
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cdrip/disc.h"
#include "cdrip/reader.h"
#include "cdrip_ops.h"
#include "win/file.h"
#include "win/module.h"

namespace {

using talmo::cdrip::SectorReader;

// The chunk size openRange reports and the size readChunk asks for both come from this constant.
// They must stay equal, since a caller sizing its buffer by the reported figure would be overrun
// by a longer read.
constexpr int kChunkSectors = 32;

// The state behind the whole operation table, read and written under lock. A letter of 0 means no
// drive is selected, and openRange and readToc then answer 1.
struct Library {
    std::mutex lock;
    talmo::cdrip::ReadSettings settings;
    char16_t letter = 0;
    std::optional<talmo::cdrip::Toc> toc;
    std::unique_ptr<SectorReader> reader;
};

Library& lib() {
    static Library l;
    return l;
}

// The address of lib lies inside this library, so the module found is this one and not the host
// program. With no backslash in the path, npos + 1 wraps to 0 and the bare file name is returned.
std::u16string besideLibrary(const char* name) {
    char16_t path[4096] = {};
    GetModuleFileNameW(talmo::fs::moduleOf(reinterpret_cast<const void*>(&lib)), path, 4096);
    std::u16string folder = path;
    folder = folder.substr(0, folder.find_last_of(u'\\') + 1);
    for (const char* p = name; p && *p; ++p)
        folder += static_cast<char16_t>(*p);
    return folder;
}

// An index outside the drive list clears the letter instead of keeping the old drive. The table of
// contents and the reader go too, because they belong to the drive selected before.
void selectDrive(std::int32_t index) {
    std::lock_guard<std::mutex> hold(lib().lock);
    const auto letters = talmo::cdrip::cdromLetters();
    lib().letter = index >= 0 && index < static_cast<std::int32_t>(letters.size())
                       ? letters[static_cast<std::size_t>(index)]
                       : 0;
    lib().toc.reset();
    lib().reader.reset();
}

std::int32_t openRange(std::int32_t* chunkBytes, std::int32_t first, std::int32_t last) {
    std::lock_guard<std::mutex> hold(lib().lock);
    Library& l = lib();
    if (!chunkBytes || !l.letter) return 1;
    // An open reader is reused for the next range, so settings read by init reach only a reader
    // opened afterwards.
    if (!l.reader) l.reader = SectorReader::open(l.letter, l.settings);
    if (!l.reader || !l.reader->setRange(first, last)) return 1;
    *chunkBytes = kChunkSectors * talmo::cdrip::kBytesPerSector;
    return 0;
}

// Nothing to do here, as the reader stays open for another range until ended, deinit or
// selectDrive drops it.
void closeRange() {}

std::int32_t percent() {
    std::lock_guard<std::mutex> hold(lib().lock);
    return lib().reader ? lib().reader->percent() : 0;
}

// A missing file or key leaves the defaults 2 and 20, and the result is 0 either way.
std::int32_t init(const char* settingsName) {
    const std::u16string ini = besideLibrary(settingsName ? settingsName : "CDRip.ini");
    std::lock_guard<std::mutex> hold(lib().lock);
    lib().settings.paranoia =
        static_cast<int>(GetPrivateProfileIntW(u"CDRip", u"Paranoia", 2, ini.c_str()));
    lib().settings.retries =
        static_cast<int>(GetPrivateProfileIntW(u"CDRip", u"Retries", 20, ini.c_str()));
    return 0;
}

// The lock is held for the whole read, so percent, ended and the other operations wait for it. The
// stop flag belongs to the caller and needs no lock, which lets another thread cut the read short.
std::int32_t readChunk(std::uint8_t* buffer, std::int32_t* bytes, const std::int32_t* stop) {
    std::lock_guard<std::mutex> hold(lib().lock);
    if (!buffer || !bytes || !lib().reader) return 1;
    // A cancelled read answers 0 like a good one, so the caller has to look at its own stop flag
    // to tell them apart.
    switch (lib().reader->read(buffer, kChunkSectors, *bytes, stop)) {
        case SectorReader::Status::ok:
        case SectorReader::Status::cancelled:
            return 0;
        case SectorReader::Status::end:
            return 4;
        case SectorReader::Status::fault:
            break;
    }
    return 1;
}

void ended(std::int32_t) {
    std::lock_guard<std::mutex> hold(lib().lock);
    lib().reader.reset();
}

void deinit() {
    std::lock_guard<std::mutex> hold(lib().lock);
    lib().reader.reset();
    lib().toc.reset();
}

std::int32_t trackCount() {
    std::lock_guard<std::mutex> hold(lib().lock);
    return lib().toc ? static_cast<std::int32_t>(lib().toc->tracks.size()) : 0;
}

std::int32_t readToc() {
    std::lock_guard<std::mutex> hold(lib().lock);
    // Dropped before the read, so that after a failure trackCount answers 0 and not the count of
    // an earlier disc.
    lib().toc.reset();
    if (!lib().letter) return 1;
    lib().toc = talmo::cdrip::readToc(lib().letter);
    return lib().toc ? 0 : 1;
}

std::uint64_t tocEntry(std::int32_t index) {
    std::lock_guard<std::mutex> hold(lib().lock);
    if (!lib().toc || index < 0) return 0;
    const auto& tracks = lib().toc->tracks;
    if (index < static_cast<std::int32_t>(tracks.size())) {
        const auto& t = tracks[static_cast<std::size_t>(index)];
        // Audio track 2 starting at sector 300 gives 300 | 0 << 32 | 2 << 40; a data track would
        // carry 4 in the flags.
        return cdripEntry(static_cast<std::uint32_t>(t.startLsn), t.audio ? 0 : 4,
                          static_cast<std::uint8_t>(t.number));
    }
    // On a disc of three tracks, indexes 0 to 2 are the tracks, 3 is the lead-out and 4 falls
    // through to 0.
    if (index == static_cast<std::int32_t>(tracks.size()))
        return cdripEntry(static_cast<std::uint32_t>(lib().toc->leadoutLsn), 0, 0xAA);
    return 0;
}

template <typename F>
CDRipProc proc(F f) {
    // The common pointer type is only for storage. A caller must cast back to the exact alias of
    // that ordinal before calling.
    return reinterpret_cast<CDRipProc>(f);
}

const CDRipTable& table() {
    static const CDRipTable t = [] {
        // The empty braces leave every ordinal not assigned below null.
        CDRipTable x{};
        x.count = kCDRipOrdinals;
        x.ops[4] = proc(&selectDrive);
        x.ops[9] = proc(&openRange);
        x.ops[10] = proc(&closeRange);
        x.ops[11] = proc(&percent);
        x.ops[13] = proc(&init);
        x.ops[15] = proc(&readChunk);
        x.ops[20] = proc(&ended);
        x.ops[23] = proc(&deinit);
        x.ops[100] = proc(&trackCount);
        x.ops[101] = proc(&readToc);
        x.ops[102] = proc(&tocEntry);
        return x;
    }();
    return t;
}

}  // namespace

// C linkage keeps the symbol equal to kCDRipTableExport, by which it is looked up. The table is
// static, so the pointer holds while the library stays loaded.
extern "C" __attribute__((visibility("default"))) const CDRipTable* CDRipOperationTable() {
    return &table();
}
