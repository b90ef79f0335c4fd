#include "Tree.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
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

File::File(std::u16string&& wideName, const SystemTime* date, const char* isoName)
    : wideName_(std::move(wideName)),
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
    if (parent_ && name != name_) {
        bool atCursor = parent_->Unlink(this);
        name_ = std::move(name);
        parent_->Relink(this, atCursor);
    } else {
        name_ = std::move(name);
    }
    wideName_ = std::move(wide);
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
    char out[260];
    std::size_t n = 0, last = std::string::npos;
    for (std::size_t i = 0; i < len; ++i) {
        char c = src[i];
        if (c == ';') break;
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
            c = '_';
        if (c == '.') last = n;
        out[n++] = c;
    }
    // Of the dots only the last survives, and only in a file's identifier.
    for (std::size_t i = 0; i < n; ++i)
        if (out[i] == '.' && (dir || i != last)) out[i] = '_';
    if (!dir) {
        out[n++] = ';';
        out[n++] = '1';
    }
    isoName_.assign(out, n);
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
        std::size_t end = src.find(';');
        std::string_view s(src.data(), end == std::string::npos ? src.size() : end);
        char out[16];
        std::size_t n = 0;
        for (std::size_t i = 0; i < s.size() && n < 8 && s[i] != '.'; ++i)
            out[n++] = ISO_ToDChar(s[i]);
        std::size_t dot = s.rfind('.');
        if (dot != std::string_view::npos) {
            out[n++] = '.';
            for (std::size_t i = dot + 1, e = 0; i < s.size() && e < 3; ++i, ++e)
                out[n++] = ISO_ToDChar(s[i]);
        }
        out[n] = '\0';
        SetISOName(out);
    }
}

namespace {
// Whether an identifier is already the short form that deriving it again would give.
bool IsSettledShortForm(const std::string& id, bool dir) {
    std::size_t i = 0, n = id.size(), base = 0, ext = 0;
    auto dchar = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    while (i < n && dchar(id[i]))
        ++i, ++base;
    if (base == 0 || base > 8) return false;
    if (dir) return i == n;
    if (i < n && id[i] == '.') {
        ++i;
        while (i < n && dchar(id[i]))
            ++i, ++ext;
        if (ext > 3) return false;
    }
    return n - i == 2 && id[i] == ';' && id[i + 1] == '1';
}
}  // namespace

