// Reading directories from an image: the directory-record iterator and the scan that turns
// the directories of both trees into the scanned tree.
#include <algorithm>
#include <cstring>
#include "Reader.h"

#include "Utils.h"

namespace talmo::iso {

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

constexpr u64 kMostReserved = 1 << 16;

bool BadName(const std::string& n) {
    return n.empty() || n == "." || n == ".." ||
           n.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
}
// A wide name that is empty, "." or ".." (its characters are checked as it is decoded).
bool ReservedWide(const std::u16string& n) {
    return n.empty() || (n[0] == u'.' && (n.size() == 1 || (n.size() == 2 && n[1] == u'.')));
}

}  // namespace

void ISO_ScanImage::readFolder(u32 location, u32 size, bool joliet, int depth, bool again,
                               const std::function<void(Node&)>& take) {
    const char* method =
        joliet ? "ISO_ScanImage::AddJolietDirectory" : "ISO_ScanImage::AddISO_Directory";
    if (!again && depth > kMaxDepth)
        Raise<E_IO>(method, kAddDirectory, 90,
                    "Folders nested deeper than " + std::to_string(kMaxDepth) +
                        " levels at sector " + std::to_string(location));
    if (!again && !scannedExtents_.insert(location).second)
        Raise<E_IO>(method, kAddDirectory, 93,
                    "The folder extent at sector " + std::to_string(location) +
                        " is reached a second time");
    I_ISO_Format* format = joliet ? static_cast<I_ISO_Format*>(&jolietFormat) : &stdFormat;
    {
        ISO_DirScan scan(location, size, image, format);
        // One node serves every record: a `take` that keeps nothing leaves its strings' room to
        // the next record instead of a fresh allocation each.
        Node n;
        while (const _ISO_Directory* rec = scan.GetNextDirEntry()) {
            const u8* r = reinterpret_cast<const u8*>(rec);
            const u8 len = r[0], lfi = r[32], flags = r[25];
            auto damaged = [&](const std::string& what) {
                Raise<E_IO>(method, kAddDirectory, joliet ? 148 : 95,
                            "Damaged directory record at sector " +
                                std::to_string(scan.RecordSector()) + ", offset " +
                                std::to_string(scan.RecordOffset()) + ": " + what);
            };
            n.dir = n.xa = false;
            n.location = n.size = 0;
            n.date = SystemTime{};
            n.name.clear();
            n.wide.clear();
            char narrow[256];
            if (joliet) {
                const std::size_t units = std::min<std::size_t>(lfi, 510) / 2;
                n.wide.resize(units);
                char16_t* w = n.wide.data();
                // A separator or a null may not stand in a name (tested without branches, so
                // that the compiler can take many characters at once).
                bool unusable = false;
                const u8* id = r + 33;
                for (std::size_t i = 0; i < units; ++i) {
                    const auto c = static_cast<char16_t>((id[2 * i] << 8) | id[2 * i + 1]);
                    w[i] = c;
                    unusable |= (c == u'/') | (c == u'\\') | (c == 0);
                }
                if (units >= 2 && w[units - 2] == u';' && w[units - 1] == u'1')
                    n.wide.resize(units - 2);
                if (unusable || ReservedWide(n.wide)) damaged("the name is not usable");
                if (flags & 0x80) n.name = NarrowFromWide(n.wide);
            } else {
                format->Dir_GetName(rec, narrow, sizeof narrow);
                std::string id(narrow, lfi);
                std::size_t semi = id.rfind(';');
                if (semi != std::string::npos) {
                    if (semi > 0 && id[semi - 1] == '.') --semi;
                    id.resize(semi);
                }
                n.name.assign(id);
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
            take(n);
        }
    }  // the folder's window is released before its subfolders are read
}

void ISO_ScanImage::read(u32 location, u32 size, bool joliet, int depth, Node& into) {
    // Room for every record the extent can hold (a record takes 34 bytes or more, and none
    // crosses a sector), so that a large folder's list is not moved as it grows: the room past
    // the last record is never written, and costs no memory. Bounded for a damaged size.
    std::vector<Node> kids;
    kids.reserve(static_cast<std::size_t>(
        std::min<u64>((u64(size) + 2047) / 2048 * (2048 / 34), kMostReserved)));
    readFolder(location, size, joliet, depth, false,
               [&](Node& n) { kids.push_back(std::move(n)); });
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
            // Its records are in the tree now: their room serves the entries that follow.
            std::vector<Node>().swap(c.children);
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

bool ISO_ScanImage::rootExtent(u32 descriptorOffset, u8 type, bool joliet, u32& loc, u32& size) {
    if (!image->IsAnISO_Disc()) return false;
    SectorPin pin(image, image->GetSessionStart() + descriptorOffset, 1);
    const u8* d = pin.data();
    if (d[0] != type || std::memcmp(d + 1, "CD001", 5) != 0) return false;
    // A supplementary descriptor without a Joliet escape sequence (UCS-2 level 1, 2 or 3)
    // holds 8-bit names, such as the enhanced descriptor of ISO 9660:1999: read as UCS-2
    // they would be garbage.
    if (joliet && !(d[88] == '%' && d[89] == '/' && (d[90] == '@' || d[90] == 'C' || d[90] == 'E')))
        return false;
    if (d[156] < 34)
        Raise<E_IO>(joliet ? "ISO_ScanImage::ScanJoliet" : "ISO_ScanImage::ScanISO", kAddDirectory,
                    170, "Damaged root directory record in the volume descriptor");
    loc = LE32(d + 156 + 2);
    size = LE32(d + 156 + 10);
    return true;
}

int ISO_ScanImage::scan(u32 descriptorOffset, u8 type, bool joliet) {
    u32 loc, size;
    if (!rootExtent(descriptorOffset, type, joliet, loc, size)) return 0;
    tree->BeginScan();
    scannedExtents_.clear();
    emptyFolders_.clear();
    Node root;
    read(loc, size, joliet, 0, root);
    merge(root, tree->GetRoot(), joliet);
    return joliet ? 2 : 1;
}

void ISO_ScanImage::check(u32 location, u32 size, bool joliet, int depth) {
    std::vector<std::pair<u32, u32>> folders;
    readFolder(location, size, joliet, depth, false, [&](Node& k) {
        if (k.dir) folders.emplace_back(k.location, k.size);
    });
    for (auto [at, bytes] : folders)
        check(at, bytes, joliet, depth + 1);
}

namespace {

// Appends the UTF-8 form of a wide name, as NarrowFromWide gives it.
void AppendNarrow(std::string& out, std::u16string_view wide) {
    const std::size_t start = out.size();
    out.resize(start + 3 * wide.size());
    char* p = out.data() + start;
    for (char16_t c : wide) {
        if (c < 0x80) {
            *p++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0xD800 || c > 0xDFFF) {
            *p++ = static_cast<char>(0xE0 | (c >> 12));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Surrogates, in pairs or alone: as the platform converts them.
            out.resize(start);
            out += NarrowFromWide(wide);
            return;
        }
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace

void ISO_ScanImage::list(u32 location, u32 size, bool joliet, std::string& path,
                         const ListVisitor& visit) {
    // The tree keeps a folder's entries in byte order of their names, a later entry before an
    // earlier one of an equal name; a Joliet entry's name is the UTF-8 form of its wide name.
    // The folder's names lie end to end in one block.
    struct Entry {
        u32 at, length;
        u32 index;
        u32 size, location;
        bool dir;
    };
    std::vector<Entry> entries;
    std::string names;
    // Room for every record the extent can hold and for their names (in UTF-8 at most 3/2 of
    // their bytes on the disc), so that a large folder's lists are not moved as they grow.
    entries.reserve(static_cast<std::size_t>(
        std::min<u64>((u64(size) + 2047) / 2048 * (2048 / 34), kMostReserved)));
    names.reserve(static_cast<std::size_t>(std::min<u64>(u64(size) * 3 / 2, 64u << 20)));
    readFolder(location, size, joliet, 0, true, [&](Node& k) {
        const std::size_t at = names.size();
        if (joliet)
            AppendNarrow(names, k.wide);
        else
            names += k.name;
        entries.push_back({static_cast<u32>(at), static_cast<u32>(names.size() - at),
                           static_cast<u32>(entries.size()), k.size, k.location, k.dir});
    });
    auto name = [&names](const Entry& e) { return std::string_view(names).substr(e.at, e.length); };
    auto before = [&](const Entry& a, const Entry& b) {
        const int order = name(a).compare(name(b));
        return order != 0 ? order < 0 : a.index > b.index;
    };
    // A folder's records are usually in that order already (both hierarchies sort their names).
    if (!std::is_sorted(entries.begin(), entries.end(), before))
        std::sort(entries.begin(), entries.end(), before);
    const std::size_t length = path.size();
    for (const Entry& e : entries) {
        path.push_back('\\');
        path.append(name(e));
        visit(path, e.size, e.location);
        if (e.dir) list(e.location, e.size, joliet, path, visit);
        path.resize(length);
    }
}

// Two passes that keep no more than the names of one folder and of the folders above it: the
// first reads and checks the whole hierarchy as a scan does, the second lists it.
int ISO_ScanImage::listing(u32 descriptorOffset, u8 type, bool joliet, const ListVisitor& visit) {
    u32 loc, size;
    if (!rootExtent(descriptorOffset, type, joliet, loc, size)) return 0;
    scannedExtents_.clear();
    check(loc, size, joliet, 0);
    std::string path;
    list(loc, size, joliet, path, visit);
    return joliet ? 2 : 1;
}

int ISO_ScanImage::ListISO(const ListVisitor& visit) {
    return listing(16, 1, false, visit);
}
int ISO_ScanImage::ListJoliet(const ListVisitor& visit) {
    return listing(17, 2, true, visit);
}

int ISO_ScanImage::ScanISO() {
    return scan(16, 1, false);
}
int ISO_ScanImage::ScanJoliet() {
    return scan(17, 2, true);
}

}  // namespace talmo::iso
