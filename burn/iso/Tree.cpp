#include "Tree.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <unordered_map>
#include <unordered_set>

#include "Utils.h"

namespace talmo::iso {

File* AsFile(I_File* entry) {
    return dynamic_cast<File*>(entry);
}

// ---- File -------------------------------------------------------------------------------------

File::File(const char* name, const SystemTime* date, const char* isoName)
    : wideName_(WideFromNarrow(name ? name : "")),
      name_(name ? name : ""),
      isoName_(isoName ? isoName : "") {
    if (date) date_ = *date;
}

File::File(const char16_t* wideName, const SystemTime* date, const char* isoName)
    : wideName_(wideName ? wideName : u""),
      name_(NarrowFromWide(wideName_)),
      isoName_(isoName ? isoName : "") {
    if (date) date_ = *date;
}

namespace {
template <class S, class Get>
S BuildPath(const File* self, Get get, S sep) {
    if (!self->GetParent()) return sep;  // a root answers the separator alone
    S path = get(self);
    for (const Directory* p = self->GetParent(); p && p->GetParent(); p = p->GetParent())
        path = get(p) + sep + path;
    return sep + path;
}
}  // namespace

std::string File::GetPath() const {
    return BuildPath<std::string>(
        this, [](const I_File* f) { return f->GetName(); }, "\\");
}
std::string File::GetISOPath() const {
    return BuildPath<std::string>(
        this, [](const I_File* f) { return f->GetISOName(); }, "\\");
}
std::u16string File::GetWidePath() const {
    return BuildPath<std::u16string>(
        this, [](const I_File* f) { return f->GetWideName(); }, u"\\");
}

void File::replaceName(std::string name, std::u16string wide) {
    std::string old = std::move(name_);
    name_ = std::move(name);
    wideName_ = std::move(wide);
    if (parent_ && old != name_) parent_->Rekey(this, old);
}

void File::SetName(const char16_t* wideName, const char* isoSource) {
    std::u16string w(wideName ? wideName : u"");
    std::string n = NarrowFromWide(w);
    replaceName(std::move(n), std::move(w));
    std::string src(isoSource ? isoSource : "");
    SetISOName(src.c_str());
    SetModified(1);
}

void File::SetName(const char* name, const char* isoSource) {
    std::string n(name ? name : "");
    std::u16string w = WideFromNarrow(n);
    replaceName(std::move(n), std::move(w));
    std::string src(isoSource ? isoSource : "");
    SetISOName(src.c_str());
    SetModified(1);
}

void File::SetISOName(const char* source) {
    std::string_view src(source ? source : "");
    const bool dir = IsDirectory();
    // The identifier area holds 255 characters of a file (257 of a directory) before the suffix.
    std::size_t len = std::min<std::size_t>(src.size(), dir ? 257 : 255);
    // ECMA-119 7.6.3 allows 31 characters in a directory identifier.
    if (flags_ & FS_LONGISO) len = std::min<std::size_t>(len, dir ? 31 : 30);
    std::string out;
    out.reserve(len + 2);
    for (std::size_t i = 0; i < len; ++i) {
        char c = src[i];
        if (c == ';') break;
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
            c = '_';
        out.push_back(c);
    }
    std::size_t last = dir ? std::string::npos : out.rfind('.');
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i] == '.' && i != last) out[i] = '_';
    if (!dir) out += ";1";
    isoName_ = std::move(out);
}

void File::SetNumberedIdentifier(const std::string& text) {
    isoName_ = IsDirectory() ? text : text + ";1";
}

void File::DeriveAddedIdentifier() {
    const std::string src = isoName_.empty() ? name_ : isoName_;
    if (flags_ & FS_LONGISO) {
        longSource_ = src;
        SetISOName(src.c_str());
    }
    if (flags_ & FS_ISO9660) {
        // base: up to 8 characters before the first '.'; extension: up to 3 after the last '.'
        std::string base, ext;
        std::size_t end = src.find(';');
        std::string_view s(src.data(), end == std::string::npos ? src.size() : end);
        for (std::size_t i = 0; i < s.size() && base.size() < 8 && s[i] != '.'; ++i)
            base.push_back(ISO_ToDChar(s[i]));
        std::size_t dot = s.rfind('.');
        if (dot != std::string_view::npos)
            for (std::size_t i = dot + 1; i < s.size() && ext.size() < 3; ++i)
                ext.push_back(ISO_ToDChar(s[i]));
        std::string shortName = dot != std::string_view::npos ? base + "." + ext : base;
        SetISOName(shortName.c_str());
    }
}

