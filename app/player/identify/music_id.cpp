// Song and album recognition: the identification manager, the file list and file objects of an
// album query, the album groups it answers and the WMA tag object.
#include <atomic>
#include <thread>
#include <utility>

#include "album_grouping.h"
#include "common/wma_attributes.h"
#include "id3_text.h"
#include "identify_objects.h"
#include "print_builder.h"
#include "win/audio.h"
#include "win/thread.h"
#include "win/utf.h"
#include "win/window.h"
#include "win/wmsdk.h"

namespace talmo::identify {

namespace {

using com::Bstr;
using com::ComPtr;

// The version macro must expand to a string literal, since the three parts are joined by literal
// concatenation. Initialize passes the result to SongSettings::fromRegistry, and from there it
// becomes part of the service's settings.
constexpr const char* kUserAgent = "TalmoHub/" TALMO_VERSION_TEXT " ( identification )";
// The manager's hidden window and the message that carries an event to it.
constexpr const char16_t* kWindowName = u"TalmoMusicIDManagerWnd";
// A private message whose lParam is the address of an EventCall on the worker's stack. It has to
// be sent, not posted: SendMessageW blocks the worker until the handler returns, and that wait is
// what keeps the pointer valid.
constexpr UINT kEventMessage = WM_USER + 0x4D1;

// In the registrar script language, NoRemove keeps the shared CLSID key when the module is
// unregistered, while ForceRemove clears this class's own key before writing it anew. The GUID is
// repeated as text here and must stay equal to CLSID_MusicIDFile, or a client would look up a
// class the module does not serve. The "Free" model puts objects in the multithreaded apartment,
// where calls can arrive on several threads at once; hence the locks in the methods.
constexpr std::u16string_view kFileScript =
    uR"(HKCR
{
    CDIdentify.MusicIDFile.1 = s 'Music ID File'
    {
        CLSID = s '{5C1E0A82-7B2D-4F0C-9E57-2D4A8B3C6E10}'
    }
    CDIdentify.MusicIDFile = s 'Music ID File'
    {
        CLSID = s '{5C1E0A82-7B2D-4F0C-9E57-2D4A8B3C6E10}'
        CurVer = s 'CDIdentify.MusicIDFile.1'
    }
    NoRemove CLSID
    {
        ForceRemove {5C1E0A82-7B2D-4F0C-9E57-2D4A8B3C6E10} = s 'Music ID File'
        {
            ProgID = s 'CDIdentify.MusicIDFile.1'
            VersionIndependentProgID = s 'CDIdentify.MusicIDFile'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Free'
            }
        }
    }
})";

// Same layout as the file object's script. The versioned and the plain ProgID both lead to one
// CLSID, and CurVer names the versioned one, so a new version would have to change CurVer, ProgID
// and the progId constant of the class together.
constexpr std::u16string_view kFileListScript =
    uR"(HKCR
{
    CDIdentify.MusicIDFileList.1 = s 'Music ID File List'
    {
        CLSID = s '{5C1E0A81-7B2D-4F0C-9E57-2D4A8B3C6E10}'
    }
    CDIdentify.MusicIDFileList = s 'Music ID File List'
    {
        CLSID = s '{5C1E0A81-7B2D-4F0C-9E57-2D4A8B3C6E10}'
        CurVer = s 'CDIdentify.MusicIDFileList.1'
    }
    NoRemove CLSID
    {
        ForceRemove {5C1E0A81-7B2D-4F0C-9E57-2D4A8B3C6E10} = s 'Music ID File List'
        {
            ProgID = s 'CDIdentify.MusicIDFileList.1'
            VersionIndependentProgID = s 'CDIdentify.MusicIDFileList'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Free'
            }
        }
    }
})";

// The GUID text must match CLSID_WmaTagObject, and the versioned name must match CWmaTag::progId.
constexpr std::u16string_view kWmaTagScript =
    uR"(HKCR
{
    CDIdentify.WmaTag.1 = s 'WMA Tag Object'
    {
        CLSID = s '{5C1E0A83-7B2D-4F0C-9E57-2D4A8B3C6E10}'
    }
    CDIdentify.WmaTag = s 'WMA Tag Object'
    {
        CLSID = s '{5C1E0A83-7B2D-4F0C-9E57-2D4A8B3C6E10}'
        CurVer = s 'CDIdentify.WmaTag.1'
    }
    NoRemove CLSID
    {
        ForceRemove {5C1E0A83-7B2D-4F0C-9E57-2D4A8B3C6E10} = s 'WMA Tag Object'
        {
            ProgID = s 'CDIdentify.WmaTag.1'
            VersionIndependentProgID = s 'CDIdentify.WmaTag'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Free'
            }
        }
    }
})";

// The GUID text must match CLSID_MusicIDManager. Being "Free" threaded does not free the manager
// from thread ties: album events are tied to the thread that calls QueryAlbums, through a window
// made there.
constexpr std::u16string_view kManagerScript =
    uR"(HKCR
{
    CDIdentify.MusicIDManager.1 = s 'Music ID Manager'
    {
        CLSID = s '{5C1E0A80-7B2D-4F0C-9E57-2D4A8B3C6E10}'
    }
    CDIdentify.MusicIDManager = s 'Music ID Manager'
    {
        CLSID = s '{5C1E0A80-7B2D-4F0C-9E57-2D4A8B3C6E10}'
        CurVer = s 'CDIdentify.MusicIDManager.1'
    }
    NoRemove CLSID
    {
        ForceRemove {5C1E0A80-7B2D-4F0C-9E57-2D4A8B3C6E10} = s 'Music ID Manager'
        {
            ProgID = s 'CDIdentify.MusicIDManager.1'
            VersionIndependentProgID = s 'CDIdentify.MusicIDManager'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Free'
            }
        }
    }
})";

// ---- file list and file objects ---------------------------------------------------------------

