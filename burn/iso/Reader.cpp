// The disc image reader with its sector cache, and the directory scans.
#include "Reader.h"

#include <algorithm>
#include <cstring>

#include "Utils.h"

namespace talmo::iso {

// ---- Sector cache ---------------------------------------------------------------------------

cache_buffer::cache_buffer(u32 cap)
    : data(std::make_unique_for_overwrite<u8[]>(u64(cap) * 2048)), capacity(cap) {}

// Pins the buffer and shortens count to what it holds. With 32 sectors from 100, a request for 20
// at 120 gets 132 - 120 = 12. The end is computed in 64 bits because the sum may pass the 32-bit
// range. Each success needs one matching unlock.
const u8* cache_buffer::lock(u32 start, u32& count) {
    if (!claims(start)) return nullptr;
    u64 end = u64(firstSector) + sectorCount;
    if (u64(start) + count >= end) count = static_cast<u32>(end - start);
    ++pinCount;
    return data.get() + u64(start - firstSector) * 2048;
}

// Only the start identifies the run; the count is ignored. A buffer without pins answers false, so
// the caller can go on to the next one.
bool cache_buffer::unlock(u32 start, u32) {
    if (!claims(start) || pinCount <= 0) return false;
    --pinCount;
    return true;
}

namespace {
constexpr const char* kGetRelease = "GetRelease.cpp";
}

void ISO_Image::init(int bufferCount, u32 sectorsPerBuffer, I_CDRClass* dev) {
    device = dev;
    // Must come before the test below, which reads the flag this call sets.
    init_cdr();
    if (IsAnISO_Disc()) {
        // Frees the old buffers, so pointers from earlier GetSectors calls are no longer valid
        // after this.
        buffers.clear();
        for (int i = 0; i < bufferCount; ++i)
            buffers.push_back(std::make_unique<cache_buffer>(sectorsPerBuffer));
        nextVictim = 0;
    }
}

// A missing device and a failed read both give false, leaving the choice of error to the caller.
bool ISO_Image::read(u32 start, u32 count, u8* into) {
    return device && device->ReadCd(start, count, into, sectorType, 2048, nullptr) == 0;
}

void ISO_Image::init_cdr() {
    // Cleared first, so an error or an early return leaves the disc marked as neither ISO nor XA.
    isISO = isXA = 0;
    u8 info[12] = {};
    if (!device || device->ReadSessionInfo(info) != 0)
        Raise<E_IO>("ISO_Image::init_cdr", "init.cpp", 112, "Query disc failed");
    std::memcpy(&sessionStart, info + 8, 4);  // host order
    // A data track has Control bit 2 set, whether recorded incrementally or copy-permitted.
    if (!(info[5] & 0x04)) return;
    // Keeps the additions below from wrapping round: the largest start let through, plus 17, is
    // exactly 0xFFFFFFFF.
    if (sessionStart > 0xFFFFFFFFu - 17) return;  // the descriptors at +16 and +17
    std::vector<u8> work(2048);
    // Probes the same sector with two sector types, and the first that reads without error is kept
    // for all later calls of read().
    if (device->ReadCd(sessionStart + 16, 1, work.data(), 2, 2048, nullptr) == 0) {
        sectorType = 2;
    } else if (device->ReadCd(sessionStart + 16, 1, work.data(), 4, 2048, nullptr) == 0) {
        sectorType = 4;
    } else {
        return;
    }
    isISO = 1;
    isXA = std::memcmp(work.data() + 1024, "CD-XA001", 8) == 0 ? 1 : 0;
}

// Returns a pointer to cached sectors and pins their buffer until ReleaseSectors is called with
// the same start. count may come back smaller than asked, so a caller that needs more has to ask
// again from start + count.
const u8* ISO_Image::GetSectors(u32 start, u32& count) {
    for (auto& b : buffers)
        if (const u8* p = b->lock(start, count)) return p;
    if (buffers.empty())
        Raise<E_IO>("ISO_Image::GetSectors", kGetRelease, 55, "No ISO 9660 session to read");
    const s32 n = static_cast<s32>(buffers.size());
    cache_buffer* victim = nullptr;
    // The search begins at nextVictim and wraps, skipping pinned buffers because someone still
    // holds pointers into them. With four buffers and nextVictim 2 the order is 2, 3, 0, 1.
    for (s32 i = 0; i < n; ++i) {
        cache_buffer* b = buffers[static_cast<std::size_t>((nextVictim + i) % n)].get();
        if (b->pinCount == 0) {
            victim = b;
            break;
        }
    }
    if (!victim)
        Raise<E_OutOfResources>("ISO_Image::GetSectors", kGetRelease, 76,
                                "Couldn't find and unlocked buffer");
    // Moves on by one from the old starting point, not from the buffer chosen: if 2 and 3 were
    // pinned and 0 was taken, the next search starts at 3.
    nextVictim = (nextVictim + 1) % n;

    // A failed refill leaves the buffer empty, never claiming its earlier run.
    victim->sectorCount = 0;
    // A whole buffer is read although fewer sectors may be wanted, so requests that follow on from
    // this one can be met from the cache.
    u32 got = victim->capacity;
    if (!read(start, got, victim->data.get())) {
        // Near the end of the written area a whole buffer is not there: the asked-for sectors
        // alone may be.
        got = std::clamp<u32>(count, 1, victim->capacity);
        // The clamp keeps the second try between one sector and the buffer's size: a count of 0
        // reads 1 sector, and a count above the capacity reads just the capacity.
        if (!read(start, got, victim->data.get()))
            Raise<E_IO>("ISO_Image::GetSectors", kGetRelease, 62,
                        "Error reading the disc (requested " + std::to_string(got) +
                            " sectors starting at " + std::to_string(start) + ")");
    }
    victim->filled = 1;
    victim->firstSector = start;
    victim->sectorCount = got;
    // Goes through lock() like any cache hit, so the new run is pinned and count is shortened in
    // the same way.
    const u8* p = victim->lock(start, count);
    if (!p)
        Raise<E_ShouldNeverHappen>("ISO_Image::GetSectors", kGetRelease, 69,
                                   "The just filled cache buffer doesn't lock");
    return p;
}

// Takes one pin off the first buffer that holds start and is pinned. If there is none, the release
// has no matching GetSectors call and raises.
void ISO_Image::ReleaseSectors(u32 start, u32 count) {
    for (auto& b : buffers)
        if (b->unlock(start, count)) return;
    Raise<E_InvalidRequest>("ISO_Image::ReleaseSectors", kGetRelease, 108,
                            "Neither buffer claimed the data");
}

// An exception leaving a destructor would end the program, so a failed release is swallowed here.
SectorPin::~SectorPin() {
    try {
        image_->ReleaseSectors(start_, count_);
    } catch (const KVRT_Exception&) {
    }
}

// ---- Scanned tree -----------------------------------------------------------------------------

namespace {
constexpr const char* kRegister = "Register.cpp";
void NeedParent(Directory* parent, const char* method, int line) {
    if (!parent)
        Raise<E_NullPointer>(method, kRegister, line,
                             "Got a null pointer for the parent directory");
}
}  // namespace

namespace {
// Location fills the upper 32 bits and size the lower, so different extents have different keys:
// location 0x10 with size 0x800 gives 0x1000000800.
u64 Key(u32 location, u32 size) {
    return (u64(location) << 32) | size;
}
}  // namespace

ISO_DirTree::ISO_DirTree() : root("root", nullptr, "") {}

void ISO_DirTree::BeginScan() {
    // Entries carry the number of the scan that last claimed them, so raising it makes all earlier
    // claims stale without visiting the tree.
    ++scan_;
    index_.clear();
    files_.clear();
    preferred_ = nullptr;
    // The files of earlier scans by extent: a folder of this scan pairs with the one that holds
    // the same files.
    std::vector<Directory*> stack{&root};
    while (!stack.empty()) {
        Directory* d = stack.back();
        stack.pop_back();
        // The walk uses a cursor kept in the directory itself. Subfolders go on the stack, so one
        // directory is finished before the next is opened.
        d->ResetToLast();
        while (I_File* e = d->GetPrevious()) {
            // Empty files are left out, since they have no data to be recognised by. When several
            // files share an extent, the first one met is kept.
            if (e->IsDirectory())
                stack.push_back(dynamic_cast<Directory*>(e));
            else if (e->GetDataSize() > 0)
                files_.try_emplace(Key(e->GetDataLocation(), e->GetDataSize()), e);
        }
    }
    // With an empty tree there is nothing to pair with, and find() skips its lookups for the whole
    // scan.
    pairing_ = root.ChildCount() != 0;
}

I_File* ISO_DirTree::FileAt(u32 location, u32 size) const {
    auto it = files_.find(Key(location, size));
    return it == files_.end() ? nullptr : it->second;
}

I_File* ISO_DirTree::find(Directory* parent, u32 location, u32 size, bool dir) {
    // A preferred entry is used for one call and then forgotten. It is returned without comparing
    // extent or kind, so whoever sets it has to pick a fitting one.
    if (I_File* p = preferred_) {
        preferred_ = nullptr;
        return p;
    }
    if (!pairing_) return nullptr;
    // Each parent's children are indexed once per scan, on the first lookup. Entries added to it
    // later in the scan are not in the index, but they are claimed already and would be skipped
    // anyway.
    auto [it, fresh] = index_.try_emplace(parent);
    if (fresh) {
        parent->ResetToLast();
        while (I_File* e = parent->GetPrevious())
            it->second.emplace(Key(e->GetDataLocation(), e->GetDataSize()), e);
    }
    if (it->second.empty()) return nullptr;
    auto range = it->second.equal_range(Key(location, size));
    for (auto i = range.first; i != range.second; ++i) {
        I_File* e = i->second;
        // Two files may share one extent. Skipping claimed entries lets the second record pair
        // with the second entry and not rename the first again.
        if (Claimed(e)) continue;
        if (dir ? e->IsDirectory() : e->IsPlainFile()) return e;
    }
    return nullptr;
}

bool ISO_DirTree::Claimed(I_File* e) const {
    File* f = AsFile(e);
    return f && f->ScanMark() == scan_;
}

void ISO_DirTree::claim(I_File* e) {
    if (File* f = AsFile(e)) f->SetScanMark(scan_);
}

void ISO_DirTree::claim(File* f) {
    f->SetScanMark(scan_);
}

I_Directory* ISO_DirTree::RegisterJolietDir(u32 location, u32 size, const char16_t* name,
                                            const SystemTime& date, Directory* parent) {
    NeedParent(parent, "ISO_DirTree::RegisterJolietDir", 58);
    if (I_File* f = find(parent, location, size, true)) {
        // A paired folder takes the Joliet name but keeps its ISO name. The text is copied first
        // because SetName changes the entry it comes from.
        f->SetName(name, std::string(f->GetISOName()).c_str());
        claim(f);
        return dynamic_cast<I_Directory*>(f);
    }
    auto* d = new Directory(name, &date, "");
    d->SetData(size, location, 0);
    parent->AddFile(d);
    // Marks the new folder as seen in this scan, just like a paired one.
    claim(d);
    return d;
}

I_Directory* ISO_DirTree::RegisterISO_Dir(u32 location, u32 size, const char* name,
                                          const SystemTime& date, Directory* parent) {
    NeedParent(parent, "ISO_DirTree::RegisterISO_Dir", 84);
    if (I_File* f = find(parent, location, size, true)) {
        // Only the ISO name is replaced, so a name set by an earlier Joliet scan survives. A new
        // folder uses the ISO name for both.
        f->SetISOName(name);
        claim(f);
        return dynamic_cast<I_Directory*>(f);
    }
    auto* d = new Directory(name, &date, name);
    d->SetData(size, location, 0);
    parent->AddFile(d);
    claim(d);
    return d;
}

I_PlainFile* ISO_DirTree::RegisterJolietFile(u32 location, u32 size, const char16_t* name,
                                             const SystemTime& date, Directory* parent) {
    // A null name becomes an empty one here, since a string cannot be built from a null pointer.
    return RegisterJolietFile(location, size, std::u16string(name ? name : u""), date, parent);
}

I_PlainFile* ISO_DirTree::RegisterJolietFile(u32 location, u32 size, std::u16string&& name,
                                             const SystemTime& date, Directory* parent) {
    NeedParent(parent, "ISO_DirTree::RegisterJolietFile", 111);
    if (I_File* f = find(parent, location, size, false)) {
        f->SetName(name.c_str(), std::string(f->GetISOName()).c_str());
        claim(f);
        return dynamic_cast<I_PlainFile*>(f);
    }
    // The name is moved, not copied, into the new entry; the paired case above returns before this
    // and leaves the string intact.
    auto* p = new PlainFile(std::move(name), size, location, 0, &date, "");
    parent->AddFile(p);
    claim(p);
    return p;
}

I_PlainFile* ISO_DirTree::RegisterISO_File(u32 location, u32 size, const char* name,
                                           const SystemTime& date, Directory* parent) {
    NeedParent(parent, "ISO_DirTree::RegisterISO_File", 136);
    if (I_File* f = find(parent, location, size, false)) {
        // As with folders, pairing changes the ISO name and leaves the displayed name alone.
        f->SetISOName(name);
        claim(f);
        return dynamic_cast<I_PlainFile*>(f);
    }
    auto* p = new PlainFile(name, size, location, 0, &date, name);
    parent->AddFile(p);
    claim(p);
    return p;
}

I_XA_File* ISO_DirTree::RegisterXA_File(u32 location, u32 size, const char* name,
                                        const SystemTime& date, Directory* parent) {
    NeedParent(parent, "ISO_DirTree::RegisterXA_File", 159);
    if (I_File* f = find(parent, location, size, false)) {
        f->SetISOName(name);
        claim(f);
        return dynamic_cast<I_XA_File*>(f);
    }
    // The last four zeros are the attributes, file number, group and user, which this call has no
    // values for.
    auto* x = new XA_File(name, size, location, 0, &date, "", 0, 0, 0, 0);
    parent->AddFile(x);
    claim(x);
    return x;
}

}  // namespace talmo::iso