void File::DeriveShortIdentifier() {
    if (flags_ & FS_ISO9660) {
        const std::string& src = isoName_.empty() ? name_ : isoName_;
        std::vector<char> out(src.size() + 16);
        ISO_MakeShortName(out.data(), static_cast<int>(out.size()), src.c_str());
        SetISOName(out.data());
    } else if (flags_ & FS_LONGISO) {
        SetISOName((longSource_.empty() ? name_ : longSource_).c_str());
    }
}

void File::SetData(u32 size, u32 location, u16 aux) {
    size_ = size;
    location_ = location;
    aux_ = aux;
    SetModified(1);
}

void File::Dump(std::ostream& os, int depth) {
    for (int i = 0; i < depth; ++i)
        os << '\t';
    os << name_ << "(" << isoName_ << ")\n";
}

PlainFile::PlainFile(const char* name, u32 size, u32 location, u16 aux, const SystemTime* date,
                     const char* isoName)
    : File(name, date, isoName) {
    size_ = size;
    location_ = location;
    aux_ = aux;
}
PlainFile::PlainFile(const char16_t* wideName, u32 size, u32 location, u16 aux,
                     const SystemTime* date, const char* isoName)
    : File(wideName, date, isoName) {
    size_ = size;
    location_ = location;
    aux_ = aux;
}
void PlainFile::Dump(std::ostream& os, int depth) {
    for (int i = 0; i < depth; ++i)
        os << "   ";
    os << name_ << "\n";
}

XA_File::XA_File(const char* name, u32 size, u32 location, u16 aux, const SystemTime* date,
                 const char* isoName, u16 attributes, u8 fileNumber, u16 groupId, u16 userId)
    : PlainFile(name, size, location, aux, date, isoName) {
    SetXA(attributes, fileNumber, groupId, userId);
}
XA_File::XA_File(const char16_t* wideName, u32 size, u32 location, u16 aux, const SystemTime* date,
                 const char* isoName, u16 attributes, u8 fileNumber, u16 groupId, u16 userId)
    : PlainFile(wideName, size, location, aux, date, isoName) {
    SetXA(attributes, fileNumber, groupId, userId);
}
void XA_File::SetXA(u16 attributes, u8 fileNumber, u16 groupId, u16 userId) {
    attributes_ = attributes;
    fileNumber_ = fileNumber;
    group_ = groupId;
    user_ = userId;
}

// ---- Directory --------------------------------------------------------------------------------

namespace {
constexpr const char* kAddUnit = "AddFile.cpp";
constexpr const char* kGuardUnit = "Guard.cpp";
}  // namespace

Directory::Directory(const char* name, const SystemTime* date, const char* isoName)
    : File(name, date, isoName), cursor_(children_.end()) {}
Directory::Directory(const char16_t* wideName, const SystemTime* date, const char* isoName)
    : File(wideName, date, isoName), cursor_(children_.end()) {}

Directory::~Directory() {
    // The directory owns its children: destroying it destroys the subtree.
    for (auto& [name, child] : children_)
        delete child;
    children_.clear();
}

void Directory::SetModified(int value) {
    modified_ = value;
    namesDirty_ = value != 0;
}

Directory::Children::iterator Directory::find(I_File* entry) {
    auto [lo, hi] = children_.equal_range(entry->GetName());
    for (auto it = lo; it != hi; ++it)
        if (it->second == entry) return it;
    for (auto it = children_.begin(); it != children_.end(); ++it)
        if (it->second == entry) return it;
    return children_.end();
}

void Directory::Rekey(I_File* child, const std::string& oldName) {
    auto [lo, hi] = children_.equal_range(oldName);
    for (auto it = lo; it != hi; ++it) {
        if (it->second == child) {
            bool atCursor = it == cursor_;
            children_.erase(it);
            auto pos = children_.emplace_hint(children_.lower_bound(child->GetName()),
                                              child->GetName(), child);
            if (atCursor) cursor_ = pos;
            namesDirty_ = true;
            return;
        }
    }
}

template <class Pred>
I_File* Directory::findByName(const char* name, Pred pred) {
    auto [lo, hi] = children_.equal_range(std::string(name ? name : ""));
    for (auto it = lo; it != hi; ++it)
        if (pred(it->second)) return it->second;
    return nullptr;
}

template <class Pred>
I_File* Directory::findByWide(const char16_t* name, Pred pred) {
    std::u16string_view w(name ? name : u"");
    auto [lo, hi] = children_.equal_range(NarrowFromWide(w));
    for (auto it = lo; it != hi; ++it)
        if (it->second->GetWideName() == w && pred(it->second)) return it->second;
    // A wide name that does not survive the round trip (a lone surrogate, or a narrow name that
    // was not UTF-8) is found by walking the list.
    if (NarrowFromWide(w).find("\xEF\xBF\xBD") != std::string::npos)
        for (auto& [n, child] : children_)
            if (child->GetWideName() == w && pred(child)) return child;
    return nullptr;
}

