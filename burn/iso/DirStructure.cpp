// Directory record blocks and the per-tree registries with their path tables.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "Builder.h"

namespace talmo::iso {

// ---- Identifier order (ECMA-119 9.3, 9.4) ---------------------------------------------------

namespace {

struct Parts {
    std::string_view name, ext;
    long version = 0;
};

Parts Split(std::string_view id, bool dir, bool ucs2) {
    Parts p;
    if (dir) {
        p.name = id;
        return p;
    }
    const std::size_t step = ucs2 ? 2 : 1;
    auto unitAt = [&](std::size_t i) -> unsigned {
        return ucs2 ? (static_cast<u8>(id[i]) << 8) | static_cast<u8>(id[i + 1])
                    : static_cast<u8>(id[i]);
    };
    std::size_t n = id.size() - id.size() % step, semi = n;
    for (std::size_t i = 0; i < n; i += step)
        if (unitAt(i) == ';') {
            semi = i;
            break;
        }
    for (std::size_t i = semi + step; i < n; i += step) {
        unsigned u = unitAt(i);
        if (u < '0' || u > '9') {
            p.version = -1;
            break;
        }
        p.version = p.version * 10 + (u - '0');
    }
    std::string_view nameExt = id.substr(0, semi);
    std::size_t dot = std::string_view::npos;
    if (ucs2) {
        for (std::size_t i = 0; i + 1 < nameExt.size(); i += 2)
            if (unitAt(i) == '.') dot = i;  // the last dot separates a Joliet extension
    } else {
        dot = nameExt.find('.');
    }
    if (dot == std::string_view::npos) {
        p.name = nameExt;
    } else {
        p.name = nameExt.substr(0, dot);
        p.ext = nameExt.substr(dot + step);
    }
    return p;
}

int PadCompare(std::string_view a, std::string_view b, bool ucs2) {
    std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The padding is SPACE, or the unit 0x0020 in big-endian order.
        u8 pad = ucs2 ? (i % 2 ? 0x20 : 0x00) : 0x20;
        u8 x = i < a.size() ? static_cast<u8>(a[i]) : pad;
        u8 y = i < b.size() ? static_cast<u8>(b[i]) : pad;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::string BigEndian(const std::u16string& units) {
    std::string s(units.size() * 2, '\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        s[2 * i] = static_cast<char>(units[i] >> 8);
        s[2 * i + 1] = static_cast<char>(units[i] & 0xFF);
    }
    return s;
}

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

// A numbered Joliet identifier: base~n.ext within 64 units.
std::u16string NumberedJoliet(const std::u16string& units, unsigned n, bool dir) {
    std::u16string base = units, ext;
    if (!dir) {
        std::size_t dot = units.rfind(u'.');
        if (dot != std::u16string::npos && dot > 0) {
            base = units.substr(0, dot);
            ext = units.substr(dot);
        }
    }
    std::u16string tail = u"~";
    for (char c : std::to_string(n))
        tail.push_back(static_cast<char16_t>(c));
    const std::size_t limit = ISO9660_Joliet::kMaxUnits;
    if (tail.size() + ext.size() + 1 > limit) ext.resize(limit - tail.size() - 1);
    if (!ext.empty() && IsHighSurrogate(ext.back())) ext.pop_back();
    std::size_t room = limit - tail.size() - ext.size();
    if (base.size() > room) {
        base.resize(room);
        if (!base.empty() && IsHighSurrogate(base.back())) base.pop_back();
    }
    return base + tail + ext;
}

}  // namespace

std::u16string JolietNameOf(const I_File* entry) {
    Directory* parent = entry ? entry->GetParent() : nullptr;
    ISO_DirStructure* block = parent ? StructureOf(parent, 2) : nullptr;
    const std::string* id = block ? block->IdentifierFor(entry) : nullptr;
    if (!id) return {};
    std::u16string units;
    for (std::size_t i = 0; i + 1 < id->size(); i += 2)
        units.push_back(static_cast<char16_t>((static_cast<u8>((*id)[i]) << 8) |
                                              static_cast<u8>((*id)[i + 1])));
    if (!entry->IsDirectory() && units.size() >= 2 &&
        units.compare(units.size() - 2, 2, u";1") == 0)
        units.resize(units.size() - 2);
    return units;
}

int CompareIdentifiers(const std::string& a, bool aDir, const std::string& b, bool bDir,
                       bool ucs2) {
    Parts x = Split(a, aDir, ucs2), y = Split(b, bDir, ucs2);
    if (int c = PadCompare(x.name, y.name, ucs2)) return c;
    if (int c = PadCompare(x.ext, y.ext, ucs2)) return c;
    if (x.version != y.version) return x.version > y.version ? -1 : 1;  // descending
    return 0;
}

// ---- ISO_DirStructure ---------------------------------------------------------------------

ISO_DirStructure::ISO_DirStructure(I_ISO_Format* format, Directory* directory, int level,
                                   ISO_DirStructure* parent, _ISO_Directory* rootEntry,
                                   I_ISO9660_FilesystemManager* registry)
    : registry_(registry),
      directory_(directory),
      parent_(parent ? parent : this),
      rootEntry_(rootEntry),
      format_(format),
      level_(level) {
    objectName_ = "iso_dir" + std::to_string(registry ? registry->get_id() : 0);
    directory_->AddObject(objectName_, kInterface, static_cast<void*>(this),
                          static_cast<s32>(registry ? registry->get_id() : 0));
    directory_->AddDirListener(this);
    if (registry_) registry_->RegisterDirectory(this, level_);
}

ISO_DirStructure::~ISO_DirStructure() {
    try {
        if (registry_) registry_->UnregisterDirectory(this, level_);
    } catch (const KVRT_Exception&) {
    }
    try {
        directory_->RemoveDirListener(this);
        // The folder no longer reaches this block, so its root can serve another session.
        directory_->DeleteObject(objectName_, kInterface);
    } catch (const KVRT_Exception&) {
    }
}

void ISO_DirStructure::NotifyDelete() {
    delete this;
}
void ISO_DirStructure::NotifyChange() {
    build();
}

std::string ISO_DirStructure::GetDirName() const {
    return registry_ && registry_->get_id() == 1 ? directory_->GetISOName() : directory_->GetName();
}

std::string ISO_DirStructure::GetEntryName(const I_File* entry) const {
    return registry_ && registry_->get_id() == 1 ? entry->GetISOName() : entry->GetName();
}

_ISO_Directory* ISO_DirStructure::GetISO_Dir(const char* name) {
    for (auto& s : records_) {
        auto* r = reinterpret_cast<_ISO_Directory*>(block_.get() + s.offset);
        if (std::strcmp(format_->Dir_GetPlainName(r), name) == 0) return r;
    }
    return nullptr;
}

_ISO_Directory* ISO_DirStructure::RecordFor(const I_File* entry) {
    auto it = index_.find(entry);
    if (it == index_.end() || !block_) return nullptr;
    return reinterpret_cast<_ISO_Directory*>(block_.get() + records_[it->second].offset);
}

const std::string* ISO_DirStructure::IdentifierFor(const I_File* entry) const {
    auto it = index_.find(entry);
    return it == index_.end() ? nullptr : &records_[it->second].ident;
}

_ISO_Directory* ISO_DirStructure::GetParentEntry() {
    if (level_ == 0) return rootEntry_;
    return parent_->RecordFor(directory_);
}

void ISO_DirStructure::collect() {
    records_.clear();
    index_.clear();
    included_ = level_ == 0 || (parent_->included_ && parent_->index_.count(directory_) != 0);
    records_.push_back(Slot{nullptr, std::string(1, '\0'), {}, 34, 0});
    records_.push_back(Slot{nullptr, std::string(1, '\1'), {}, 34, 34});

    std::vector<Slot> slots;
    directory_->ResetToFirst();  // settles the ISO identifiers
    while (I_File* e = directory_->GetNext())
        if (format_->IncludesFile(e)) slots.push_back(Slot{e, {}, {}, 0, 0});

    if (joliet()) {
        // Joliet identifiers are unique in a folder: a name that repeats (64-unit cuts do) gets
        // a number before its extension.
        std::unordered_map<std::u16string, int> original;
        for (auto& s : slots) {
            s.units = ISO9660_Joliet::Units(s.entry->GetName().c_str(), s.entry);
            ++original[s.units];
        }
        std::unordered_set<std::u16string> claimed;
        // Per repeated name, the number to try next: the numbers below it are taken, so many
        // names sharing their first 64 units do not probe from 1 again each time.
        std::unordered_map<std::u16string, unsigned> nextNumber;
        for (auto& s : slots) {
            if (!claimed.insert(s.units).second) {
                unsigned& n = nextNumber.try_emplace(s.units, 1).first->second;
                for (;; ++n) {
                    std::u16string cand = NumberedJoliet(s.units, n, s.entry->IsDirectory());
                    if (!original.count(cand) && claimed.insert(cand).second) {
                        s.units = cand;
                        ++n;
                        break;
                    }
                }
            }
            s.ident = BigEndian(s.units);
            if (!s.entry->IsDirectory())
                s.ident += std::string(
                    "\0;\0"
                    "1",
                    4);
            s.length = ISO9660_Joliet::SizeForUnits(s.units, s.entry);
        }
    } else {
        for (auto& s : slots) {
            s.ident = s.entry->GetISOName();
            s.length = format_->Dir_GetSize(s.ident.c_str(), s.entry);
        }
    }
    const bool ucs2 = joliet();
    std::sort(slots.begin(), slots.end(), [ucs2](const Slot& a, const Slot& b) {
        return CompareIdentifiers(a.ident, a.entry->IsDirectory(), b.ident, b.entry->IsDirectory(),
                                  ucs2) < 0;
    });
    for (auto& s : slots) {
        index_[s.entry] = records_.size();
        records_.push_back(std::move(s));
    }
}

u32 ISO_DirStructure::comp_dir_size() {
    u32 sectors = 1, free = kSectorSize - 34 - 34;
    for (std::size_t i = 2; i < records_.size(); ++i) {
        u32 len = records_[i].length;
        if (len > free) {
            ++sectors;
            free = kSectorSize - len;
        } else {
            free -= len;
        }
    }
    sectorCount_ = sectors;
    return sectors * kSectorSize;
}

void ISO_DirStructure::build() {
    collect();
    u32 size = comp_dir_size();
    update_parent_dir_entry_size(size);
    if (size != blockSize_ || !block_) {
        block_ = std::make_unique<u8[]>(size);
        blockSize_ = size;
    }
    std::memset(block_.get(), 0, blockSize_);

    auto* self = reinterpret_cast<_ISO_Directory*>(block_.get());
    format_->Dir_InitSelf(self);
    format_->Dir_SetDataLength(self, blockSize_);
    format_->Dir_SetDate(self, directory_->GetDate());
    auto* up = reinterpret_cast<_ISO_Directory*>(block_.get() + 34);
    format_->Dir_InitParent(up);
    format_->Dir_SetDataLength(up, parent_ == this ? blockSize_ : parent_->GetSize());
    format_->Dir_SetDate(
        up, directory_->GetParent() ? directory_->GetParent()->GetDate() : directory_->GetDate());

    u32 offset = 68, free = kSectorSize - 68;
    for (std::size_t i = 2; i < records_.size(); ++i) {
        Slot& s = records_[i];
        if (s.length > free) {
            offset = (offset + kSectorSize - 1) / kSectorSize * kSectorSize;
            free = kSectorSize - s.length;
        } else {
            free -= s.length;
        }
        s.offset = offset;
        auto* r = reinterpret_cast<_ISO_Directory*>(block_.get() + offset);
        const bool dir = s.entry->IsDirectory();
        format_->Dir_Init(r);
        format_->Dir_SetDate(r, s.entry->GetDate());
        if (!dir) format_->Dir_SetDataLength(r, s.entry->GetDataSize());
        u8 flags = dir ? 2 : 0;
        if (joliet())
            ISO9660_Joliet::SetNameUnits(r, s.units, flags, s.entry);
        else
            format_->Dir_SetName(r, s.ident.c_str(), flags, s.entry);
        offset += s.length;
    }
}

void ISO_DirStructure::update_parent_dir_entry_size(u32 size) {
    if (_ISO_Directory* e = GetParentEntry()) format_->Dir_SetDataLength(e, size);
}

void ISO_DirStructure::update_parent_dir_entry_location(u32 sector) {
    if (_ISO_Directory* e = GetParentEntry()) format_->Dir_SetLocation(e, sector);
}

void ISO_DirStructure::SetLocation(u32 sector, u32 dataStart) {
    location_ = sector;
    update_parent_dir_entry_location(location_);
    update_parent_dir_entry_size(blockSize_);
    if (block_) {
        ISO_Dir_SetDataLocation(reinterpret_cast<_ISO_Directory*>(block_.get()), location_);
        ISO_Dir_SetDataLocation(reinterpret_cast<_ISO_Directory*>(block_.get() + 34),
                                parent_ == this ? location_ : parent_->location_);
    }
    UpdateISO_Entries(dataStart);
}

void ISO_DirStructure::UpdateISO_Entries(u32 dataStart) {
    if (!block_) return;
    for (std::size_t i = 2; i < records_.size(); ++i) {
        I_File* e = records_[i].entry;
        if (!e->IsPlainFile()) continue;
        auto* r = reinterpret_cast<_ISO_Directory*>(block_.get() + records_[i].offset);
        // Location mode 1 counts from the data start; anything else is an absolute sector.
        u32 loc = e->GetDataAux() == 1 ? e->GetDataLocation() + dataStart : e->GetDataLocation();
        ISO_Dir_SetDataLocation(r, loc);
        ISO_Dir_SetDataSize(r, e->GetDataSize());
    }
}

void ISO_DirStructure::BuildAndPrint() {
    build();
    for (auto& s : records_)
        format_->Dir_PrintName(reinterpret_cast<_ISO_Directory*>(block_.get() + s.offset));
}

}  // namespace talmo::iso
