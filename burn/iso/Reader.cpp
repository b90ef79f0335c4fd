// The disc image reader with its sector cache, and the directory scans.
#include "Reader.h"

#include <algorithm>
#include <cstring>

#include "Utils.h"

namespace talmo::iso {

// ---- Sector cache ---------------------------------------------------------------------------

cache_buffer::cache_buffer(u32 cap)
    : data(std::make_unique<u8[]>(u64(cap) * 2048)), capacity(cap) {}

const u8* cache_buffer::lock(u32 start, u32& count) {
    if (!claims(start)) return nullptr;
    u64 end = u64(firstSector) + sectorCount;
    if (u64(start) + count >= end) count = static_cast<u32>(end - start);
    ++pinCount;
    return data.get() + u64(start - firstSector) * 2048;
}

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
    init_cdr();
    if (IsAnISO_Disc()) {
        buffers.clear();
        for (int i = 0; i < bufferCount; ++i)
            buffers.push_back(std::make_unique<cache_buffer>(sectorsPerBuffer));
        nextVictim = 0;
    }
}

bool ISO_Image::read(u32 start, u32 count, u8* into) {
    return device && device->ReadCd(start, count, into, sectorType, 2048, nullptr) == 0;
}

void ISO_Image::init_cdr() {
    isISO = isXA = 0;
    u8 info[12] = {};
    if (!device || device->ReadSessionInfo(info) != 0)
        Raise<E_IO>("ISO_Image::init_cdr", "init.cpp", 112, "Query disc failed");
    std::memcpy(&sessionStart, info + 8, 4);  // host order
    // A data track has Control bit 2 set, whether recorded incrementally or copy-permitted.
    if (!(info[5] & 0x04)) return;
    if (sessionStart > 0xFFFFFFFFu - 17) return;  // the descriptors at +16 and +17
    std::vector<u8> work(2048);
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

const u8* ISO_Image::GetSectors(u32 start, u32& count) {
    for (auto& b : buffers)
        if (const u8* p = b->lock(start, count)) return p;
    if (buffers.empty())
        Raise<E_IO>("ISO_Image::GetSectors", kGetRelease, 55, "No ISO 9660 session to read");
    const s32 n = static_cast<s32>(buffers.size());
    cache_buffer* victim = nullptr;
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
    nextVictim = (nextVictim + 1) % n;

    // A failed refill leaves the buffer empty, never claiming its earlier run.
    victim->sectorCount = 0;
    u32 got = victim->capacity;
    if (!read(start, got, victim->data.get())) {
        // Near the end of the written area a whole buffer is not there: the asked-for sectors
        // alone may be.
        got = std::clamp<u32>(count, 1, victim->capacity);
        if (!read(start, got, victim->data.get()))
            Raise<E_IO>("ISO_Image::GetSectors", kGetRelease, 62,
                        "Error reading the disc (requested " + std::to_string(got) +
                            " sectors starting at " + std::to_string(start) + ")");
    }
    victim->filled = 1;
    victim->firstSector = start;
    victim->sectorCount = got;
    const u8* p = victim->lock(start, count);
    if (!p)
        Raise<E_ShouldNeverHappen>("ISO_Image::GetSectors", kGetRelease, 69,
                                   "The just filled cache buffer doesn't lock");
    return p;
}

void ISO_Image::ReleaseSectors(u32 start, u32 count) {
    for (auto& b : buffers)
        if (b->unlock(start, count)) return;
    Raise<E_InvalidRequest>("ISO_Image::ReleaseSectors", kGetRelease, 108,
                            "Neither buffer claimed the data");
}

int ISO_Image::IsAnISO_Disc() {
    if (!device)
        Raise<E_NullPointer>("ISO_Image::IsAnISO_Disc", "Query.cpp", 40,
                             "Object not initialized, CDRClass interface wasn't even set before "
                             "this query");
    return isISO;
}

int ISO_Image::IsAnISO_XA_Disc() {
    if (!device)
        Raise<E_NullPointer>("ISO_Image::IsAnISO_XA_Disc", "Query.cpp", 48,
                             "Object not initialized, CDRClass interface wasn't even set before "
                             "this query");
    return isXA;
}

SectorPin::SectorPin(I_ISO_Image* image, u32 start, u32 count)
    : image_(image), start_(start), count_(count), data_(image->GetSectors(start, count_)) {}

SectorPin::~SectorPin() {
    try {
        image_->ReleaseSectors(start_, count_);
    } catch (const KVRT_Exception&) {
    }
}

// ---- Directory iterator -----------------------------------------------------------------------

namespace {
constexpr const char* kAddDirectory = "AddDirectory.cpp";

[[noreturn]] void Damaged(u32 sector, u32 offset, const std::string& what) {
    Raise<E_IO>("ISO_DirScan::GetNextDirEntry", kAddDirectory, 41,
                "Damaged directory record at sector " + std::to_string(sector) + ", offset " +
                    std::to_string(offset) + ": " + what);
}
}  // namespace

ISO_DirScan::ISO_DirScan(u32 start, u32 size, I_ISO_Image* img, I_ISO_Format* fmt)
    : image(img), format(fmt), extentStart(start), extentSectors((u64(size) + 2047) / 2048) {
    if (extentSectors == 0 || u64(extentStart) + extentSectors > (u64(1) << 32))
        Damaged(extentStart, 0, "directory extent of " + std::to_string(size) + " bytes");
    // "." and ".." come first. A damaged one leaves no window pinned: the destructor does not
    // run for an object whose constructor throws.
    try {
        if (!next() || !next()) Damaged(extentStart, 0, "no '.' and '..' records");
    } catch (...) {
        release();
        throw;
    }
}

ISO_DirScan::~ISO_DirScan() {
    try {
        release();
    } catch (const KVRT_Exception&) {
    }
}

void ISO_DirScan::release() {
    if (!window) return;
    const u8* w = window;
    window = nullptr;
    (void)w;
    image->ReleaseSectors(windowStart, windowSectors);
}

const _ISO_Directory* ISO_DirScan::GetNextDirEntry() {
    return next();
}

const _ISO_Directory* ISO_DirScan::next() {
    for (;;) {
        if (!window || offset >= u64(windowSectors) * 2048) {
            release();
            if (sectorsFetched >= extentSectors) return nullptr;
            windowStart = static_cast<u32>(extentStart + sectorsFetched);
            u32 want = static_cast<u32>(std::min<u64>(extentSectors - sectorsFetched, 0xFFFFFFFFu));
            window = image->GetSectors(windowStart, want);
            windowSectors = want;
            if (want == 0) {
                release();
                Damaged(windowStart, 0, "no sectors to read");
            }
            sectorsFetched += want;
            offset = 0;
            sectorBytesLeft = 2048;
        }
        recordSector_ = static_cast<u32>(windowStart + offset / 2048);
        recordOffset_ = static_cast<u32>(offset % 2048);
        u8 len = format->Dir_GetLength(reinterpret_cast<const _ISO_Directory*>(window + offset));
        if (len == 0) {
            // The rest of the sector is padding.
            offset += sectorBytesLeft;
            sectorBytesLeft = 2048;
            continue;
        }
        if (len < 34) Damaged(recordSector_, recordOffset_, "record length " + std::to_string(len));
        if (len > sectorBytesLeft)
            Damaged(recordSector_, recordOffset_, "record crosses its sector");
        u8 lfi = window[offset + 32];
        u32 need = 33u + lfi + ((lfi % 2 == 0) ? 1u : 0u);
        if (lfi == 0 || need > len)
            Damaged(recordSector_, recordOffset_, "identifier past its record");
        record = reinterpret_cast<const _ISO_Directory*>(window + offset);
        offset += len;
        sectorBytesLeft -= len;
        if (sectorBytesLeft == 0) sectorBytesLeft = 2048;
        return record;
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
u64 Key(u32 location, u32 size) {
    return (u64(location) << 32) | size;
}
}  // namespace

ISO_DirTree::ISO_DirTree() : root("root", nullptr, "") {}

void ISO_DirTree::BeginScan() {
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
        d->ResetToLast();
        while (I_File* e = d->GetPrevious()) {
            if (e->IsDirectory())
                stack.push_back(dynamic_cast<Directory*>(e));
            else if (e->GetDataSize() > 0)
                files_.try_emplace(Key(e->GetDataLocation(), e->GetDataSize()), e);
        }
    }
    pairing_ = root.ChildCount() != 0;
}

I_File* ISO_DirTree::FileAt(u32 location, u32 size) const {
    auto it = files_.find(Key(location, size));
    return it == files_.end() ? nullptr : it->second;
}

I_File* ISO_DirTree::find(Directory* parent, u32 location, u32 size, bool dir) {
    if (I_File* p = preferred_) {
        preferred_ = nullptr;
        return p;
    }
    if (!pairing_) return nullptr;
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
        f->SetName(name, std::string(f->GetISOName()).c_str());
        claim(f);
        return dynamic_cast<I_Directory*>(f);
    }
    auto* d = new Directory(name, &date, "");
    d->SetData(size, location, 0);
    parent->AddFile(d);
    claim(d);
    return d;
}