template <class Pred>
I_File* Directory::findByISO(const char* identifier, Pred pred) {
    std::string_view id(identifier ? identifier : "");
    for (auto& [n, child] : children_)
        if (child->GetISOName() == id && pred(child)) return child;
    return nullptr;
}

namespace {
auto anyEntry = [](I_File*) { return true; };
auto isDir = [](I_File* f) { return f->IsDirectory(); };
auto isPlain = [](I_File* f) { return f->IsPlainFile(); };
}  // namespace

I_File* Directory::GetFile(const char* name) {
    return findByName(name, anyEntry);
}
I_Directory* Directory::GetDirectory(const char* name) {
    return dynamic_cast<I_Directory*>(findByName(name, isDir));
}
I_PlainFile* Directory::GetPlainFile(const char* name) {
    return dynamic_cast<I_PlainFile*>(findByName(name, isPlain));
}
I_File* Directory::GetFile(const char16_t* name) {
    return findByWide(name, anyEntry);
}
I_Directory* Directory::GetDirectory(const char16_t* name) {
    return dynamic_cast<I_Directory*>(findByWide(name, isDir));
}
I_PlainFile* Directory::GetPlainFile(const char16_t* name) {
    return dynamic_cast<I_PlainFile*>(findByWide(name, isPlain));
}
I_File* Directory::GetFileISO(const char* id) {
    return findByISO(id, anyEntry);
}
I_Directory* Directory::GetDirectoryISO(const char* id) {
    return dynamic_cast<I_Directory*>(findByISO(id, isDir));
}
I_PlainFile* Directory::GetPlainFileISO(const char* id) {
    return dynamic_cast<I_PlainFile*>(findByISO(id, isPlain));
}

void Directory::AddFile(I_File* entry) {
    if (!entry) Raise<E_NullPointer>("Directory::AddFile", kAddUnit, 121, "Null argument");
    if (File* f = AsFile(entry)) f->DeriveAddedIdentifier();
    // Before every older entry of an equal name.
    children_.emplace_hint(children_.lower_bound(entry->GetName()), entry->GetName(), entry);
    SetModified(1);
    entry->SetParent(this);
    namesDirty_ = true;
}

void Directory::DeleteFile(I_File* entry) {
    if (!entry) Raise<E_NullPointer>("Directory::DeleteFileA", kAddUnit, 157, "Null argument");
    auto it = find(entry);
    if (it == children_.end())
        Raise<E_InvalidObject>("Directory::DeleteFileA", kAddUnit, 165,
                               "Could not find the specified object to remove");
    if (it == cursor_) cursor_ = children_.end();
    children_.erase(it);
    delete entry;  // a directory takes its subtree with it
    SetModified(1);
    namesDirty_ = true;
}

void Directory::DeleteFile(const char* name) {
    I_File* f = GetFile(name);
    if (!f)
        Raise<E_NoSuchDirEntry>(
            "Directory::DeleteFileA", kAddUnit, 185,
            std::string("No entry '") + (name ? name : "") + "' in directory '" + name_ + "'");
    DeleteFile(f);
    SetModified(1);
}

void Directory::DeleteFile(const char16_t* name) {
    I_File* f = GetFile(name);
    if (!f)
        Raise<E_NoSuchDirEntry>("Directory::DeleteFileA", kAddUnit, 195,
                                "No (wide string) entry in directory '" + name_ + "'");
    DeleteFile(f);
    SetModified(1);
}

void Directory::DeleteAll() {
    for (auto& [n, child] : children_)
        delete child;
    children_.clear();
    cursor_ = children_.end();
    SetModified(1);
    namesDirty_ = true;
}

void Directory::ResetToFirst() {
    adj_iso_names();
    cursor_ = children_.begin();
}

I_File* Directory::GetNext() {
    if (cursor_ == children_.end()) return nullptr;
    I_File* f = cursor_->second;
    ++cursor_;
    return f;
}

void Directory::ResetToLast() {
    cursor_ = children_.end();
}

I_File* Directory::GetPrevious() {
    if (cursor_ == children_.begin()) return nullptr;
    --cursor_;
    return cursor_->second;
}

void Directory::AddDirListener(I_DirListener* listener) {
    listeners_.push_back(listener);
}