class CMusicIDFile : public com::ObjectRoot<CMusicIDFile>,
                     public com::CoClass<CMusicIDFile, CLSID_MusicIDFile>,
                     public NoDispatch<ICDDBMusicIDFile> {
  public:
    using Interfaces = com::Interfaces<ICDDBMusicIDFile, com::As<IDispatch, ICDDBMusicIDFile>>;
    static constexpr const char16_t* progId = u"CDIdentify.MusicIDFile.1";
    static constexpr std::u16string_view registryScript = kFileScript;

    // The text is copied out under the lock, so a put_Path on another thread cannot change the
    // string halfway through the copy.
    HRESULT get_Path(BSTR* path) override {
        auto lock = lockObject();
        return putText(path, path_);
    }
    HRESULT put_Path(BSTR path) override {
        auto lock = lockObject();
        path_ = com::bstrText(path);
        return S_OK;
    }

  private:
    // Empty until put_Path is called; an album query takes an empty path as it is and does not
    // reject the file.
    std::u16string path_;
};

// An ordered list of file objects with indexes from 1, as Automation collections have them. It
// holds the objects and not their paths, so a path put after AddFile still counts, up to the
// moment QueryAlbums copies the paths. Nothing filters duplicates: a file added twice is looked up
// twice.
class CMusicIDFileList : public com::ObjectRoot<CMusicIDFileList>,
                         public com::CoClass<CMusicIDFileList, CLSID_MusicIDFileList>,
                         public NoDispatch<ICDDBMusicIDFileList> {
  public:
    using Interfaces =
        com::Interfaces<ICDDBMusicIDFileList, com::As<IDispatch, ICDDBMusicIDFileList>>;
    static constexpr const char16_t* progId = u"CDIdentify.MusicIDFileList.1";
    static constexpr std::u16string_view registryScript = kFileListScript;

    HRESULT AddFile(ICDDBMusicIDFile* file) override {
        if (!file) return E_POINTER;
        auto lock = lockObject();
        // The limit is tested before the insertion, so the list holds at most kMusicIDMostFiles
        // entries and a refused file leaves it unchanged. QueryAlbums stops reading at the same
        // number; raising one limit alone would drop files from a query without an error.
        if (files_.size() >= static_cast<std::size_t>(kMusicIDMostFiles))
            return HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW);
        files_.emplace_back(file);
        return S_OK;
    }
    HRESULT get_Count(LONG* count) override {
        if (!count) return E_POINTER;
        auto lock = lockObject();
        *count = static_cast<LONG>(files_.size());
        return S_OK;
    }
    HRESULT get_Item(LONG index, ICDDBMusicIDFile** file) override {
        if (!file) return E_POINTER;
        *file = nullptr;
        auto lock = lockObject();
        // Index 1 is the first file: with three files 1 to 3 are accepted, and 0, 4 and negative
        // values are refused. The sign is tested first, because a negative LONG cast to size_t
        // would become a huge number. The out pointer is already null by then, so a failing call
        // leaves no stale pointer behind.
        if (index < 1 || static_cast<std::size_t>(index) > files_.size()) return E_INVALIDARG;
        return files_[static_cast<std::size_t>(index - 1)].copyTo(file);
    }

  private:
    std::vector<ComPtr<ICDDBMusicIDFile>> files_;
};

// ---- album groups -----------------------------------------------------------------------------

struct GroupFile {
    std::u16string path;
    // The file's track number on the group's album, as the grouping worked it out; it is not the
    // position of the file in the group.
    LONG track;
};

// One album found by a query, with the files that belong to it. The members are const and set once
// by the constructor on the worker thread, which is why the getters take no lock even though the
// window's thread reads them. A setter added here would need locking in every getter.
class CAlbumGroup : public com::ObjectRoot<CAlbumGroup>, public NoDispatch<ICDDBMusicIDAlbumGroup> {
  public:
    using Interfaces =
        com::Interfaces<ICDDBMusicIDAlbumGroup, com::As<IDispatch, ICDDBMusicIDAlbumGroup>>;
    CAlbumGroup(LONG status, std::vector<GroupFile> files, Record album)
        : status_(status), files_(std::move(files)), album_(std::move(album)) {}
    HRESULT get_Status(LONG* status) override {
        if (!status) return E_POINTER;
        *status = status_;
        return S_OK;
    }
    HRESULT get_FileCount(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(files_.size());
        return S_OK;
    }
    HRESULT GetFile(LONG index, BSTR* path, LONG* track) override {
        if (!path || !track) return E_POINTER;
        *path = nullptr;
        *track = 0;
        // Both outputs are cleared before this test, so a caller that ignores the result sees a
        // null path and track 0. Indexes run from 1 to get_FileCount.
        if (index < 1 || static_cast<std::size_t>(index) > files_.size()) return E_INVALIDARG;
        const GroupFile& f = files_[static_cast<std::size_t>(index - 1)];
        *track = f.track;
        return putText(path, f.path);
    }
    // Each call makes a new disc object over the same shared record, so two calls give different
    // pointers with equal contents. The record outlives the group for as long as a disc made from
    // it is held.
    HRESULT get_Album(IIdentifyDisc** album) override { return newDisc(album_, album); }

  private:
    const LONG status_;
    const std::vector<GroupFile> files_;
    const Record album_;
};

// The answer of an album query, fixed at construction and therefore read without a lock.
// QueryAlbums hands out an empty one at once, and the worker hands out the filled one with its
// last event; the first is not filled in later.
class CAlbumGroups : public com::ObjectRoot<CAlbumGroups>,
                     public NoDispatch<ICDDBMusicIDAlbumGroups> {
  public:
    using Interfaces =
        com::Interfaces<ICDDBMusicIDAlbumGroups, com::As<IDispatch, ICDDBMusicIDAlbumGroups>>;
    explicit CAlbumGroups(std::vector<ComPtr<ICDDBMusicIDAlbumGroup>> groups)
        : groups_(std::move(groups)) {}
    HRESULT get_Count(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(groups_.size());
        return S_OK;
    }
    HRESULT get_Item(LONG index, ICDDBMusicIDAlbumGroup** group) override {
        if (!group) return E_POINTER;
        *group = nullptr;
        if (index < 1 || static_cast<std::size_t>(index) > groups_.size()) return E_INVALIDARG;
        return groups_[static_cast<std::size_t>(index - 1)].copyTo(group);
    }

  private:
    const std::vector<ComPtr<ICDDBMusicIDAlbumGroup>> groups_;
};