void File::DeriveShortIdentifier() {
    if ((flags_ & FS_ISO9660) && IsSettledShortForm(isoName_, IsDirectory())) return;
    if (flags_ & FS_ISO9660) {
        const std::string& src = isoName_.empty() ? name_ : isoName_;
        char out[16];  // at most 8.3 and the terminator
        ISO_MakeShortName(out, sizeof out, src.c_str());
        SetISOName(out);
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
PlainFile::PlainFile(std::u16string&& wideName, u32 size, u32 location, u16 aux,
                     const SystemTime* date, const char* isoName)
    : File(std::move(wideName), date, isoName) {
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
constexpr const char* kGuardUnit = "Guard.cpp";
}  // namespace

Directory::Directory(const char* name, const SystemTime* date, const char* isoName)
    : File(name, date, isoName), cursor_(children_.end()) {}
Directory::Directory(const char16_t* wideName, const SystemTime* date, const char* isoName)
    : File(wideName, date, isoName), cursor_(children_.end()) {}

Directory::~Directory() {
    // The directory owns its children: destroying it destroys the subtree.
    for (auto& [name, child] : children_)
        delete child.entry;
    children_.clear();
}

void Directory::SetModified(int value) {
    modified_ = value;
    namesDirty_ = value != 0;
}

Directory::Children::iterator Directory::find(I_File* entry) {
    auto [lo, hi] = children_.equal_range(std::string_view(entry->GetName()));
    for (auto it = lo; it != hi; ++it)
        if (it->second.entry == entry) return it;
    for (auto it = children_.begin(); it != children_.end(); ++it)
        if (it->second.entry == entry) return it;
    return children_.end();
}

bool Directory::Unlink(I_File* child) {
    auto it = find(child);
    if (it == children_.end()) return false;
    bool atCursor = it == cursor_;
    if (atCursor) cursor_ = children_.end();
    children_.erase(it);
    return atCursor;
}

void Directory::Relink(I_File* child, bool atCursor) {
    std::string_view key = child->GetName();
    auto pos = children_.emplace_hint(children_.lower_bound(key), key, Child{child, AsFile(child)});
    if (atCursor) cursor_ = pos;
    namesDirty_ = true;
}

template <class Pred>
I_File* Directory::findByName(const char* name, Pred pred) {
    auto [lo, hi] = children_.equal_range(std::string_view(name ? name : ""));
    for (auto it = lo; it != hi; ++it)
        if (pred(it->second.entry)) return it->second.entry;
    return nullptr;
}

template <class Pred>
I_File* Directory::findByWide(const char16_t* name, Pred pred) {
    std::u16string_view w(name ? name : u"");
    std::string narrow = NarrowFromWide(w);
    auto [lo, hi] = children_.equal_range(std::string_view(narrow));
    for (auto it = lo; it != hi; ++it)
        if (it->second.entry->GetWideName() == w && pred(it->second.entry)) return it->second.entry;
    // A wide name that does not survive the round trip (a lone surrogate, or a narrow name that
    // was not UTF-8) is found by walking the list.
    if (narrow.find("\xEF\xBF\xBD") != std::string::npos)
        for (auto& [n, child] : children_)
            if (child.entry->GetWideName() == w && pred(child.entry)) return child.entry;
    return nullptr;
}

template <class Pred>
I_File* Directory::findByISO(const char* identifier, Pred pred) {
    std::string_view id(identifier ? identifier : "");
    for (auto& [n, child] : children_)
        if (child.entry->GetISOName() == id && pred(child.entry)) return child.entry;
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

void Directory::DeleteAll() {
    for (auto& [n, child] : children_)
        delete child.entry;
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
    I_File* f = cursor_->second.entry;
    ++cursor_;
    return f;
}

void Directory::ResetToLast() {
    cursor_ = children_.end();
}

I_File* Directory::GetPrevious() {
    if (cursor_ == children_.begin()) return nullptr;
    --cursor_;
    return cursor_->second.entry;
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
        if (File* f = child.file; f && (f->GetFS_Flags() & (FS_ISO9660 | FS_LONGISO)))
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

    // The entries of the ISO 9660 tree, sorted by identifier (list order among equals).
    struct Candidate {
        std::string_view id;
        std::size_t index;
        File* file;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(children_.size());
    for (auto& [n, child] : children_)
        if (File* f = child.file; f && (f->GetFS_Flags() & (FS_ISO9660 | FS_LONGISO)))
            candidates.push_back({f->GetISOName(), candidates.size(), f});
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.id < b.id; });

    // Groups of equal identifiers, in the order of their first member.
    std::vector<std::pair<std::size_t, std::size_t>> groups;  // [begin, end) in candidates
    for (std::size_t i = 0; i < candidates.size();) {
        std::size_t j = i + 1;
        while (j < candidates.size() && candidates[j].id == candidates[i].id)
            ++j;
        if (j - i > 1) groups.emplace_back(i, j);
        i = j;
    }
    if (groups.empty()) return;
    std::sort(groups.begin(), groups.end(), [&](auto& a, auto& b) {
        return candidates[a.first].index < candidates[b.first].index;
    });

    // Every identifier stays unique: singles keep theirs, numbered ones skip any number whose
    // identifier is already taken.
    // Derived identifiers never hold '~' (the mapping turns it to '_' and short forms stop
    // before it), so a numbered identifier can only meet another numbered one: those are kept
    // here, and a number already taken is skipped.
    std::unordered_set<std::string_view> taken;
    std::deque<std::string> made;
    std::size_t grouped = 0;
    for (auto [begin, end] : groups)
        grouped += end - begin;
    taken.reserve(grouped);

    // Groups whose numbered forms share base and extension number on from where the previous
    // one stopped, instead of probing every number again.
    std::unordered_map<std::string, unsigned> familyNext;
    for (auto [begin, end] : groups) {
        for (std::size_t m = begin; m < end; ++m) {
            File* f = candidates[m].file;
            const bool dir = f->IsDirectory();
            const std::string iso = f->GetISOName();
            std::string id;
            if (f->GetFS_Flags() & FS_ISO9660) {
                // Short form: up to 6 characters of the base, fewer for numbers past 9.
                char base[9], ext[4], cand[24];
                int b = ISO_CopyBasePart(base, 9, iso.c_str());
                ISO_CopyExtPart(ext, 4, iso.c_str(), 0);
                bool hasDot = iso.find('.') < iso.find(';');
                std::string family(base, static_cast<std::size_t>(std::min(b, 6)));
                family += hasDot ? '.' : ' ';
                family += ext;
                family += dir ? '/' : ';';
                unsigned& next = familyNext.try_emplace(std::move(family), 1).first->second;
                for (;; ++next) {
                    char digits[12];
                    int d = 0;
                    for (unsigned v = next; v; v /= 10)
                        digits[d++] = static_cast<char>('0' + v % 10);
                    int keep = std::min(std::min(b, 6), 8 - 1 - d);
                    int n = 0;
                    for (int i = 0; i < keep; ++i)
                        cand[n++] = base[i];
                    cand[n++] = '~';
                    while (d)
                        cand[n++] = digits[--d];
                    if (hasDot) {
                        cand[n++] = '.';
                        for (const char* e = ext; *e; ++e)
                            cand[n++] = *e;
                    }
                    if (!dir) {
                        cand[n++] = ';';
                        cand[n++] = '1';
                    }
                    std::string_view full(cand, static_cast<std::size_t>(n));
                    if (!taken.count(full)) {
                        taken.insert(made.emplace_back(full));
                        id.assign(cand, static_cast<std::size_t>(n) - (dir ? 0 : 2));
                        break;
                    }
                }
                ++next;
            } else {
                std::string base, ext;
                bool hasDot;
                SplitIdentifier(iso, dir, base, ext, hasDot);
                unsigned& next =
                    familyNext.try_emplace("L" + base + "." + ext + (dir ? "/" : ";"), 1)
                        .first->second;
                for (;; ++next) {
                    id = Numbered(base, ext, next, dir ? 31 : 30);
                    if (hasDot && ext.empty()) id += ".";
                    std::string full = dir ? id : id + ";1";
                    if (!taken.count(full)) {
                        taken.insert(made.emplace_back(std::move(full)));
                        break;
                    }
                }
                ++next;
            }
            f->SetNumberedIdentifier(id);
        }
    }
}

}  // namespace talmo::iso
