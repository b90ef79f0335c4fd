// The simulated MTP player: objects are the files and folders of a folder; metadata, object ids
// and references live in the side file (the format is described in win/mswmdm.h).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "mtp.h"
#include "win/path.h"
#include "win/utf.h"

namespace talmo::mediadev::detail {

namespace {

namespace fsys = std::filesystem;

// Kept in the root folder of the store. children() hides it there, and save() first writes it
// under the same name plus ".part", a suffix children() hides too.
constexpr const char* kSideFile = ".mtp-metadata";
// Bytes per read in copyFile(), and so also the step between two progress calls.
constexpr std::size_t kChunk = 64 * 1024;

// Keeps a side file record on one line with raw tabs only between fields: a name holding a tab is
// written as backslash and "t". The backslash itself is doubled, or unescape() could not tell a
// real one from an escape.
std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

// Reads left to right and consumes a backslash with its next character, so a doubled backslash
// followed by "t" gives one backslash and "t", not a tab. An unknown escape yields the character
// itself; a lone backslash at the end stays.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char n = s[++i];
            out += n == 't' ? '\t' : n == 'n' ? '\n' : n;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Empty fields are kept, and even an empty line gives one field. load() tells records apart by
// field count, so a "meta" line with an empty value must still give five. Split before unescaping,
// since unescape() brings raw tabs back.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', pos);
        out.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
        if (tab == std::string::npos) break;
        pos = tab + 1;
    }
    return out;
}

// The text form must stay in step with parseValue(), which reads it back by the same type. Text is
// escaped here, so save() writes the result as it is.
std::string textValue(const MetaItem& m) {
    char buffer[64];
    switch (m.type) {
        case WMDM_TYPE_DWORD:
        case WMDM_TYPE_BOOL:
            return std::to_string(valueOf<std::uint32_t>(m.value));
        case WMDM_TYPE_WORD:
            return std::to_string(valueOf<std::uint16_t>(m.value));
        case WMDM_TYPE_QWORD:
            return std::to_string(valueOf<std::uint64_t>(m.value));
        case WMDM_TYPE_STRING:
            return escape(talmo::toUtf8(textOfBytes(m.value)));
        case WMDM_TYPE_DATE: {
            const auto d = valueOf<WMDMDATETIME>(m.value);
            std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", d.wYear, d.wMonth,
                          d.wDay, d.wHour, d.wMinute, d.wSecond);
            return buffer;
        }
        // Any other type becomes two hex digits per byte: the bytes 10 and 255 give "0aff". The
        // fixed width is what lets parseValue() cut the text into pairs.
        default: {
            std::string out;
            for (BYTE b : m.value) {
                std::snprintf(buffer, sizeof buffer, "%02x", b);
                out += buffer;
            }
            return out;
        }
    }
}