void Directory::RemoveDirListener(I_DirListener* listener) {
    if (!listener)
        Raise<E_NullPointer>("Directory::RemoveDirListener", kGuardUnit, 64, "Null argument");
    auto it = std::find(listeners_.begin(), listeners_.end(), listener);
    if (it == listeners_.end())
        Raise<E_InvalidObject>("Directory::RemoveDirListener", kGuardUnit, 70,
                               "Could not find the specified object to remove");
    listeners_.erase(it);
}

void Directory::Dump(std::ostream& os, int depth) {
    for (int i = 0; i < depth; ++i)
        os << "   ";
    os << " -> " << name_ << "\n";
    ResetToFirst();
    while (I_File* f = GetNext())
        f->Dump(os, depth + 1);
}

// ---- Identifier derivation ------------------------------------------------------------------

void Directory::set_iso_names() {
    if (!namesDirty_) return;
    for (auto& [n, child] : children_)
        if (File* f = AsFile(child); f && (f->GetFS_Flags() & (FS_ISO9660 | FS_LONGISO)))
            f->DeriveShortIdentifier();
    namesDirty_ = false;
}

namespace {

// base~n.ext within the limit of characters (the version suffix not counted).
std::string Numbered(const std::string& base, const std::string& ext, unsigned n,
                     std::size_t limit) {
    std::string tail(1, '~');
    tail += std::to_string(n);
    std::string dotExt = ext.empty() ? std::string() : "." + ext;
    std::string b = base;
    if (tail.size() + dotExt.size() + 1 > limit) {
        // A long extension leaves no room: shorten it too.
        std::size_t keep = limit > tail.size() + 2 ? limit - tail.size() - 2 : 0;
        dotExt = dotExt.substr(0, keep + 1);
    }
    std::size_t room = limit - tail.size() - dotExt.size();
    if (b.size() > room) b.resize(room);
    return b + tail + dotExt;
}

// Parts of an identifier: base and extension without the version suffix.
void SplitIdentifier(const std::string& id, bool dir, std::string& base, std::string& ext,
                     bool& hasDot) {
    std::string s = id.substr(0, id.find(';'));
    std::size_t dot = dir ? std::string::npos : s.rfind('.');
    hasDot = dot != std::string::npos;
    base = hasDot ? s.substr(0, dot) : s;
    ext = hasDot ? s.substr(dot + 1) : std::string();
}

}  // namespace

void Directory::adj_iso_names() {
    if (!namesDirty_) return;
    set_iso_names();

    std::vector<File*> candidates;
    candidates.reserve(children_.size());
    for (auto& [n, child] : children_)
        if (File* f = AsFile(child); f && (f->GetFS_Flags() & (FS_ISO9660 | FS_LONGISO)))
            candidates.push_back(f);

    std::unordered_map<std::string, std::vector<File*>> groups;
    groups.reserve(candidates.size());
    std::vector<const std::string*> order;
    for (File* f : candidates) {
        auto [it, fresh] = groups.try_emplace(f->GetISOName());
        if (fresh) order.push_back(&it->first);
        it->second.push_back(f);
    }

    // Every identifier stays unique: singles keep theirs, numbered ones skip any number whose
    // identifier is already taken.
    std::unordered_set<std::string> taken;
    taken.reserve(candidates.size() * 2);
    for (auto& [id, members] : groups)
        if (members.size() == 1) taken.insert(id);

    for (const std::string* key : order) {
        std::vector<File*>& members = groups[*key];
        if (members.size() < 2) continue;
        unsigned next = 1;
        for (File* f : members) {
            const bool dir = f->IsDirectory();
            std::string id;
            for (;; ++next) {
                if (f->GetFS_Flags() & FS_ISO9660) {
                    // Short form: up to 6 characters of the base, fewer for numbers past 9.
                    const std::string& iso = f->GetISOName();
                    char base[9], ext[4];
                    ISO_CopyBasePart(base, 9, iso.c_str());
                    ISO_CopyExtPart(ext, 4, iso.c_str(), 0);
                    bool hasDot = iso.substr(0, iso.find(';')).find('.') != std::string::npos;
                    std::string tail(1, '~');
                    tail += std::to_string(next);
                    std::string b(base);
                    if (b.size() > 6) b.resize(6);
                    if (b.size() + tail.size() > 8) b.resize(8 - tail.size());
                    id = b + tail + (hasDot ? std::string(".") + ext : std::string());
                } else {
                    std::string base, ext;
                    bool hasDot;
                    SplitIdentifier(f->GetISOName(), dir, base, ext, hasDot);
                    id = Numbered(base, ext, next, dir ? 31 : 30);
                    if (hasDot && ext.empty()) id += ".";
                }
                std::string full = dir ? id : id + ";1";
                if (taken.insert(full).second) break;
            }
            ++next;
            f->SetNumberedIdentifier(id);
        }
    }
}

}  // namespace talmo::iso