// ---- the WMA tag object -----------------------------------------------------------------------

class CWmaTag : public com::ObjectRoot<CWmaTag>,
                public com::CoClass<CWmaTag, CLSID_WmaTagObject>,
                public TagTexts,
                public com::SupportErrorInfoImpl<IMusicTagObject> {
  public:
    using Interfaces = com::Interfaces<IMusicTagObject, com::As<IDispatch, IMusicTagObject>,
                                       ITagHints, ISupportErrorInfo>;
    static constexpr const char16_t* progId = u"CDIdentify.WmaTag.1";
    static constexpr std::u16string_view registryScript = kWmaTagScript;

    // All eight texts are read into locals first and stored under the text lock only when reading
    // is over, so other threads see the old set or the new set, not a mixture. A failed Open
    // returns before that point and leaves the earlier texts, the put mask and opened_ as they
    // were. The mode argument has no effect.
    HRESULT Open(BSTR path, LONG) override {
        return com::comBoundary([&]() -> HRESULT {
            const std::u16string file(com::bstrText(path));
            ComPtr<IWMMetadataEditor> editor;
            ComPtr<IWMHeaderInfo> header;
            if (file.empty() || FAILED(WMCreateEditor(editor.put())) ||
                FAILED(editor->Open(file.c_str())))
                return fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                            u"The file cannot be opened as a WMA file.");
            if (FAILED(editor.queryInterface(header)) || !header) {
                editor->Close();
                return fail(E_FAIL, u"The file's header cannot be read.");
            }
            std::u16string texts[8];
            // The order is the contract with the assignments below: names[i] fills texts[i], and
            // texts[i] goes to the field of that position. Moving an entry here without moving its
            // assignment would put, say, the year into the genre.
            const char16_t* names[8] = {g_wszWMTitle,       g_wszWMAuthor,     g_wszWMAlbumTitle,
                                        g_wszWMGenre,       g_wszWMYear,       g_wszWMTrackNumber,
                                        g_wszWMDescription, kUniqueIdAttribute};
            for (int i = 0; i < 8; ++i)
                texts[i] = attribute(*header, names[i]);
            header.reset();
            editor->Close();
            auto lock = textLock();
            title_ = texts[0];
            artist_ = texts[1];
            album_ = texts[2];
            genre_ = texts[3];
            year_ = texts[4];
            track_ = texts[5];
            comment_ = texts[6];
            uniqueId_ = texts[7];
            // The texts now equal the file's, so nothing counts as changed. Without this, a field
            // put before Open would still be marked and Save would write the freshly read value
            // back.
            putFields_ = 0;
            opened_ = true;
            return S_OK;
        });
    }
    // The fields put since Open, through one editor and one flush: the file changes all at once
    // or not at all. An empty text removes its attribute (a content description field becomes
    // empty); the track number is a DWORD.
    HRESULT Save(BSTR path) override {
        // The text lock is held until the file is written, so the saved values belong together,
        // and setters on other threads wait that long. The put mask is not cleared afterwards: a
        // second Save writes the same fields again, which also lets one set of changes be saved to
        // several paths.
        return com::comBoundary([&]() -> HRESULT {
            const std::u16string file(com::bstrText(path));
            auto lock = textLock();
            // Without an Open the fields hold no file's texts, so saving is refused even when
            // fields were put. The path may differ from the one opened; only the fields put since
            // Open reach that other file.
            if (!opened_) return fail(E_UNEXPECTED, u"No file is open.");
            if (file.empty()) return fail(E_INVALIDARG, u"No file was named.");
            struct Item {
                unsigned field;
                const char16_t* name;
                int type;
                std::u16string value;
            };
            // The number is normalised through an integer and back to text. Text giving zero or
            // less becomes empty, and the loop below then removes the track attribute instead of
            // writing a 0, in step with attribute(), which reads 0 as no value.
            const std::u16string track = tags::detail::wtol(track_) > 0
                                             ? toUtf16(std::to_string(tags::detail::wtol(track_)))
                                             : std::u16string();
            const Item items[] = {
                {kTitle, g_wszWMTitle, WMT_TYPE_STRING, title_},
                {kArtist, g_wszWMAuthor, WMT_TYPE_STRING, artist_},
                {kAlbum, g_wszWMAlbumTitle, WMT_TYPE_STRING, album_},
                {kGenre, g_wszWMGenre, WMT_TYPE_STRING, genre_},
                {kYear, g_wszWMYear, WMT_TYPE_STRING, year_},
                {kTrack, g_wszWMTrackNumber, WMT_TYPE_DWORD, track},
                {kComment, g_wszWMDescription, WMT_TYPE_STRING, comment_},
                {kUniqueId, kUniqueIdAttribute, WMT_TYPE_STRING, uniqueId_},
            };
            ComPtr<IWMMetadataEditor> editor;
            ComPtr<IWMHeaderInfo> header;
            ComPtr<IWMHeaderInfo3> header3;
            HRESULT hr =
                common::OpenMetadataEditor(file.c_str(), editor.put(), header.put(), header3.put());
            if (FAILED(hr)) {
                // Opening has several steps and can fail after the editor was made, so the editor
                // is closed when there is one.
                if (editor) editor->Close();
                return fail(hr, u"The file cannot be opened as a WMA file.");
            }
            for (const Item& item : items) {
                // Fields nobody put are skipped, which leaves their attributes in the file
                // untouched, types and further values included. After RemoveTags every bit is set
                // and every text is empty, so each of the eight names goes through deleteAll.
                if (!(putFields_ & item.field)) continue;
                hr = item.value.empty() ? deleteAll(*header3, item.name)
                                        : setValue(*header, item.name, item.type, item.value);
                if (FAILED(hr)) {
                    // Close drops the changes made so far. If the fourth field fails, the three
                    // set before it do not reach the file either.
                    editor->Close();
                    return fail(hr, u"The tags could not be written.");
                }
            }
            // Up to here the edits exist only in the editor. Flush writes them and closes the file
            // itself, so no Close follows it.
            hr = editor->Flush();
            if (FAILED(hr)) return fail(hr, u"The tags could not be written.");
            return S_OK;
        });
    }

  private:
    static HRESULT fail(HRESULT hr, std::u16string_view text) {
        return error(text, IID_MusicTagObjectError, hr);
    }
    // Turns the text into the bytes of the given type and sets it on stream 0, which stands for
    // the file as a whole. SetAttribute takes the length as a WORD, so a value over 65535 bytes is
    // refused first; the cast would otherwise cut 65540 down to 4.
    static HRESULT setValue(IWMHeaderInfo& header, const char16_t* name, int type,
                            const std::u16string& value) {
        std::vector<BYTE> bytes;
        if (!common::WmaAttributeValue(type, value.c_str(), bytes) || bytes.size() > 0xFFFF)
            return E_INVALIDARG;
        return header.SetAttribute(0, name, static_cast<WMT_ATTR_DATATYPE>(type), bytes.data(),
                                   static_cast<WORD>(bytes.size()));
    }
    // Every value of the name on stream 0, from the last, so that the indexes stay valid.
    static HRESULT deleteAll(IWMHeaderInfo3& header, const char16_t* name) {
        WORD count = 0;
        // The first call passes no buffer and only asks for the number of values; the second fills
        // a vector of that size. A name with no values returns the successful result at once, so
        // removing an absent attribute is no error.
        HRESULT hr = header.GetAttributeIndices(0, name, nullptr, nullptr, &count);
        if (FAILED(hr) || count == 0) return hr;
        std::vector<WORD> indexes(count);
        hr = header.GetAttributeIndices(0, name, nullptr, indexes.data(), &count);
        // Deleting one attribute moves down those with higher indexes. For indexes 3, 7 and 9 the
        // order is 9, 7, 3; starting with 3 would turn the old 7 into 6, and the next deletion
        // would hit a stranger. The first failure ends the loop and is returned.
        for (std::size_t i = count; SUCCEEDED(hr) && i-- > 0;)
            hr = header.DeleteAttribute(0, indexes[i]);
        return hr;
    }
    // Set by the first successful Open and not reset later; Save depends on it.
    bool opened_ = false;
    // An attribute as text: strings as they are, numbers in decimal (0 as none), else empty.
    static std::u16string attribute(IWMHeaderInfo& header, const char16_t* name) {
        WORD stream = 0, length = 0;
        WMT_ATTR_DATATYPE type{};
        // Called without a buffer, GetAttributeByName reports just the type and length. A missing
        // attribute and an empty one both come back as empty text, so Open does not fail for a
        // file that lacks some of the eight.
        if (FAILED(header.GetAttributeByName(&stream, name, &type, nullptr, &length)) || !length)
            return {};
        std::vector<BYTE> v(length, 0);
        if (FAILED(header.GetAttributeByName(&stream, name, &type, v.data(), &length))) return {};
        // The second call may report a shorter length than the first. Taking the smaller of the
        // two drops the unused tail and keeps a larger figure from adding zero bytes.
        v.resize(std::min<std::size_t>(v.size(), length));
        if (type == WMT_TYPE_STRING) {
            std::u16string s;
            // Strings are UTF-16 with the low byte first: the bytes 41 00 give 0x0041, "A". The
            // test on i + 1 leaves out an odd last byte, a zero character ends the text early, and
            // kMaxReplyText bounds its length.
            for (std::size_t i = 0; i + 1 < v.size() && s.size() < kMaxReplyText; i += 2) {
                const char16_t c = static_cast<char16_t>(v[i] | v[i + 1] << 8);
                if (!c) break;
                s += c;
            }
            return s;
        }
        if (type == WMT_TYPE_DWORD || type == WMT_TYPE_QWORD || type == WMT_TYPE_WORD) {
            std::uint64_t n = 0;
            // Little-endian bytes are added up, lowest first, whatever the width: the WORD 2C 01
            // gives 0x2C + 0x01 * 256 = 300, so the text "300". Taking at most eight bytes keeps
            // the shift below the 64 bits of n.
            for (std::size_t i = 0; i < std::min<std::size_t>(v.size(), 8); ++i)
                n |= static_cast<std::uint64_t>(v[i]) << (8 * i);
            return n ? toUtf16(std::to_string(n)) : std::u16string();
        }
        // Binary, GUID and Boolean values have no text form here and read as empty.
        return {};
    }
};