// The std::sto* calls throw on text without a number or out of range; the catch turns that into
// false, and load() then drops the line. On false, the hex branch may have left some bytes in
// `out`, so the value must not be used.
bool parseValue(WMDM_TAG_DATATYPE type, const std::string& text, std::vector<BYTE>& out) {
    try {
        switch (type) {
            case WMDM_TYPE_DWORD:
            case WMDM_TYPE_BOOL:
                out = bytesOf(static_cast<std::uint32_t>(std::stoul(text)));
                return true;
            case WMDM_TYPE_WORD:
                out = bytesOf(static_cast<std::uint16_t>(std::stoul(text)));
                return true;
            case WMDM_TYPE_QWORD:
                out = bytesOf(static_cast<std::uint64_t>(std::stoull(text)));
                return true;
            case WMDM_TYPE_STRING:
                out = textBytes(talmo::toUtf16(unescape(text)));
                return true;
            case WMDM_TYPE_DATE: {
                // All six parts must be read; a date without a time is refused rather than filled
                // up with zeros.
                unsigned v[6] = {};
                if (std::sscanf(text.c_str(), "%u-%u-%u %u:%u:%u", &v[0], &v[1], &v[2], &v[3],
                                &v[4], &v[5]) != 6)
                    return false;
                WMDMDATETIME d{static_cast<WORD>(v[0]), static_cast<WORD>(v[1]),
                               static_cast<WORD>(v[2]), static_cast<WORD>(v[3]),
                               static_cast<WORD>(v[4]), static_cast<WORD>(v[5])};
                out = bytesOf(d);
                return true;
            }
            default:
                out.clear();
                // Takes whole pairs only, so "0af" gives the single byte 10 and an empty text
                // gives an empty value.
                for (std::size_t i = 0; i + 1 < text.size(); i += 2)
                    out.push_back(static_cast<BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
                return true;
        }
    } catch (const std::exception&) {
        return false;
    }
}

// "Music/A/b.mp3" gives "Music/A"; a name without a slash gives the empty path, which stands for
// the root.
std::string parentOf(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// Under the root there is no leading slash. The result is a key of the maps, so it must be spelled
// exactly as children() spells it.
std::string joinRel(const std::string& folder, std::u16string_view name) {
    const std::string n = talmo::toUtf8(name);
    return folder.empty() ? n : folder + "/" + n;
}

// True for `top` itself and what lies below it. The test for the slash keeps "Music2/a" out of
// "Music". An empty `top` matches only the empty path, not the whole store.
bool inside(const std::string& rel, const std::string& top) {
    return rel == top || (rel.size() > top.size() && rel.compare(0, top.size(), top) == 0 &&
                          rel[top.size()] == '/');
}

// A computer path (Windows form, or a Linux path as the tests give) to a Linux one.
std::optional<std::string> computerPath(const std::u16string& path) {
    // A leading slash marks a Linux path, which only changes its encoding. Other forms go through
    // toNative(), which may give no value; sendFile() and receive() answer that with E_FAIL.
    if (!path.empty() && path[0] == u'/') return talmo::toUtf8(path);
    return talmo::fs::toNative(path);
}

// Each object is known inside by its path relative to root_, with the empty path for the root, and
// outside by a number. Calls turn the number into a path with pathOf(), act on the real file, then
// bring the maps in line and write them with save(). The disk can change behind the store, so a
// known id does not prove that the file is there. Even reading calls can add ids, and no lock is
// taken, so calls must not overlap.
class SimulatedStore final : public MtpStore {
  public:
    SimulatedStore(std::string folder, std::u16string name)
        : root_(std::move(folder)), name_(std::move(name)) {
        // Runs in the body, when the maps and next_ are already initialised.
        load();
    }

    // Everything but the id is read from the disk at each call, so an object deleted from outside
    // gives WMDM_E_INTERFACEDEAD though its id is still in the maps. The root is its own parent.
    // Asking for the parent may hand out a new id through idOf().
    HRESULT info(ObjectId id, ObjectInfo& out) override {
        std::string rel;
        if (!pathOf(id, rel)) return WMDM_E_INTERFACEDEAD;
        std::error_code ec;
        const fsys::path p = native(rel);
        const auto status = fsys::status(p, ec);
        if (ec || !fsys::exists(status)) return WMDM_E_INTERFACEDEAD;
        out.id = id;
        out.parent = id == kRootObject ? kRootObject : idOf(parentOf(rel));
        out.name = id == kRootObject ? u"Internal Storage"
                                     : talmo::toUtf16(fsys::path(rel).filename().string());
        out.folder = fsys::is_directory(status);
        out.size = out.folder ? 0 : fsys::file_size(p, ec);
        return S_OK;
    }
    HRESULT children(ObjectId folder, std::vector<ObjectInfo>& out) override {
        out.clear();
        std::string rel;
        if (!pathOf(folder, rel)) return WMDM_E_INTERFACEDEAD;
        std::error_code ec;
        std::vector<std::string> names;
        // An error in opening or in stepping ends the loop with `ec` set, and the whole listing is
        // then refused instead of returned in part.
        for (fsys::directory_iterator it(native(rel), ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string n = it->path().filename().string();
            // The side file is hidden only in the root, where it lives. Names ending in ".part"
            // are hidden in every folder, as sendFile() may be filling them.
            if ((rel.empty() && n == kSideFile) || n.ends_with(".part")) continue;
            names.push_back(n);
        }
        if (ec) return WMDM_E_INTERFACEDEAD;
        // Directory order is unspecified; sorting first makes both the listing and the numbers
        // given to new objects follow the names.
        std::sort(names.begin(), names.end());
        const std::size_t before = ids_.size();
        for (const std::string& n : names) {
            ObjectInfo i;
            // An entry that vanished since the directory was read is left out, without failing the
            // call.
            if (SUCCEEDED(info(idOf(rel.empty() ? n : rel + "/" + n), i))) out.push_back(i);
        }
        // Nothing in the loop removes ids, so a changed count means new ones were given. They must
        // reach the side file to hold after a restart; a repeated listing writes nothing.
        if (ids_.size() != before) save();
        return S_OK;
    }
    // The unique id is not stored but built from each number and compared. Only objects that
    // already have a number can be found, so one not yet listed is unknown here, and so is the
    // root, which has no entry in ids_.
    HRESULT findByUniqueId(std::u16string_view uid, ObjectId& out) override {
        for (const auto& [rel, id] : ids_) {
            if (uniqueId(id) == uid) {
                std::error_code ec;
                if (!fsys::exists(native(rel), ec)) break;
                out = id;
                return S_OK;
            }
        }
        return WMDM_E_NOTSUPPORTED;
    }
    HRESULT metadata(ObjectId id, MetaList& out) override {
        std::string rel;
        if (!pathOf(id, rel)) return WMDM_E_INTERFACEDEAD;
        ObjectInfo i;
        if (FAILED(info(id, i))) return WMDM_E_INTERFACEDEAD;
        // A copy, so the two items added below are not stored. A stored format code wins over the
        // one worked out from the name.
        out = meta_[rel];
        if (std::none_of(out.begin(), out.end(),
                         [](const MetaItem& m) { return m.name == g_wszWMDMFormatCode; }))
            out.push_back({g_wszWMDMFormatCode, WMDM_TYPE_DWORD,
                           bytesOf(static_cast<DWORD>(formatFromName(i.name, i.folder)))});
        out.push_back({g_wszWMDMPersistentUniqueID, WMDM_TYPE_STRING, textBytes(uniqueId(id))});
        return S_OK;
    }
    // Merges by name: items not mentioned keep their values, and if a name comes twice in `items`
    // the last one wins.
    HRESULT setMetadata(ObjectId id, const MetaList& items) override {
        std::string rel;
        if (!pathOf(id, rel) || !exists(rel)) return WMDM_E_INTERFACEDEAD;
        MetaList& list = meta_[rel];
        for (const MetaItem& item : items) {
            // metadata() derives this item from the object id; a stored copy would appear there a
            // second time.
            if (item.name == g_wszWMDMPersistentUniqueID) continue;
            auto it = std::find_if(list.begin(), list.end(),
                                   [&](const MetaItem& m) { return m.name == item.name; });
            if (it != list.end())
                *it = item;
            else
                list.push_back(item);
        }
        return save();
    }
    HRESULT references(ObjectId id, std::vector<ObjectId>& out) override {
        out.clear();
        std::string rel;
        if (!pathOf(id, rel) || !exists(rel)) return WMDM_E_INTERFACEDEAD;
        // Targets missing on the disk are left out of the answer but stay in the stored list, so
        // they show again if the file returns.
        for (const std::string& r : refs_[rel])
            if (exists(r)) out.push_back(idOf(r));
        return S_OK;
    }
    HRESULT setReferences(ObjectId id, const std::vector<ObjectId>& refs) override {
        std::string rel;
        if (!pathOf(id, rel) || !exists(rel)) return WMDM_E_INTERFACEDEAD;
        // Collected aside first: one bad id returns E_INVALIDARG with the old list untouched. An
        // empty `refs` clears the list.
        std::vector<std::string> paths;
        for (ObjectId r : refs) {
            std::string p;
            if (!pathOf(r, p) || !exists(p)) return E_INVALIDARG;
            paths.push_back(p);
        }
        refs_[rel] = std::move(paths);
        return save();
    }
    HRESULT createFolder(ObjectId parent, std::u16string_view name, ObjectId& out) override {
        std::string rel;
        if (!validObjectName(name)) return E_INVALIDARG;
        if (!pathOf(parent, rel) || !isFolder(rel)) return WMDM_E_INTERFACEDEAD;
        const std::string child = joinRel(rel, name);
        std::error_code ec;
        if (fsys::exists(native(child), ec)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
        // create_directory() can return false without an error when the folder already exists, so
        // both results are tested.
        if (!fsys::create_directory(native(child), ec) || ec) return E_FAIL;
        out = idOf(child);
        return save();
    }
    HRESULT createAbstract(ObjectId parent, std::u16string_view name, ObjectId& out) override {
        std::string rel;
        if (!validObjectName(name)) return E_INVALIDARG;
        if (!pathOf(parent, rel) || !isFolder(rel)) return WMDM_E_INTERFACEDEAD;
        const std::string child = joinRel(rel, name);
        std::error_code ec;
        // Unlike createFolder(), a taken name is replaced. The old object loses its number,
        // metadata and references, so idOf() below gives a new number. If the name belonged to a
        // folder, all its content goes too.
        if (fsys::exists(native(child), ec)) forget(child, true);
        std::ofstream file(native(child), std::ios::binary | std::ios::trunc);
        if (!file) return E_FAIL;
        out = idOf(child);
        return save();
    }
    HRESULT sendFile(ObjectId parent, std::u16string_view name, const std::u16string& source,
                     const ProgressFn& progress, ObjectId& out) override {
        std::string rel;
        if (!validObjectName(name)) return E_INVALIDARG;
        if (!pathOf(parent, rel) || !isFolder(rel)) return WMDM_E_INTERFACEDEAD;
        const auto from = computerPath(source);
        if (!from) return E_FAIL;
        const std::string child = joinRel(rel, name);
        std::error_code ec;
        // Refused before any copying, because forget() below would delete the folder with all it
        // holds.
        if (fsys::is_directory(native(child), ec)) return E_ACCESSDENIED;
        // The copy grows beside its final place, so the rename stays within one folder. Until the
        // copy is complete the old object is untouched, and a failed or cancelled transfer costs
        // only the ".part" file.
        const fsys::path part = native(child).string() + ".part";
        HRESULT hr = copyFile(*from, part, progress);
        if (SUCCEEDED(hr)) {
            // A replaced object is a new object: its metadata and id go with the old one.
            if (fsys::exists(native(child), ec)) forget(child, true);
            fsys::rename(part, native(child), ec);
            if (ec) hr = WMDM_E_PROCESSFAILED;
        }
        if (FAILED(hr)) {
            fsys::remove(part, ec);
            return hr;
        }
        out = idOf(child);
        save();
        return S_OK;
    }
    HRESULT receive(ObjectId id, const std::u16string& target,
                    const ProgressFn& progress) override {
        std::string rel;
        if (!pathOf(id, rel) || !exists(rel)) return WMDM_E_INTERFACEDEAD;
        const auto to = computerPath(target);
        if (!to) return E_FAIL;
        std::error_code ec;
        // A folder is copied by the library in one call, without progress; a file already present
        // in the target makes it fail. A single file goes through copyFile(), which overwrites the
        // target.
        if (isFolder(rel)) {
            fsys::copy(native(rel), *to, fsys::copy_options::recursive, ec);
            return ec ? E_FAIL : S_OK;
        }
        return copyFile(native(rel), *to, progress);
    }
    HRESULT remove(ObjectId id) override {
        std::string rel;
        // The root must be refused here: pathOf() would accept it and give the empty path, which
        // native() turns into the store's own folder, and forget() would delete that.
        if (id == kRootObject) return E_INVALIDARG;
        if (!pathOf(id, rel) || !exists(rel)) return WMDM_E_INTERFACEDEAD;
        forget(rel, true);
        return save();
    }
    HRESULT rename(ObjectId id, std::u16string_view name) override {
        std::string rel;
        if (!validObjectName(name) || id == kRootObject) return E_INVALIDARG;
        if (!pathOf(id, rel) || !exists(rel)) return WMDM_E_INTERFACEDEAD;
        const std::string to = joinRel(parentOf(rel), name);
        std::error_code ec;
        // Also the answer when the new name equals the present one.
        if (fsys::exists(native(to), ec)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
        fsys::rename(native(rel), native(to), ec);
        if (ec) return E_FAIL;
        // Only after the disk rename has worked, so a failure leaves maps and files in agreement.
        // The object keeps its number, and with it its unique id.
        moveKeys(rel, to);
        return save();
    }
    HRESULT space(std::uint64_t& total, std::uint64_t& free) override {
        std::error_code ec;
        const auto s = fsys::space(root_, ec);
        if (ec) return WMDM_E_INTERFACEDEAD;
        // `available` counts what an ordinary process may use, which can be less than the free
        // space of the file system.
        total = s.capacity;
        free = s.available;
        return S_OK;
    }
    std::u16string property(std::u16string_view name) override {
        if (name == g_wszWMDMDeviceFriendlyName) return name_;
        if (name == g_wszWMDMDeviceModelName) return u"Simulated MTP player";
        if (name == g_wszWMDMDeviceFirmwareVersion) return u"1.0";
        if (name == g_wszWMDMDeviceVendorExtension) return u"microsoft.com: 1.0;";
        return {};
    }
    std::vector<DWORD> formats() override {
        return {WMDM_FORMATCODE_ASSOCIATION, WMDM_FORMATCODE_WAVE, WMDM_FORMATCODE_MP3,
                WMDM_FORMATCODE_WMA, WMDM_FORMATCODE_ABSTRACTAUDIOVIDEOPLAYLIST};
    }

  private:
    // The empty path is handled apart because appending an empty part to a path would add a
    // trailing separator.
    fsys::path native(const std::string& rel) const {
        return rel.empty() ? fsys::path(root_) : fsys::path(root_) / rel;
    }
    bool exists(const std::string& rel) const {
        std::error_code ec;
        return fsys::exists(native(rel), ec);
    }
    bool isFolder(const std::string& rel) const {
        std::error_code ec;
        return fsys::is_directory(native(rel), ec);
    }
    // The number fills the first eight hex digits: 26 gives
    // {0000001A-0000-4D54-5053-494D00000000}. That is 38 characters, within the buffer. It stays
    // the same across runs because the number is kept in the side file.
    std::u16string uniqueId(ObjectId id) const {
        char buffer[48];
        std::snprintf(buffer, sizeof buffer, "{%08X-0000-4D54-5053-494D00000000}", id);
        return talmo::toUtf16(buffer);
    }
    // Looks only in the maps, not on the disk, hence the exists() or isFolder() test beside it in
    // many callers. The root has no entry and always succeeds.
    bool pathOf(ObjectId id, std::string& rel) const {
        if (id == kRootObject) {
            rel.clear();
            return true;
        }
        auto it = paths_.find(id);
        if (it == paths_.end()) return false;
        rel = it->second;
        return true;
    }
    // Gives an unseen path the next number and enters it in both maps. It neither checks the disk
    // nor saves, so a caller that wants the number to last must call save().
    ObjectId idOf(const std::string& rel) {
        if (rel.empty()) return kRootObject;
        auto it = ids_.find(rel);
        if (it != ids_.end()) return it->second;
        const ObjectId id = next_++;
        ids_[rel] = id;
        paths_[id] = rel;
        return id;
    }
    // Drops an object and what lies below it: the files (when `files`), ids, metadata and
    // references, and references to them.
    void forget(const std::string& top, bool files) {
        if (files) {
            std::error_code ec;
            fsys::remove_all(native(top), ec);
        }
        // paths_ goes first, while the iterator still holds the number; erase() then returns the
        // next valid position.
        for (auto it = ids_.begin(); it != ids_.end();) {
            if (inside(it->first, top)) {
                paths_.erase(it->second);
                it = ids_.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(meta_, [&](const auto& e) { return inside(e.first, top); });
        std::erase_if(refs_, [&](const auto& e) { return inside(e.first, top); });
        // Lists of objects that remain lose their entries for the dropped ones, or a later file
        // with the same path would be taken for the old target.
        for (auto& [_, list] : refs_)
            std::erase_if(list, [&](const std::string& r) { return inside(r, top); });
    }
    // Map keys cannot be changed in place, so the maps keyed by path are built anew. With
    // "Music/A" renamed to "Music/B", "Music/A/x.mp3" becomes "Music/B" plus "/x.mp3"; paths
    // outside stay as they are.
    void moveKeys(const std::string& from, const std::string& to) {
        auto moved = [&](const std::string& rel) {
            return inside(rel, from) ? to + rel.substr(from.size()) : rel;
        };
        std::map<std::string, ObjectId> ids;
        for (const auto& [rel, id] : ids_) {
            ids[moved(rel)] = id;
            // paths_ is keyed by number, which a rename keeps, so its values are changed in place.
            paths_[id] = moved(rel);
        }
        ids_ = std::move(ids);
        std::map<std::string, MetaList> meta;
        for (auto& [rel, list] : meta_)
            meta[moved(rel)] = std::move(list);
        meta_ = std::move(meta);
        std::map<std::string, std::vector<std::string>> refs;
        for (auto& [rel, list] : refs_) {
            for (std::string& r : list)
                r = moved(r);
            refs[moved(rel)] = std::move(list);
        }
        refs_ = std::move(refs);
    }

    static HRESULT copyFile(const fsys::path& from, const fsys::path& to,
                            const ProgressFn& progress) {
        std::ifstream in(from, std::ios::binary);
        if (!in) return E_FAIL;
        std::error_code ec;
        const std::uint64_t total = fsys::file_size(from, ec);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        if (!out) return WMDM_E_PROCESSFAILED;
        std::vector<char> buffer(kChunk);
        std::uint64_t done = 0;
        // The first call comes before any data is read, so the receiver learns the total and can
        // stop the copy at once.
        HRESULT hr = progress ? progress(0, total) : S_OK;
        while (SUCCEEDED(hr) && hr != WMDM_E_USER_CANCELLED) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            // A short last read sets the stream's fail state but still delivers bytes, so the
            // count decides. A file of 150000 bytes gives 65536, 65536, 18928 and then 0; an empty
            // one gives 0 at once and succeeds.
            const std::streamsize got = in.gcount();
            if (got <= 0) break;
            if (!out.write(buffer.data(), got)) return WMDM_E_PROCESSFAILED;
            done += static_cast<std::uint64_t>(got);
            if (progress) hr = progress(done, total);
        }
        if (FAILED(hr)) return hr;
        // Buffered data may fail only when it is written out, for instance on a full disk;
        // flushing before the test brings that into the result.
        out.flush();
        return out ? S_OK : WMDM_E_PROCESSFAILED;
    }

    // A missing side file gives no lines and so an empty store. Lines with an unknown tag, a wrong
    // field count or an unreadable value are skipped, and the next save() leaves them out for
    // good. The kinds of record do not depend on each other's order.
    void load() {
        std::ifstream in(native(kSideFile));
        std::string line;
        while (std::getline(in, line)) {
            const auto f = splitTabs(line);
            if (f.size() == 3 && f[0] == "id") {
                const std::string rel = unescape(f[2]);
                ObjectId id = 0;
                try {
                    id = static_cast<ObjectId>(std::stoul(f[1]));
                } catch (const std::exception&) {
                    continue;
                }
                // Keeps ids_ and paths_ exact mirrors: of two lines with the same number or path,
                // the first wins. The root is implied and takes no record.
                if (id == kRootObject || rel.empty() || paths_.count(id) || ids_.count(rel))
                    continue;
                ids_[rel] = id;
                paths_[id] = rel;
                // Keeps new numbers above all loaded ones: with 2 and 7 in the file, the next
                // object gets 8.
                next_ = std::max(next_, id + 1);
            } else if (f.size() == 5 && f[0] == "meta") {
                MetaItem item;
                item.name = talmo::toUtf16(unescape(f[2]));
                try {
                    item.type = static_cast<WMDM_TAG_DATATYPE>(std::stoi(f[3]));
                } catch (const std::exception&) {
                    continue;
                }
                if (!parseValue(item.type, f[4], item.value)) continue;
                meta_[unescape(f[1])].push_back(std::move(item));
            } else if (f.size() >= 2 && f[0] == "refs") {
                auto& list = refs_[unescape(f[1])];
                for (std::size_t i = 2; i < f.size(); ++i)
                    list.push_back(unescape(f[i]));
            }
        }
    }
    // Writes the whole state each time, to a second file that then replaces the old one. A write
    // that fails midway leaves the previous side file as it was. The maps are not rolled back on
    // failure.
    HRESULT save() {
        std::ostringstream out;
        for (const auto& [rel, id] : ids_)
            out << "id\t" << id << '\t' << escape(rel) << '\n';
        for (const auto& [rel, list] : meta_)
            for (const MetaItem& m : list)
                out << "meta\t" << escape(rel) << '\t' << escape(talmo::toUtf8(m.name)) << '\t'
                    << static_cast<int>(m.type) << '\t' << textValue(m) << '\n';
        for (const auto& [rel, list] : refs_) {
            out << "refs\t" << escape(rel);
            for (const std::string& r : list)
                out << '\t' << escape(r);
            out << '\n';
        }
        const fsys::path side = native(kSideFile), part = side.string() + ".part";
        {
            // The inner block closes the stream before the rename, and the flush is tested first
            // so that an incomplete file never takes the old one's place.
            std::ofstream file(part, std::ios::binary | std::ios::trunc);
            file << out.str();
            if (!file.flush()) return WMDM_E_PROCESSFAILED;
        }
        std::error_code ec;
        fsys::rename(part, side, ec);
        return ec ? WMDM_E_PROCESSFAILED : S_OK;
    }

    const std::string root_;
    const std::u16string name_;
    // Path to number, the mirror of paths_: a change to one needs the same change in the other.
    // The root is in neither.
    std::map<std::string, ObjectId> ids_;
    std::map<ObjectId, std::string> paths_;
    // Only grows while the store is open, so the number of a removed object is not given to
    // another in that time.
    ObjectId next_ = 1;
    std::map<std::string, MetaList> meta_;
    // Ordered lists of target paths, not numbers, so forget() and moveKeys() must also correct the
    // values, not just the keys.
    std::map<std::string, std::vector<std::string>> refs_;
};

}  // namespace

// Returns null when the folder is missing, is not a directory or cannot be examined. The store
// does not create its root.
std::unique_ptr<MtpStore> openSimulatedStore(const std::string& folder, std::u16string name) {
    std::error_code ec;
    if (!fsys::is_directory(folder, ec)) return nullptr;
    return std::make_unique<SimulatedStore>(folder, std::move(name));
}

}  // namespace talmo::mediadev::detail