I_Directory* ISO_DirTree::RegisterISO_Dir(u32 location, u32 size, const char* name,
                                          const SystemTime& date, Directory* parent) {
    NeedParent(parent, "ISO_DirTree::RegisterISO_Dir", 84);
    if (I_File* f = find(parent, location, size, true)) {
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
    auto* p = new PlainFile(std::move(name), size, location, 0, &date, "");
    parent->AddFile(p);
    claim(p);
    return p;
}

I_PlainFile* ISO_DirTree::RegisterISO_File(u32 location, u32 size, const char* name,
                                           const SystemTime& date, Directory* parent) {
    NeedParent(parent, "ISO_DirTree::RegisterISO_File", 136);
    if (I_File* f = find(parent, location, size, false)) {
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
    auto* x = new XA_File(name, size, location, 0, &date, "", 0, 0, 0, 0);
    parent->AddFile(x);
    claim(x);
    return x;
}

// ---- Scans ------------------------------------------------------------------------------------

// One record of a hierarchy, read whole before anything joins the tree.
struct ISO_ScanImage::Node {
    bool dir = false;
    bool xa = false;
    u32 location = 0;
    u32 size = 0;
    SystemTime date{};
    std::string name;
    std::u16string wide;
    std::vector<Node> children;
    // A file of the subtree with data, and how many folders below this one it lies: pairs this
    // folder with the other hierarchy's.
    bool hasFile = false;
    u32 fileLocation = 0, fileSize = 0;
    int fileDepth = 0;
};

namespace {

u32 LE32(const u8* p) {
    return ISO_GetLE32(p);
}

SystemTime RecordDate(const u8* r) {
    SystemTime t{};
    t.wYear = static_cast<u16>(1900 + r[18]);
    t.wMonth = r[19];
    t.wDay = r[20];
    t.wHour = r[21];
    t.wMinute = r[22];
    t.wSecond = r[23];
    return t;
}

bool BadName(const std::string& n) {
    return n.empty() || n == "." || n == ".." ||
           n.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
}
bool BadWide(const std::u16string& n) {
    return n.empty() || n == u"." || n == u".." ||
           n.find_first_of(std::u16string(u"/\\\0", 3)) != std::u16string::npos;
}

}  // namespace

void ISO_ScanImage::read(u32 location, u32 size, bool joliet, int depth, Node& into) {
    const char* method =
        joliet ? "ISO_ScanImage::AddJolietDirectory" : "ISO_ScanImage::AddISO_Directory";
    if (depth > kMaxDepth)
        Raise<E_IO>(method, kAddDirectory, 90,
                    "Folders nested deeper than " + std::to_string(kMaxDepth) +
                        " levels at sector " + std::to_string(location));
    if (!scannedExtents_.insert(location).second)
        Raise<E_IO>(method, kAddDirectory, 93,
                    "The folder extent at sector " + std::to_string(location) +
                        " is reached a second time");
    I_ISO_Format* format = joliet ? static_cast<I_ISO_Format*>(&jolietFormat) : &stdFormat;
    std::vector<Node> kids;
    {
        ISO_DirScan scan(location, size, image, format);
        while (const _ISO_Directory* rec = scan.GetNextDirEntry()) {
            const u8* r = reinterpret_cast<const u8*>(rec);
            const u8 len = r[0], lfi = r[32], flags = r[25];
            auto damaged = [&](const std::string& what) {
                Raise<E_IO>(method, kAddDirectory, joliet ? 148 : 95,
                            "Damaged directory record at sector " +
                                std::to_string(scan.RecordSector()) + ", offset " +
                                std::to_string(scan.RecordOffset()) + ": " + what);
            };
            Node n;
            char narrow[256];
            if (joliet) {
                std::size_t bytes = std::min<std::size_t>(lfi, 510) / 2;
                n.wide.reserve(bytes);
                for (std::size_t i = 0; i < bytes; ++i)
                    n.wide.push_back(static_cast<char16_t>((r[33 + 2 * i] << 8) | r[34 + 2 * i]));
                if (n.wide.size() >= 2 && n.wide.compare(n.wide.size() - 2, 2, u";1") == 0)
                    n.wide.resize(n.wide.size() - 2);
                if (BadWide(n.wide)) damaged("the name is not usable");
                if (flags & 0x80) n.name = NarrowFromWide(n.wide);
            } else {
                format->Dir_GetName(rec, narrow, sizeof narrow);
                std::string id(narrow, lfi);
                std::size_t semi = id.rfind(';');
                if (semi != std::string::npos) {
                    if (semi > 0 && id[semi - 1] == '.') --semi;
                    id.resize(semi);
                }
                n.name = id;
                if (BadName(n.name)) damaged("the name is not usable");
            }
            if (flags & 0x80) damaged("the multi-extent file " + n.name + " is not supported");
            if (joliet && !(flags & 0x02)) {
                // An XA record of the Joliet tree takes the UTF-8 form of its wide name.
                u32 p = lfi + (lfi % 2 == 0 ? 1u : 0u);
                if (len >= p + 47 && r[33 + p + 6] == 'X' && r[33 + p + 7] == 'A')
                    n.name = NarrowFromWide(n.wide);
            }
            if (flags & 0x04) continue;  // an associated file belongs to another
            n.dir = flags & 0x02;
            n.location = LE32(r + 2);
            n.size = LE32(r + 10);
            n.date = RecordDate(r);
            if (!n.dir) {
                u32 p = lfi + (lfi % 2 == 0 ? 1u : 0u);
                n.xa = len >= p + 47 && r[33 + p + 6] == 'X' && r[33 + p + 7] == 'A';
                if (u64(n.location) + (u64(n.size) + 2047) / 2048 > (u64(1) << 32))
                    damaged("the extent of " + n.name + " wraps");
            }
            kids.push_back(std::move(n));
        }
    }  // the folder's window is released before its subfolders are read
    for (Node& k : kids) {
        if (k.dir) read(k.location, k.size, joliet, depth + 1, k);
        if (into.hasFile && into.fileDepth == 0) continue;
        if (!k.dir && k.size > 0) {
            into.hasFile = true;
            into.fileLocation = k.location;
            into.fileSize = k.size;
            into.fileDepth = 0;
        } else if (k.dir && k.hasFile && (!into.hasFile || k.fileDepth + 1 < into.fileDepth)) {
            into.hasFile = true;
            into.fileLocation = k.fileLocation;
            into.fileSize = k.fileSize;
            into.fileDepth = k.fileDepth + 1;
        }
    }
    into.children = std::move(kids);
}

namespace {
bool HasFiles(I_File* e) {
    auto* d = dynamic_cast<Directory*>(e);
    if (!d) return e->GetDataSize() > 0;
    d->ResetToLast();
    std::vector<I_File*> kids;
    while (I_File* k = d->GetPrevious())
        kids.push_back(k);
    return std::any_of(kids.begin(), kids.end(), HasFiles);
}
}  // namespace

I_File* ISO_ScanImage::firstEmptyFolder(Directory* parent) {
    auto [it, fresh] = emptyFolders_.try_emplace(parent);
    EmptyFolders& e = it->second;
    if (fresh) {
        // The folders this scan has claimed so far are its own: only earlier ones are listed.
        parent->ResetToLast();
        std::vector<I_File*> kids;
        while (I_File* k = parent->GetPrevious())
            kids.push_back(k);
        for (auto k = kids.rbegin(); k != kids.rend(); ++k)
            if ((*k)->IsDirectory() && !tree->Claimed(*k) && !HasFiles(*k)) e.list.push_back(*k);
    }
    // Claims only grow during a scan: the folders passed over stay claimed.
    while (e.next < e.list.size() && tree->Claimed(e.list[e.next]))
        ++e.next;
    return e.next < e.list.size() ? e.list[e.next] : nullptr;
}

void ISO_ScanImage::merge(Node& node, Directory* parent, bool joliet) {
    for (Node& c : node.children) {
        if (c.dir) {
            // The other hierarchy's folder holds the same file extents at the same depth.
            I_File* match = nullptr;
            if (c.hasFile) {
                if (I_File* f = tree->FileAt(c.fileLocation, c.fileSize)) {
                    Directory* d = f->GetParent();
                    for (int k = 0; d && k < c.fileDepth; ++k)
                        d = d->GetParent();
                    if (d && d->GetParent() == parent && !tree->Claimed(d)) match = d;
                }
            } else {
                match = firstEmptyFolder(parent);
            }
            tree->Prefer(match);
            I_Directory* d =
                joliet ? tree->RegisterJolietDir(c.location, c.size, c.wide.c_str(), c.date, parent)
                       : tree->RegisterISO_Dir(c.location, c.size, c.name.c_str(), c.date, parent);
            merge(c, dynamic_cast<Directory*>(d), joliet);
        } else if (c.xa) {
            tree->Prefer(nullptr);
            tree->RegisterXA_File(c.location, c.size, c.name.c_str(), c.date, parent);
        } else {
            tree->Prefer(nullptr);
            if (joliet)
                tree->RegisterJolietFile(c.location, c.size, std::move(c.wide), c.date, parent);
            else
                tree->RegisterISO_File(c.location, c.size, c.name.c_str(), c.date, parent);
        }
    }
}

void ISO_ScanImage::AddISO_Directory(u32 location, u32 size, Directory* directory, I_ISO_Format*) {
    Node root;
    read(location, size, false, 0, root);
    merge(root, directory, false);
}

void ISO_ScanImage::AddJolietDirectory(u32 location, u32 size, Directory* directory,
                                       I_ISO_Format*) {
    Node root;
    read(location, size, true, 0, root);
    merge(root, directory, true);
}

int ISO_ScanImage::scan(u32 descriptorOffset, u8 type, bool joliet) {
    if (!image->IsAnISO_Disc()) return 0;
    u32 loc, size;
    {
        SectorPin pin(image, image->GetSessionStart() + descriptorOffset, 1);
        const u8* d = pin.data();
        if (d[0] != type || std::memcmp(d + 1, "CD001", 5) != 0) return 0;
        // A supplementary descriptor without a Joliet escape sequence (UCS-2 level 1, 2 or 3)
        // holds 8-bit names, such as the enhanced descriptor of ISO 9660:1999: read as UCS-2
        // they would be garbage.
        if (joliet &&
            !(d[88] == '%' && d[89] == '/' && (d[90] == '@' || d[90] == 'C' || d[90] == 'E')))
            return 0;
        if (d[156] < 34)
            Raise<E_IO>(joliet ? "ISO_ScanImage::ScanJoliet" : "ISO_ScanImage::ScanISO",
                        kAddDirectory, 170,
                        "Damaged root directory record in the volume descriptor");
        loc = LE32(d + 156 + 2);
        size = LE32(d + 156 + 10);
    }
    tree->BeginScan();
    scannedExtents_.clear();
    emptyFolders_.clear();
    Node root;
    read(loc, size, joliet, 0, root);
    merge(root, tree->GetRoot(), joliet);
    return joliet ? 2 : 1;
}

int ISO_ScanImage::ScanISO() {
    return scan(16, 1, false);
}
int ISO_ScanImage::ScanJoliet() {
    return scan(17, 2, true);
}

}  // namespace talmo::iso