// ---- the manager ------------------------------------------------------------------------------

// One event on its way from the worker to the manager's window: arguments in natural order.
struct EventCall {
    // The dispatch id that deliver passes on to the sinks.
    DISPID id;
    // Plain VARIANTs without ownership: copying or dropping them neither copies nor frees a string
    // or object. Whatever they point to must live until the event has been handled.
    std::vector<VARIANT> args;
};

VARIANT longArg(LONG v) {
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_I4;
    a.lVal = v;
    return a;
}

// The variant borrows the string, and nothing on the delivery path clears it, so the Bstr behind
// it must outlive the event. In runQuery that is bpath, which lives for the whole turn of the
// loop.
VARIANT textArg(BSTR text) {
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_BSTR;
    a.bstrVal = text;  // owned by the caller
    return a;
}

// Lets a sink write its answer straight into the worker's variable. That works across threads only
// because the worker stands still inside SendMessageW while the sink writes.
VARIANT refArg(LONG* v) {
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_BYREF | VT_I4;
    a.plVal = v;
    return a;
}

// An album query: what the worker reads and what it hands back to the window.
struct AlbumQuery {
    // Copied out of the file objects before the worker starts, so later changes to the list or to
    // a file's path do not affect a running query.
    std::vector<std::u16string> paths;
    // Not read by the worker; it is kept to be handed back with the result event, so the handler
    // can tell which list the answer is for.
    ComPtr<ICDDBMusicIDFileList> list;
    LONG options = 0;
    HWND window = nullptr;
    // The query's own share of the service: a Shutdown or a new Initialize in the meantime does
    // not pull it from under a look-up in progress.
    std::shared_ptr<SongService> service;
    // Set by Shutdown, and by the worker itself when a sink asks to stop or an event cannot be
    // delivered. It is only looked at between steps, so a look-up already under way is finished
    // first.
    std::atomic<bool> stop{false};
    std::atomic<bool> finishing{false};  // event 4 is on its way: the worker ends after it
    // The worker has nothing left to raise and is about to return, so joining it takes only a
    // moment and cannot wait on a window.
    std::atomic<bool> done{false};
};

// Events being delivered on this thread: a worker waiting on one of them cannot be joined here.
thread_local int tDelivering = 0;

// Connects a control with the look-up service. Initialize must come first. LookupFile answers on
// the calling thread and leaves its candidates with the control; QueryAlbums returns at once, and
// a worker reports through events. The worker does not call the sinks itself: it sends each event
// to a hidden window of the thread that called QueryAlbums, so that thread must pump messages. The
// object lock guards the members below, and calls that can take long, such as look-ups and joins
// of a busy worker, run outside it.
class CMusicIDManager : public com::ObjectRoot<CMusicIDManager>,
                        public com::CoClass<CMusicIDManager, CLSID_MusicIDManager>,
                        public NoDispatch<ICDDBMusicIDManager>,
                        public com::ConnectionPointContainerImpl,
                        public com::SupportErrorInfoImpl<ICDDBMusicIDManager> {
  public:
    using Interfaces = com::Interfaces<ICDDBMusicIDManager, com::As<IDispatch, ICDDBMusicIDManager>,
                                       IConnectionPointContainer, ISupportErrorInfo>;
    static constexpr const char16_t* progId = u"CDIdentify.MusicIDManager.1";
    static constexpr std::u16string_view registryScript = kManagerScript;

    // The last release ends the query as an explicit Shutdown does. Shutdown empties the members
    // as it goes, so running it twice does no harm.
    void FinalRelease() { Shutdown(); }

    HRESULT Initialize(IUnknown* control) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!control) return fail(E_POINTER, u"No control was given.");
            ComPtr<ISongControl> own;
            // Asking for the module's private interface is how a foreign control is told apart;
            // one without it cannot take the service or the candidates.
            if (FAILED(control->QueryInterface(IID_ISongControl, own.putVoid())) || !own)
                return fail(E_NOINTERFACE, u"The control is not this service's.");
            auto service = std::make_shared<SongService>(SongSettings::fromRegistry(kUserAgent));
            own->setSongService(service);
            auto lock = lockObject();
            // A control being replaced must let go of the old service. When the same control is
            // given again it already holds the new one from the call above, and a null here would
            // take that away.
            if (control_ && control_.get() != own.get()) control_->setSongService(nullptr);
            control_ = own;
            service_ = std::move(service);
            return S_OK;
        });
    }

    HRESULT CreateFingerprintBuilder(LONG, IFingerprintBuilder** builder) override {
        return createFingerprintBuilder(builder);
    }

    HRESULT LookupFile(IUnknown* fingerprint, BSTR path, IUnknown* tag, LONG mode, LONG,
                       LONG* status) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!status) return E_POINTER;
            *status = kSongNone;
            ComPtr<ISongControl> control;
            std::shared_ptr<SongService> service;
            {
                // Own references are taken under the lock and used after it is released. The
                // look-up can take long, and a Shutdown on another thread then neither waits for
                // it nor frees what it uses.
                auto lock = lockObject();
                control = control_;
                service = service_;
            }
            if (!control || !service) return fail(E_UNEXPECTED, u"The manager is not initialised.");
            if (mode != kLookupWaveForm && mode != kLookupText && mode != kLookupBoth)
                return fail(E_INVALIDARG, u"No such look-up mode.");
            std::string print;
            long seconds = 0;
            // Text mode needs no fingerprint and skips this block. The other two modes fail
            // without a readable one, before the service is asked anything. The path is optional
            // and only helps to settle the duration.
            if (mode != kLookupText) {
                if (!readPrint(fingerprint, print, seconds))
                    return fail(E_INVALIDARG, u"No fingerprint was given.");
                const std::u16string file(com::bstrText(path));
                seconds = service->durationFor(print, seconds, file.empty() ? nullptr : &file);
            }
            SongHints hints;
            const bool hinted = readHints(tag, hints);
            if (mode == kLookupText && !hinted)
                return fail(E_INVALIDARG, u"No tag object was given.");
            std::vector<SongCandidate> found;
            LONG answer = kSongNone;
            HRESULT hr = S_OK;
            // A tag object whose texts are all empty is a valid question with no answer: the call
            // succeeds with kSongNone and does not trouble the service.
            if (mode == kLookupText && hints.title.empty() && hints.artist.empty() &&
                hints.firstTerm.empty()) {
                answer = kSongNone;  // nothing to search for
            } else {
                // Asking for both without a tag object falls back to the wave form alone, whereas
                // text mode without one was refused above. So findSong gets null hints only in
                // wave-form mode.
                hr = findSong(*service, mode == kLookupBoth && !hinted ? kLookupWaveForm : mode,
                              print, seconds, hinted ? &hints : nullptr, found, answer);
            }
            // The control is told in every case that gets this far. After a failure it receives an
            // empty list, so the candidates of an earlier file cannot be taken for this one's.
            control->setSongMatches(SUCCEEDED(hr) ? found : std::vector<SongCandidate>{});
            if (FAILED(hr)) return fail(hr, u"The identification service did not answer.");
            *status = answer;
            return hr;  // S_FALSE: no wave-form key is set
        });
    }

    HRESULT QueryAlbums(ICDDBMusicIDFileList* files, LONG options, LONG,
                        IUnknown** result) override {
        return com::comBoundary([&]() -> HRESULT {
            if (result) *result = nullptr;
            if (!files) return fail(E_POINTER, u"No file list was given.");
            if (options != kAlbumQueryWaveForm && options != kAlbumQueryText)
                return fail(E_INVALIDARG, u"No such album query.");
            auto query = std::make_shared<AlbumQuery>();
            query->list = files;
            query->options = options;
            // The list is read completely on the calling thread, before the lock is taken and
            // before any state changes. One unreadable file refuses the whole query and leaves the
            // manager as it was.
            LONG count = 0;
            if (FAILED(files->get_Count(&count))) return fail(E_INVALIDARG, u"The list is bad.");
            for (LONG i = 1; i <= count && i <= kMusicIDMostFiles; ++i) {
                ComPtr<ICDDBMusicIDFile> file;
                Bstr path;
                if (FAILED(files->get_Item(i, file.put())) || !file ||
                    FAILED(file->get_Path(&path)))
                    return fail(E_INVALIDARG, u"A file of the list cannot be read.");
                query->paths.emplace_back(path.view());
            }
            auto lock = lockObject();
            if (!service_) return fail(E_UNEXPECTED, u"The manager is not initialised.");
            // Only a query that has not yet reached its last event blocks a new one. The worker
            // sets finishing before it sends that event, so a handler of the result may start the
            // next query from inside it.
            if (query_ && !query_->finishing)
                return fail(HRESULT_FROM_WIN32(ERROR_BUSY), u"An album query is running.");
            // A worker whose last event is being handled ends by itself once it is answered.
            if (worker_.joinable()) {
                if (query_->done)
                    worker_.join();
                else
                    worker_.detach();
            }
            // Made here, on the caller's thread, because a window's messages are handled by the
            // thread that created it. Making it in the worker would deliver the events there.
            HRESULT hr = ownWindow();
            if (FAILED(hr)) return hr;
            query->window = window_;
            query->service = service_;
            query_ = query;
            // The thread's function holds its own share of the query, and runQuery is static and
            // does not touch the manager. A worker that was detached can therefore finish even
            // after the manager is gone.
            worker_ = std::thread([query] { runQuery(*query); });
            if (result) {
                // The result arrives later by event; what the caller gets now is an empty group
                // list. If making it fails, the query still runs and the out pointer stays null.
                ComPtr<com::Object<CAlbumGroups>> none;
                if (SUCCEEDED(
                        make<CAlbumGroups>(none, std::vector<ComPtr<ICDDBMusicIDAlbumGroup>>{})))
                    *result = static_cast<ICDDBMusicIDAlbumGroups*>(none.detach());
            }
            return S_OK;
        });
    }

    // Takes everything out of the object under the lock, then winds it down without the lock. A
    // handler on the window's thread may be calling a method that needs the lock, and joining the
    // worker while holding it would leave both waiting for each other.
    HRESULT Shutdown() override {
        std::shared_ptr<AlbumQuery> query;
        std::thread worker;
        HWND window = nullptr;
        bool own = false;
        ComPtr<ISongControl> control;
        {
            auto lock = lockObject();
            query = std::move(query_);
            worker = std::move(worker_);
            control = std::move(control_);
            service_.reset();
            window = std::exchange(window_, nullptr);
            own = windowThread_ == GetCurrentThreadId();
        }
        // Set before the window is touched, so a worker freed from its wait already finds the
        // query stopped and starts no further file.
        if (query) query->stop = true;
        if (window) {
            // The window forgets the manager and this module's code before it is let go.
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcW));
            // Once the window is gone a worker waiting on it goes on at once, and stops; a
            // window of another thread goes with that thread.
            if (own) DestroyWindow(window);
        }
        if (worker.joinable()) {
            // Inside an event the worker waits for this very thread: it ends once answered.
            if (tDelivering > 0)
                worker.detach();
            else
                worker.join();
        }
        if (control) control->setSongService(nullptr);
        return S_OK;
    }

    HRESULT CreateFileList(ICDDBMusicIDFileList** list) override {
        return handOut<ICDDBMusicIDFileList, CMusicIDFileList>(list);
    }
    HRESULT CreateFileInfo(ICDDBMusicIDFile** file) override {
        return handOut<ICDDBMusicIDFile, CMusicIDFile>(file);
    }

    // On the window's thread: the event to every sink.
    void deliver(EventCall& call) {
        std::vector<VARIANT> reversed(call.args.rbegin(), call.args.rend());
        DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        // A sink may let the manager go while its event runs.
        ComPtr<ICDDBMusicIDManager> keep(static_cast<ICDDBMusicIDManager*>(this));
        ++tDelivering;
        events.fireInvoke(call.id, &params);
        // The reference goes while the counter is still up. If it was the last one, Shutdown runs
        // right here and must see that an event is being delivered, or it would join the worker
        // that waits for this very call. Nothing after this line may touch a member, as the object
        // may be gone.
        keep.reset();
        --tDelivering;
    }

    com::ConnectionPoint events{*this, DIID__ICDDBMusicIDManagerEvents};

  private:
    static HRESULT fail(HRESULT hr, std::u16string_view text) {
        return error(text, IID_ICDDBMusicIDManager, hr);
    }

    // Succeeds only with a non-empty print; a null object, a foreign one or an unfinished one
    // gives false. After a failure the caller must not rely on text, which may have been emptied,
    // and seconds can already be set.
    static bool readPrint(IUnknown* fingerprint, std::string& text, long& seconds) {
        ComPtr<IFingerprintData> data;
        if (!fingerprint ||
            FAILED(fingerprint->QueryInterface(IID_IFingerprintData, data.putVoid())) || !data)
            return false;
        Bstr t;
        LONG s = 0;
        if (FAILED(data->GetText(&t)) || FAILED(data->GetSeconds(&s))) return false;
        text = toUtf8(std::u16string(t.view()));
        seconds = s;
        return !text.empty();
    }

    // False means there is no usable tag object. True says nothing about the texts, which may all
    // be empty, so the callers test title, artist and first term themselves where that matters.
    static bool readHints(IUnknown* tag, SongHints& hints) {
        ComPtr<ITagHints> own;
        if (!tag || FAILED(tag->QueryInterface(IID_ITagHints, own.putVoid())) || !own) return false;
        hints = own->hints();
        return true;
    }

    static LRESULT windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == kEventMessage) {
            auto* self =
                reinterpret_cast<CMusicIDManager*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            // A window that was let go has no manager any more. The 0 tells raise that nobody
            // handled the event, the same answer DefWindowProcW gives, and the 1 below tells it
            // the opposite.
            if (!self) return 0;
            self->deliver(*reinterpret_cast<EventCall*>(lParam));
            return 1;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    // The hidden window of the calling thread (under the object's lock).
    HRESULT ownWindow() {
        const DWORD thread = GetCurrentThreadId();
        // The window is used again only on the thread that made it. A caller on another thread
        // gets a new one, and the old one is first cut off from the manager, since only its own
        // thread could destroy it.
        if (window_ && windowThread_ == thread && IsWindow(window_)) return S_OK;
        if (window_) {
            SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
            SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcW));
        }
        // A plain window given this module's procedure: no class outlives the module.
        window_ = CreateWindowExW(0, u"Static", kWindowName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  nullptr, nullptr);
        if (!window_) return fail(HRESULT_FROM_WIN32(GetLastError()), u"No window for events.");
        // The manager's pointer is stored before the procedure is swapped, so windowProc finds it
        // from its first message on. Letting go follows the same rule from the other side: the
        // pointer is cleared first.
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        SetWindowLongPtrW(window_, GWLP_WNDPROC,
                          reinterpret_cast<LONG_PTR>(&CMusicIDManager::windowProc));
        windowThread_ = thread;
        return S_OK;
    }

    // The worker: raises an event and waits for the window's thread to handle it. False when
    // the window is gone.
    static bool raise(AlbumQuery& q, EventCall call) {
        // After a stop all events are dropped but the result, which is still tried so that the
        // caller learns the query has ended.
        if (q.stop && call.id != kEventAlbumIdResult) return false;
        return SendMessageW(q.window, kEventMessage, 0, reinterpret_cast<LPARAM>(&call)) != 0;
    }
    static bool raiseWithStop(AlbumQuery& q, EventCall call) {
        // The flag lives on the stack and is passed by reference as the last argument. A sink sets
        // it to end the query, and an event that could not be delivered counts as the same wish.
        // Once q.stop is set it stays set.
        LONG stop = 0;
        call.args.push_back(refArg(&stop));
        if (!raise(q, std::move(call)) || stop) q.stop = true;
        return !q.stop;
    }

    // The file decoded by the manager itself, up to the fingerprint's window.
    static bool decodePrint(AlbumQuery& q, const std::u16string& path, std::string& text,
                            long& seconds) {
        audio::OpenResult opened;
        auto decoder = audio::Decoder::openPath(path, opened);
        ComPtr<IFingerprintBuilder> builder;
        if (!decoder || FAILED(createFingerprintBuilder(builder.put()))) return false;
        const audio::PcmFormat f = decoder->format();
        if (FAILED(builder->SetFormat(f.sampleRate, f.bitsPerSample, f.channels))) return false;
        std::vector<std::uint8_t> block;
        bool enough = false;
        // Decoding ends as soon as the builder answers 1, meaning it has all the audio it needs,
        // so a long file is not read to its end. A stop request is noticed between blocks.
        while (!q.stop && !enough && decoder->next(block))
            enough =
                builder->AddSamples(block.data(), static_cast<std::int32_t>(block.size())) == 1;
        // A file shorter than the window has no fingerprint the service would match.
        if (!enough) return false;
        ComPtr<IUnknown> result;
        if (FAILED(builder->GetResult(result.put()))) return false;
        return readPrint(result.get(), text, seconds);
    }

    // The body of the worker thread. For each file it asks the sinks for a tag object and, by wave
    // form, a fingerprint, looks the file up and keeps its candidates; then it groups the
    // candidates of all files into albums and sends the result. Every request waits for the
    // window's thread. A stop at any point skips to the end, where the result event is still
    // tried.
    static void runQuery(AlbumQuery& q) {
        CoInitialize(nullptr);
        const bool byWave = q.options == kAlbumQueryWaveForm;
        const LONG n = static_cast<LONG>(q.paths.size());
        // One entry per path, in the same order. A file that was not looked up or not found keeps
        // an empty entry, so the positions the grouping reports still index q.paths.
        std::vector<std::vector<SongCandidate>> candidates(q.paths.size());
        raiseWithStop(q, {kEventAlbumIdStatus,
                          {longArg(kAlbumIdQuerying), longArg(n), longArg(0), longArg(0)}});
        for (std::size_t i = 0; i < q.paths.size() && !q.stop; ++i) {
            const std::u16string& path = q.paths[i];
            const LONG index = static_cast<LONG>(i + 1);
            Bstr bpath(path);
            // The caller's tag object lends the look-up its texts.
            ComPtr<IDispatch> tag;
            {
                EventCall call{kEventFileInfoRequest, {textArg(bpath.get())}};
                VARIANT out;
                VariantInit(&out);
                out.vt = VT_BYREF | VT_DISPATCH;
                // The sink writes its tag object directly into the smart pointer, which then owns
                // it. A sink that leaves it alone leaves it null, and readHints reports no hints.
                out.ppdispVal = tag.put();
                call.args.push_back(out);
                if (!raiseWithStop(q, std::move(call))) break;
            }
            SongHints hints;
            const bool hinted = readHints(tag.get(), hints);
            std::string print;
            long seconds = 0;
            if (byWave) {
                ComPtr<IUnknown> made;
                EventCall call{kEventFingerprintRequest, {textArg(bpath.get())}};
                VARIANT out;
                VariantInit(&out);
                out.vt = VT_BYREF | VT_UNKNOWN;
                out.ppunkVal = made.put();
                call.args.push_back(out);
                if (!raiseWithStop(q, std::move(call))) break;
                // A fingerprint from the sink is preferred; only without one is the file decoded
                // here. If both fail the print is emptied, and the look-up for this file is
                // skipped while the query goes on.
                if (!readPrint(made.get(), print, seconds) && !decodePrint(q, path, print, seconds))
                    print.clear();
                if (q.stop) break;
            }
            const LONG kind = byWave ? kMusicIdLookingUpWaveForm : kMusicIdLookingUpText;
            if (!raiseWithStop(q, {kEventMusicIdStatus, {longArg(kind), longArg(index)}})) break;
            LONG status = kSongNone;
            // By wave form the tag's texts only support the search, so a missing tag object means
            // a print-only look-up. By text they are the whole question, and a file without any is
            // passed over. The results of findSong are not checked: a failed file simply adds no
            // usable candidates.
            if (byWave && !print.empty()) {
                seconds = q.service->durationFor(print, seconds, &path);
                findSong(*q.service, hinted ? kLookupBoth : kLookupWaveForm, print, seconds,
                         hinted ? &hints : nullptr, candidates[i], status);
            } else if (!byWave && hinted &&
                       !(hints.title.empty() && hints.artist.empty() && hints.firstTerm.empty())) {
                findSong(*q.service, kLookupText, {}, 0, &hints, candidates[i], status);
            }
            // Sent for files without a match too, so a progress display reaches the full count. It
            // has no stop argument; if it cannot be delivered, the next event with one ends the
            // query.
            raise(q, {kEventProgressStep, {longArg(index), longArg(n), longArg(0)}});
        }
        std::vector<ComPtr<ICDDBMusicIDAlbumGroup>> groups;
        if (!q.stop &&
            raiseWithStop(q, {kEventAlbumIdStatus,
                              {longArg(kAlbumIdQueried), longArg(n), longArg(0), longArg(0)}}) &&
            raiseWithStop(q, {kEventAlbumIdStatus,
                              {longArg(kAlbumIdProcessing), longArg(n), longArg(0), longArg(0)}})) {
            // By wave form an album needs two files (one when only one was asked about); by
            // the files' own texts one file is an album.
            const std::size_t least = byWave && q.paths.size() > 1 ? 2 : 1;
            for (const AlbumGrouping& g : groupAlbums(candidates, least)) {
                std::vector<GroupFile> files;
                for (const AlbumGrouping::File& f : g.files)
                    files.push_back({q.paths[f.index], f.track});
                auto album = std::const_pointer_cast<ReleaseRecord>(candidateRecord(g.album));
                // The candidate's record still marks the one track that was matched. A group
                // stands for the album as a whole, so the mark is taken off; each file's track is
                // kept in its GroupFile.
                album->matchedTrack = 0;
                ComPtr<com::Object<CAlbumGroup>> group;
                // A group that cannot be made is left out and the rest still reach the caller, so
                // the count sent with the processed event is that of the groups made.
                if (FAILED(make<CAlbumGroup>(group,
                                             byWave ? kAlbumGroupByWaveForm : kAlbumGroupByText,
                                             std::move(files), Record(std::move(album)))))
                    continue;
                groups.emplace_back(static_cast<ICDDBMusicIDAlbumGroup*>(group.get()));
            }
            raiseWithStop(q, {kEventAlbumIdStatus,
                              {longArg(kAlbumIdProcessed), longArg(n),
                               longArg(static_cast<LONG>(groups.size())), longArg(0)}});
        }
        // A stop may also come from the processed event just above, when the groups are complete.
        // Clearing them here keeps the rule that a stopped query reports kMusicIdError with an
        // empty list.
        if (q.stop) groups.clear();
        q.finishing = true;
        ComPtr<com::Object<CAlbumGroups>> all;
        if (SUCCEEDED(make<CAlbumGroups>(all, std::move(groups)))) {
            ComPtr<IDispatch> list;
            q.list->QueryInterface(IID_IDispatch, list.putVoid());
            VARIANT first, second;
            VariantInit(&first);
            VariantInit(&second);
            first.vt = second.vt = VT_DISPATCH;
            // Both variants borrow their objects: list and all hold them until raise returns, and
            // a sink that wants to keep one has to take its own reference.
            first.pdispVal = list.get();
            second.pdispVal = static_cast<ICDDBMusicIDAlbumGroups*>(all.get());
            raise(q, {kEventAlbumIdResult,
                      {longArg(q.stop ? kMusicIdError : kAlbumResultDone), first, second}});
        }
        // Set after the result event has been answered or has failed. From here on QueryAlbums
        // joins this thread instead of detaching it.
        q.done = true;
        CoUninitialize();
    }

    ComPtr<ISongControl> control_;
    std::shared_ptr<SongService> service_;
    // The latest query; it stays here after it has finished, which is why QueryAlbums looks at its
    // finishing flag and not just at the pointer.
    std::shared_ptr<AlbumQuery> query_;
    std::thread worker_;
    HWND window_ = nullptr;
    // The thread that created window_, and the only one that can destroy it. It means nothing
    // while window_ is null.
    DWORD windowThread_ = 0;
};

}  // namespace

// The classes live in an unnamed namespace, so these four functions are how the module's object
// map gets at them.
com::ClassEntry musicIdManagerEntry() {
    return com::classEntry<CMusicIDManager>();
}
com::ClassEntry musicIdFileListEntry() {
    return com::classEntry<CMusicIDFileList>();
}
com::ClassEntry musicIdFileEntry() {
    return com::classEntry<CMusicIDFile>();
}
com::ClassEntry wmaTagEntry() {
    return com::classEntry<CWmaTag>();
}

}  // namespace talmo::identify
