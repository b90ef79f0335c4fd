// Slideshow documents and their editing. A slideshow document is a PRESENTATION root holding a
// BACKGROUND and a FOREGROUND section of STILL, AUDIO and STILLWITHAUDIO entries; clients see it
// as a recordset of one record per picture or sound (the columns below), read by parseXML and
// edited in place through the parse recordset, and written back by createSlideshowFromRecordset.
#include <algorithm>
#include <optional>

#include "content_manager.h"
#include "contract/portable_device_mgr.h"
#include "win/ado.h"
#include "win/msxml.h"
#include "win/utf.h"

namespace talmo::catalog {

namespace {

using com::Bstr;
using com::ComPtr;
using com::Variant;

// These names are also spelled out in readRecord, appendRecord and the editing methods, so a
// renamed column must change there too. createSlideshowRecordset makes MediaID, MediaType and
// AttachedSongID integers and the others text.
constexpr const char16_t* kColumns[] = {
    u"MediaID",    u"Title",   u"FilePath",  u"CodecType",      u"DurationSeconds",
    u"Transition", u"Caption", u"MediaType", u"AttachedSongID", u"Location"};
// One space stands for "no value" in the text fields. The writer compares with exactly this text
// to leave an element out, so an empty string is not the same thing here.
constexpr const char16_t* kBlank = u" ";
// In milliseconds, in spite of the column name DurationSeconds: attachMediaAsset stores a song's
// seconds times 1000 in the same column.
constexpr const char16_t* kDefaultDuration = u"5000";
constexpr const char16_t* kDefaultTransition = u"HorizontalWipe";

// A slideshow record without Title, CodecType and Location, which appendRecord derives from the
// path and the media type. The defaults describe a record that has no duration, transition,
// caption or sound.
struct SlideRecord {
    LONG mediaID = 0;
    std::u16string path, duration = kBlank, transition = kBlank, caption = kBlank;
    // The section times 4 plus a kind. The section is 0 for background and 1 for foreground; the
    // kind is 0 for a sound on its own, 1 for a plain picture, 2 for a picture with a sound and 3
    // for the sound of such a picture. A foreground picture with a sound is therefore 1 * 4 + 2 =
    // 6.
    LONG mediaType = 0;
    // The MediaID of the sound that belongs to a picture of kind 2, or -1 when there is none.
    LONG attached = -1;
};

// Leading blanks, a sign and the digits up to the first other character; 0 without digits.
LONG wholeNumber(std::u16string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    long long v = 0;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
        // The value stops growing at 2147483648, one above the largest LONG, so a long run of
        // digits cannot overflow and -2147483648 still comes out exactly. The clamp below then
        // turns "99999999999" into 2147483647.
        v = std::min(v * 10 + (s[i++] - u'0'), 2147483648LL);
    }
    v = negative ? -v : v;
    return static_cast<LONG>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// A null or missing text reads as " ".
std::u16string textValue(const VARIANT& v) {
    if (v.vt == VT_BSTR) return std::u16string(com::bstrText(v.bstrVal));
    if (v.vt == VT_NULL || v.vt == VT_EMPTY) return kBlank;
    Variant copy;
    // A value that cannot be turned into text reads as blank instead of failing the whole record.
    if (FAILED(VariantChangeType(&copy, &v, 0, VT_BSTR))) return kBlank;
    return std::u16string(com::bstrText(copy.bstrVal));
}

// A null reads as 0.
LONG intValue(const VARIANT& v) {
    if (v.vt == VT_I4) return v.lVal;
    // Text goes through wholeNumber and not through VariantChangeType, so "12abc" gives 12 and
    // text without digits gives 0 where a conversion would fail.
    if (v.vt == VT_BSTR) return wholeNumber(com::bstrText(v.bstrVal));
    Variant copy;
    if (v.vt == VT_NULL || v.vt == VT_EMPTY || FAILED(VariantChangeType(&copy, &v, 0, VT_I4)))
        return 0;
    return copy.lVal;
}

// Both slashes count as separators, and a path without one is returned whole. A path that ends in
// a slash gives an empty name.
std::u16string fileNameOf(std::u16string_view path) {
    std::size_t slash = path.find_last_of(u"\\/");
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// Returns the extension with its dot, in lower case: "C:\Pics\Beach.JPG" gives ".jpg". Taking the
// file name first keeps a dot in a folder name from being mistaken for an extension. Just the
// first 260 characters of the path are looked at, and a name without a dot gives an empty text.
std::u16string codecOf(std::u16string_view path) {
    std::u16string name = fileNameOf(path.substr(0, std::min<std::size_t>(path.size(), 260)));
    std::size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos) return {};
    std::u16string ext = name.substr(dot);
    // Only A to Z are lowered, so the result does not depend on the locale.
    for (char16_t& c : ext)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return ext;
}

// Codes 0 to 3 are the background and 4 to 7 the foreground; a code outside 0 to 7 gets an empty
// location.
std::u16string locationOf(LONG code) {
    if (code >= 0 && code <= 3) return u"Background";
    if (code >= 4 && code <= 7) return u"Foreground";
    return {};
}

// Reads the current record, so the cursor must stand on one. Title, CodecType and Location are
// skipped because appendRecord works them out again.
SlideRecord readRecord(_Recordset* rs) {
    SlideRecord r;
    r.mediaID = intValue(rs->GetCollect(Variant(u"MediaID")));
    r.path = textValue(rs->GetCollect(Variant(u"FilePath")));
    r.duration = textValue(rs->GetCollect(Variant(u"DurationSeconds")));
    r.transition = textValue(rs->GetCollect(Variant(u"Transition")));
    r.caption = textValue(rs->GetCollect(Variant(u"Caption")));
    r.mediaType = intValue(rs->GetCollect(Variant(u"MediaType")));
    r.attached = intValue(rs->GetCollect(Variant(u"AttachedSongID")));
    return r;
}

// Every record, in order, read through a clone so the caller's cursor stays where it is.
std::vector<SlideRecord> readAll(_Recordset* rs) {
    std::vector<SlideRecord> out;
    ComPtr<_Recordset> walk = rs->Clone();
    // MoveFirst raises an error on a recordset without records, so an empty one has to return
    // here.
    if (walk->GetRecordCount() <= 0) return out;
    for (walk->MoveFirst(); !walk->GetEndOfFile(); walk->MoveNext())
        out.push_back(readRecord(walk));
    return out;
}

// Title, CodecType and Location are computed here and nowhere else, so a record whose path or
// section changes should be appended anew and not patched with setField. Afterwards the cursor
// stands on the new record; a caller that was working on another one has to find it again.
void appendRecord(_Recordset* rs, const SlideRecord& r) {
    rs->AddNew();
    rs->PutCollect(Variant(u"MediaID"), Variant(r.mediaID));
    rs->PutCollect(Variant(u"Title"), Variant(fileNameOf(r.path)));
    rs->PutCollect(Variant(u"FilePath"), Variant(r.path));
    rs->PutCollect(Variant(u"CodecType"), Variant(codecOf(r.path)));
    rs->PutCollect(Variant(u"DurationSeconds"), Variant(r.duration));
    rs->PutCollect(Variant(u"Transition"), Variant(r.transition));
    rs->PutCollect(Variant(u"Caption"), Variant(r.caption));
    rs->PutCollect(Variant(u"MediaType"), Variant(r.mediaType));
    rs->PutCollect(Variant(u"AttachedSongID"), Variant(r.attached));
    rs->PutCollect(Variant(u"Location"), Variant(locationOf(r.mediaType)));
    rs->Update();
}

// Moves to the first record whose column equals the number; false (at the end) when none does.
bool findBy(_Recordset* rs, const char16_t* column, LONG value) {
    // Without this test MoveFirst would raise an error once the last record has been deleted.
    if (rs->GetRecordCount() <= 0) return false;
    rs->MoveFirst();
    // Find searches from the current record onwards, which is why the cursor goes to the first
    // record beforehand. The criterion has the form "MediaID = 7".
    rs->Find(Bstr(std::u16string(column) + u" = " + talmo::toUtf16(std::to_string(value))), 0,
             adSearchForward);
    return !rs->GetEndOfFile();
}

// Sets a column of the current record and stores it at once, so clones see the change.
void setField(_Recordset* rs, const char16_t* column, const Variant& value) {
    rs->PutCollect(Variant(column), value);
    rs->Update();
}

// The cursor stays on the deleted record until it is moved, so callers use findBy before they
// touch the recordset again.
void removeCurrent(_Recordset* rs) {
    rs->Delete(adAffectCurrent);
    rs->UpdateBatch(adAffectCurrent);
}

// The number a new record takes: one above the highest MediaID, so numbers stay unique after
// deletions.
LONG nextMediaID(_Recordset* rs) {
    // Starting at 0 gives the first record of an empty slideshow the number 0. With 0, 2 and 5
    // present the result is 6. The scan uses readAll, so the caller's cursor does not move.
    LONG next = 0;
    for (const SlideRecord& r : readAll(rs))
        next = std::max(next, r.mediaID + 1);
    return next;
}

// ---- the DOM ----

std::u16string nodeName(IXMLDOMNode* n) {
    // A failure gives an empty name, which matches none of the element names the reader looks for,
    // so such a node is passed over. nodeText, in contrast, throws.
    Bstr b;
    return SUCCEEDED(n->get_nodeName(&b)) ? b.str() : std::u16string();
}

std::u16string nodeText(IXMLDOMNode* n) {
    Bstr b;
    if (FAILED(n->get_text(&b))) throw com::ComError(E_FAIL);
    return b.str();
}

// A node without children gives a null pointer, since the DOM reports that case with a success
// code; only a real failure throws. The loops and null tests in DocumentReader rely on this
// difference, and nextSibling works the same way.
ComPtr<IXMLDOMNode> firstChild(IXMLDOMNode* n) {
    ComPtr<IXMLDOMNode> c;
    if (FAILED(n->get_firstChild(c.put()))) throw com::ComError(E_FAIL);
    return c;
}

ComPtr<IXMLDOMNode> nextSibling(IXMLDOMNode* n) {
    ComPtr<IXMLDOMNode> c;
    if (FAILED(n->get_nextSibling(c.put()))) throw com::ComError(E_FAIL);
    return c;
}

ComPtr<IXMLDOMNode> appendElement(IXMLDOMDocument* doc, IXMLDOMNode* parent, const char16_t* name,
                                  const std::u16string* text = nullptr) {
    ComPtr<IXMLDOMElement> e;
    if (FAILED(doc->createElement(Bstr(name), e.put()))) throw com::ComError(E_FAIL);
    // Setting the text replaces whatever the element contains, so it has to happen before children
    // are added. The DOM escapes the text itself: a path with "&" can be passed as it is.
    if (text && FAILED(e->put_text(Bstr(*text)))) throw com::ComError(E_FAIL);
    if (FAILED(parent->appendChild(e, nullptr))) throw com::ComError(E_FAIL);
    return ComPtr<IXMLDOMNode>(e.get());
}

// The calling thread must have COM initialised, or the creation fails and this throws. The callers
// catch the error and return E_FAIL.
ComPtr<IXMLDOMDocument> newWriterDocument() {
    ComPtr<IXMLDOMDocument> doc;
    if (FAILED(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IXMLDOMDocument, doc.putVoid())) ||
        !doc)
        throw com::ComError(E_FAIL);
    doc->put_preserveWhiteSpace(VARIANT_TRUE);
    doc->put_async(VARIANT_FALSE);
    doc->put_validateOnParse(VARIANT_FALSE);
    doc->put_resolveExternals(VARIANT_FALSE);
    return doc;
}

void saveDocument(IXMLDOMDocument* doc, const std::u16string& location) {
    Bstr xml;
    if (FAILED(doc->get_xml(&xml))) throw com::ComError(E_FAIL);
    Variant where(location);
    if (FAILED(doc->save(where))) throw com::ComError(E_FAIL);
}

// One entry of a document being written: a picture (with its own sound when it has one) or a
// sound.
struct WriteEntry {
    SlideRecord item;
    std::optional<SlideRecord> sound;
};

// The order of the parts matters: DocumentReader::picture takes the first child as the path and
// then expects TRANSITIONEFFECT, DURATION and CAPTION in this sequence. A blank part is left out.
// When the document is read again, a missing transition or duration becomes the default, so a
// blank duration comes back as "5000".
void appendPicture(IXMLDOMDocument* doc, IXMLDOMNode* parent, const SlideRecord& r) {
    ComPtr<IXMLDOMNode> still = appendElement(doc, parent, u"STILL", &r.path);
    // The text "TR " is treated as blank too, so it is not written.
    const std::u16string transition = r.transition == u"TR " ? kBlank : r.transition;
    if (transition != kBlank) appendElement(doc, still, u"TRANSITIONEFFECT", &transition);
    if (r.duration != kBlank) appendElement(doc, still, u"DURATION", &r.duration);
    if (r.caption != kBlank) appendElement(doc, still, u"CAPTION", &r.caption);
}

// ---- reading a document ----

struct DocumentReader {
    std::vector<SlideRecord> records;
    // The MediaID of the next record. Numbers start at 0 and follow the order of reading.
    LONG counter = 0;

    void picture(IXMLDOMNode* still, int section, bool inPair) {
        ComPtr<IXMLDOMNode> first = firstChild(still);
        // A STILL without content has no path; it gives no record and uses up no number.
        if (!first) return;
        SlideRecord r;
        r.mediaID = counter++;
        r.path = nodeText(first);
        ComPtr<IXMLDOMNode> next = nextSibling(first);
        auto textOrBlank = [](IXMLDOMNode* n) { return n ? nodeText(n) : std::u16string(kBlank); };
        std::u16string name = next ? nodeName(next) : std::u16string();
        // Defaults for the parts the element leaves out. They hold when nothing follows the path
        // and are replaced one by one below.
        r.duration = kDefaultDuration;
        r.transition = kDefaultTransition;
        r.caption = kBlank;
        if (!next) {
        } else if (name == u"TRANSITIONEFFECT") {
            r.transition = nodeText(next);
            ComPtr<IXMLDOMNode> after = nextSibling(next);
            std::u16string afterName = after ? nodeName(after) : std::u16string();
            if (afterName == u"DURATION") {
                r.duration = nodeText(after);
                // Whatever follows the duration is taken as the caption without a look at its
                // name.
                r.caption = textOrBlank(nextSibling(after));
            } else if (afterName == u"CAPTION") {
                r.caption = nodeText(after);
            }
        } else if (name == u"DURATION") {
            r.duration = nodeText(next);
            r.caption = textOrBlank(nextSibling(next));
        } else if (name == u"CAPTION") {
            r.caption = nodeText(next);
        } else {
            // An element of another name right after the path leaves all three parts as empty
            // text, and not as the defaults.
            r.duration.clear();
            r.transition.clear();
            r.caption.clear();
        }
        r.mediaType = section * 4 + (inPair ? 2 : 1);
        // The counter has already moved past this picture, so it is the number the sound gets when
        // sound() is called next. If the picture is 4, the counter is 5, and the sound becomes
        // record 5. No record may be made between the two calls.
        r.attached = inPair ? counter : -1;
        records.push_back(std::move(r));
    }

    void sound(IXMLDOMNode* audio, int section, bool inPair) {
        SlideRecord r;
        r.mediaID = counter++;
        r.path = nodeText(audio);
        // A sound keeps the blank duration, transition and caption and an attached value of -1;
        // the link between the two is held by the picture alone.
        r.mediaType = section * 4 + (inPair ? 3 : 0);
        records.push_back(std::move(r));
    }

    void section(IXMLDOMNode* element, int index) {
        // Nodes of other names, such as comments, are passed over.
        for (ComPtr<IXMLDOMNode> n = firstChild(element); n; n = nextSibling(n)) {
            std::u16string name = nodeName(n);
            if (name == u"STILLWITHAUDIO") {
                ComPtr<IXMLDOMNode> still = firstChild(n);
                // An empty STILLWITHAUDIO, or one with a STILL and nothing after it, fails the
                // whole document. One that holds other elements in these two places is skipped and
                // the reading goes on.
                if (!still) throw com::ComError(E_FAIL);
                ComPtr<IXMLDOMNode> audio = nextSibling(still);
                if (!audio && nodeName(still) == u"STILL") throw com::ComError(E_FAIL);
                if (nodeName(still) != u"STILL" || !audio || nodeName(audio) != u"AUDIO") continue;
                picture(still, index, true);
                sound(audio, index, true);
            } else if (name == u"STILL") {
                picture(n, index, false);
            } else if (name == u"AUDIO") {
                sound(n, index, false);
            }
        }
    }

    void document(IXMLDOMDocument* doc) {
        ComPtr<IXMLDOMElement> root;
        if (FAILED(doc->get_documentElement(root.put()))) throw com::ComError(E_FAIL);
        // A document without a root element, or with an empty root, gives no records and is not an
        // error.
        if (!root) return;
        ComPtr<IXMLDOMNode> first = firstChild(root);
        if (!first) return;
        std::u16string name = nodeName(first);
        // The sections are recognised by position: the first child of the root, and FOREGROUND
        // directly after BACKGROUND. If FOREGROUND comes first, nothing after it is read.
        if (name == u"BACKGROUND") {
            section(first, 0);
            ComPtr<IXMLDOMNode> next = nextSibling(first);
            if (next && nodeName(next) == u"FOREGROUND") section(next, 1);
        } else if (name == u"FOREGROUND") {
            section(first, 1);
        }
    }
};

// A single space counts as no path, as it is the text this code uses for a missing value.
bool blankPath(BSTR path) {
    std::u16string_view p = com::bstrText(path);
    return p.empty() || p == u" ";
}

// The transition name of a transition code.
std::u16string transitionName(const std::u16string& value) {
    // The code arrives as text: "2" gives AlphaBlend. Text without digits reads as 0 and so falls
    // to the default, like any other number.
    switch (wholeNumber(value)) {
        case 1:
            return u"VerticalWipe";
        case 2:
            return u"AlphaBlend";
        default:
            return kDefaultTransition;
    }
}

// The value names the target section, 0 for the background and 1 for the foreground; text without
// digits reads as 0. The kind is kept, so 2 becomes 6 and 5 becomes 1. The exception is the sound
// of a picture, which turns into a sound on its own: 3 becomes 4 and 7 becomes 0. When the record
// is already in that section or the value is another number, the same code comes back, which the
// caller takes as "no move".
LONG relocatedMediaType(LONG code, const std::u16string& value) {
    const LONG to = wholeNumber(value);
    if (to == 1 && code >= 0 && code <= 3) return code == 3 ? 4 : code + 4;
    if (to == 0 && code >= 4 && code <= 7) return code == 7 ? 0 : code - 4;
    return code;
}

// Empty pieces between separators are kept, but not one after the last separator: "a||b|" gives
// "a", "" and "b".
std::vector<std::u16string> splitText(std::u16string_view text, char16_t separator) {
    std::vector<std::u16string> out;
    if (text.empty() || separator == 0) return out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        if (end == std::u16string_view::npos) {
            if (start < text.size()) out.emplace_back(text.substr(start));
            break;
        }
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The MediaIDs of a comma-separated list in their order, with 0 (when listed) once at the end.
std::vector<std::int32_t> identifiers(const VARIANT& list) {
    std::vector<std::int32_t> ids;
    std::u16string text(com::bstrText(list.bstrVal));
    PCDatabaseUtils::parseIDList(text.c_str(), ids, u',');
    for (const std::u16string& piece : splitText(text, u',')) {
        // wholeNumber returns 0 both for a written zero and for text without digits. Requiring a
        // digit after blanks and signs tells them apart, so "0" counts and "abc" does not. The
        // loop ends at the first zero, which keeps 0 from being added here twice.
        std::size_t i = piece.find_first_not_of(u" \t+-");
        if (i != std::u16string::npos && piece[i] >= u'0' && piece[i] <= u'9' &&
            wholeNumber(piece) == 0) {
            ids.push_back(0);
            break;
        }
    }
    return ids;
}

}  // namespace

// ---- locations ----

HRESULT CPCContentMgr6::resolveSlideshowPath(std::u16string_view path, LONG sourceType,
                                             std::u16string& location) {
    // Cleared first, so a caller that gets a failure finds an empty location and not an old one.
    location.clear();
    // Source type 1 takes the path as it is. Source type 4 is the connected player, where only the
    // file name is kept: with the drive "E:\", "C:\Shows\Trip.xml" becomes "E:\Trip.xml". Other
    // source types fail.
    if (sourceType == 1) {
        location = path;
        return S_OK;
    }
    if (sourceType != 4) return E_FAIL;
    const std::u16string drive = connectedDrive();
    // Only a player that is a drive has a folder for the document ("E:\"); an MTP player's
    // drive text is a device key.
    if (drive.size() != 3 || drive[1] != u':' || drive[2] != u'\\') return E_FAIL;
    if (deviceManager_) {
        Bstr root;
        if (FAILED(deviceManager_->getPortablePlaylistRoot(&root))) return E_FAIL;
    }
    location = drive + fileNameOf(path);
    return S_OK;
}

// Returns a source type, 1 for this computer and 4 for the player. With the drive "E:\", both
// "E:\a.jpg" and "Pics\a.jpg" give 4, the second because a path without a colon is taken as
// relative to the player, and "C:\a.jpg" gives 1. Without a connected player the answer is 1 for
// any path.
LONG CPCContentMgr6::classifyMediaPath(std::u16string_view path) {
    const std::u16string drive = connectedDrive();
    if (drive.empty()) return 1;
    if (path.substr(0, drive.size()) == drive) return 4;
    return path.find(u':') == std::u16string_view::npos ? 4 : 1;
}

// ---- documents ----

HRESULT CPCContentMgr6::createSlideshowFromRecordset(VARIANT slideShowRecordSet,
                                                     BSTR slideShowFilePath, LONG sourceType) {
    if (slideShowRecordSet.vt != VT_DISPATCH || !slideShowRecordSet.pdispVal || !database_)
        return E_FAIL;
    try {
        ComPtr<_Recordset> client;
        if (FAILED(slideShowRecordSet.pdispVal->QueryInterface(IID__Recordset, client.putVoid())) ||
            !client)
            return E_FAIL;
        // The records are copied out at once, so the client's cursor does not move and a picture
        // can find its sound wherever it stands in the list.
        const std::vector<SlideRecord> records = readAll(client);
        std::vector<WriteEntry> entries;
        bool background = false;
        for (const SlideRecord& r : records) {
            const LONG kind = r.mediaType;
            if (kind < 0 || kind > 7 || kind == 3 || kind == 7)
                continue;  // sounds go with pictures
            WriteEntry e{r, std::nullopt};
            if (kind == 0 || kind == 4) {
                e.item.duration = e.item.transition = e.item.caption = kBlank;
            } else if (kind == 2 || kind == 6) {
                // The sound is matched by MediaID. Several pictures may name the same one, as
                // attachMediaAsset sets them up; the sound is then written inside each pair and is
                // read back as a separate record for each picture.
                auto sound =
                    std::find_if(records.begin(), records.end(),
                                 [&](const SlideRecord& s) { return s.mediaID == r.attached; });
                // A picture whose sound is gone is written as a plain picture.
                if (sound == records.end())
                    e.item.mediaType = kind - 1;
                else
                    e.sound = *sound;
            }
            // Remembers whether a background entry exists at all, since the first one may come
            // after foreground entries in the recordset.
            background = background || kind <= 3;
            entries.push_back(std::move(e));
        }

        std::u16string location;
        if (FAILED(resolveSlideshowPath(com::bstrText(slideShowFilePath), sourceType, location)))
            return E_FAIL;
        ComPtr<IXMLDOMDocument> doc = newWriterDocument();
        ComPtr<IXMLDOMNode> root = appendElement(doc, doc, u"PRESENTATION");
        ComPtr<IXMLDOMNode> sections[2];
        // The background always comes first: a reader stops at a foreground that leads.
        if (background) sections[0] = appendElement(doc, root, u"BACKGROUND");
        for (const WriteEntry& e : entries) {
            const LONG kind = e.item.mediaType;
            const int section = kind / 4;
            // The foreground is created when its first entry arrives, so a section without entries
            // is not written. Entries keep the order of the recordset within their section.
            if (!sections[section])
                sections[section] =
                    appendElement(doc, root, section ? u"FOREGROUND" : u"BACKGROUND");
            IXMLDOMNode* parent = sections[section];
            switch (kind % 4) {
                case 0:
                    appendElement(doc, parent, u"AUDIO", &e.item.path);
                    break;
                case 1:
                    appendPicture(doc, parent, e.item);
                    break;
                case 2: {
                    ComPtr<IXMLDOMNode> pair = appendElement(doc, parent, u"STILLWITHAUDIO");
                    appendPicture(doc, pair, e.item);
                    // Of the sound only the path is stored in the document.
                    appendElement(doc, pair, u"AUDIO", &e.sound->path);
                    break;
                }
            }
        }
        saveDocument(doc, location);
        return S_OK;
    } catch (const com::ComError&) {
        return E_FAIL;
    }
}

// Takes a location that is already resolved, unlike createEmptySlideshow. Both sections are
// present but empty, so the document reads back as a slideshow with no records.
HRESULT CPCContentMgr6::writeEmptySlideshow(const std::u16string& location) {
    try {
        ComPtr<IXMLDOMDocument> doc = newWriterDocument();
        ComPtr<IXMLDOMNode> root = appendElement(doc, doc, u"PRESENTATION");
        appendElement(doc, root, u"BACKGROUND");
        appendElement(doc, root, u"FOREGROUND");
        saveDocument(doc, location);
        return S_OK;
    } catch (const com::ComError&) {
        return E_FAIL;
    }
}

HRESULT CPCContentMgr6::createEmptySlideshow(BSTR filePath, LONG sourceType) {
    std::u16string location;
    if (FAILED(resolveSlideshowPath(com::bstrText(filePath), sourceType, location))) return E_FAIL;
    return writeEmptySlideshow(location);
}

HRESULT CPCContentMgr6::createSlideshowRecordset() {
    try {
        // Closing this recordset does not close its clones, so a client can go on reading a clone
        // it got earlier, though it no longer follows the slideshow.
        if (slideshow_ && slideshow_->GetState() == adStateOpen) slideshow_->Close();
        slideshow_ = nullptr;
        ComPtr<_Recordset> rs = ado::createRecordset();
        for (const char16_t* column : kColumns) {
            const bool number = std::u16string_view(column) == u"MediaID" ||
                                std::u16string_view(column) == u"MediaType" ||
                                std::u16string_view(column) == u"AttachedSongID";
            // Columns have to be added before Open. The recordset has no connection and lives in
            // memory, and its text columns hold up to 255 characters.
            rs->GetFields()->Append(Bstr(column), number ? adInteger : adVarWChar, number ? 0 : 255,
                                    adFldUnspecified);
        }
        rs->Open(ado::missing(), ado::missing(), adOpenStatic, adLockOptimistic, adCmdUnknown);
        // Assigned only after Open has succeeded, so a failure while building leaves no half-made
        // slideshow behind.
        slideshow_ = rs;
        return S_OK;
    } catch (const com::ComError&) {
        return E_FAIL;
    }
}

HRESULT CPCContentMgr6::parseXML(BSTR filePath, LONG sourceType, VARIANT* parsedValues) {
    try {
        // The current slideshow is given up before anything is checked. A call that fails later
        // therefore leaves none to edit, and edits that were not written to a file are gone.
        if (slideshow_ && slideshow_->GetState() == adStateOpen) slideshow_->Close();
    } catch (const com::ComError&) {
    }
    slideshow_ = nullptr;
    if (!parsedValues) return E_POINTER;
    // The caller must pass an initialised variant, because its old content is released here. It
    // stays empty unless a clone is stored at the end.
    VariantClear(parsedValues);
    ComPtr<IXMLDOMDocument> doc;
    if (FAILED(CoCreateInstance(CLSID_DOMDocument40, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IXMLDOMDocument, doc.putVoid())) ||
        !doc)
        return E_FAIL;
    std::u16string location;
    if (FAILED(resolveSlideshowPath(com::bstrText(filePath), sourceType, location))) return E_FAIL;
    // Only async is set: DTDs and external entities are never processed by the DOM.
    doc->put_async(VARIANT_FALSE);
    Variant where(location);
    VARIANT_BOOL loaded = VARIANT_FALSE;
    // load reports a document it could not read with S_FALSE, which is a success code, so the
    // result is compared with S_OK and not tested with FAILED.
    if (doc->load(where, &loaded) != S_OK) {
        LONG code = 0;
        doc->get_parseErrorCode(&code);
        // Only a file that does not exist is replaced with an empty slideshow and loaded again. A
        // file with malformed content makes the call fail and is left untouched.
        if (code != XML_E_FILE_NOT_FOUND || FAILED(writeEmptySlideshow(location)) ||
            doc->load(where, &loaded) != S_OK)
            return E_FAIL;
    }
    DocumentReader reader;
    try {
        reader.document(doc);
    } catch (const com::ComError&) {
        return E_FAIL;
    }
    // From here a recordset that cannot be built or filled still gives S_OK, with parsedValues
    // empty and no current slideshow. The append methods therefore test slideshow_ after this
    // call.
    if (FAILED(createSlideshowRecordset())) return S_OK;
    try {
        for (const SlideRecord& r : reader.records)
            appendRecord(slideshow_, r);
        // Appending leaves the cursor on the last record. An empty recordset is excluded because
        // MoveFirst would raise an error.
        if (!reader.records.empty()) slideshow_->MoveFirst();
    } catch (const com::ComError&) {
        slideshow_ = nullptr;
        return S_OK;
    }
    try {
        // The client gets a clone, which has its own cursor but shares the records, so later edits
        // of the slideshow show up in it. detach hands the reference to the variant, and whoever
        // clears the variant releases it.
        ComPtr<_Recordset> clone = slideshow_->Clone();
        parsedValues->vt = VT_DISPATCH;
        parsedValues->pdispVal = static_cast<IDispatch*>(clone.detach());
    } catch (const com::ComError&) {
        return E_FAIL;
    }
    return S_OK;
}

// ---- editing ----

HRESULT CPCContentMgr6::getSlideshowRecordset(VARIANT* slideShowRecordSet) {
    if (!slideShowRecordSet) return E_POINTER;
    VariantClear(slideShowRecordSet);
    if (!slideshow_) return E_FAIL;
    try {
        ComPtr<_Recordset> clone = slideshow_->Clone();
        slideShowRecordSet->vt = VT_DISPATCH;
        slideShowRecordSet->pdispVal = static_cast<IDispatch*>(clone.detach());
        return S_OK;
    } catch (const com::ComError&) {
        return E_FAIL;
    }
}

HRESULT CPCContentMgr6::attachMediaAsset(BSTR filePath, LONG, VARIANT mediaIDs) {
    if (mediaIDs.vt != VT_BSTR || !database_) return E_FAIL;
    const std::vector<std::int32_t> ids = identifiers(mediaIDs);
    const std::u16string path(com::bstrText(filePath));
    const std::u16string drive = connectedDrive();
    // The lookup needs a full path, so a path without a colon is put below the player's drive:
    // "E:\" and "Music\a.mp3" give "E:\Music\a.mp3". The record made later keeps the path as it
    // was passed in.
    const std::u16string lookup =
        path.find(u':') == std::u16string::npos && !drive.empty() ? drive + path : path;
    std::int32_t songID = 0, seconds = 0;
    if (FAILED(database_->getSongIDFromPath(lookup, songID)) ||
        FAILED(database_->getLongFieldFromPK(u"Songs", u"DurationSeconds", seconds, u"SongID",
                                             songID)))
        return E_FAIL;
    if (!slideshow_) return E_FAIL;
    // Seconds become milliseconds as text: 215 gives "215000". Widening to long long first keeps
    // the product from overflowing 32 bits.
    const Variant duration(talmo::toUtf16(std::to_string(static_cast<long long>(seconds) * 1000)));
    try {
        // The pictures of one call share one song record per section, made when the first picture
        // of that section turns up. -1 means that none has been made yet; MediaIDs from
        // nextMediaID are 0 or higher.
        LONG added[2] = {-1, -1};  // the song record of each section
        for (std::int32_t id : ids) {
            if (!findBy(slideshow_, u"MediaID", id)) continue;
            const LONG code = intValue(slideshow_->GetCollect(Variant(u"MediaType")));
            if (code == 1 || code == 2 || code == 5 || code == 6) {
                const int section = code / 4;
                if (added[section] < 0) {
                    SlideRecord song;
                    song.mediaID = nextMediaID(slideshow_);
                    song.path = path;
                    song.mediaType = section ? 7 : 3;
                    appendRecord(slideshow_, song);
                    added[section] = song.mediaID;
                    // appendRecord has left the cursor on the new song, so it must go back to the
                    // picture before the fields below are set.
                    findBy(slideshow_, u"MediaID", id);
                }
                setField(slideshow_, u"MediaType", Variant(LONG(section ? 6 : 2)));
                setField(slideshow_, u"AttachedSongID", Variant(added[section]));
            }
            setField(slideshow_, u"DurationSeconds", duration);
        }
        return S_OK;
    } catch (const com::ComError&) {
        return E_FAIL;
    }
}

HRESULT CPCContentMgr6::deleteMediaAssets(VARIANT mediaIDs) {
    if (mediaIDs.vt != VT_BSTR || !slideshow_) return E_FAIL;
    try {
        for (std::int32_t id : identifiers(mediaIDs)) {
            if (!findBy(slideshow_, u"MediaID", id)) continue;
            // Read before the deletion, because the fields of a deleted record can no longer be
            // read.
            const SlideRecord r = readRecord(slideshow_);
            removeCurrent(slideshow_);
            const LONG kind = r.mediaType % 4;
            // The range is tested along with the kind, since a code outside it can leave the same
            // remainder: 10 % 4 is 2 as well.
            if (r.mediaType >= 0 && r.mediaType <= 7 && kind == 2) {
                // Its own sound, wherever it sits.
                if (findBy(slideshow_, u"MediaID", r.attached)) {
                    // The record is removed only if it really is the sound of a picture, so an
                    // attached number that leads to another kind of record deletes nothing more.
                    const LONG code = intValue(slideshow_->GetCollect(Variant(u"MediaType")));
                    if (code == 3 || code == 7) removeCurrent(slideshow_);
                }
            } else if (r.mediaType >= 0 && r.mediaType <= 7 && kind == 3) {
                // Every picture that played this sound becomes a plain picture.
                while (findBy(slideshow_, u"AttachedSongID", r.mediaID)) {
                    const LONG code = intValue(slideshow_->GetCollect(Variant(u"MediaType")));
                    if (code != 2 && code != 6) break;
                    setField(slideshow_, u"MediaType", Variant(LONG(code - 1)));
                    setField(slideshow_, u"DurationSeconds", Variant(kDefaultDuration));
                }
            }
            if (slideshow_->GetRecordCount() <= 0) break;
        }
        return S_OK;
    } catch (const com::ComError&) {
        return E_FAIL;
    }
}

// Reloads the slideshow from its document, so edits not yet written are dropped. The new entries
// are added to the recordset alone; createSlideshowFromRecordset has to be called to store them.
HRESULT CPCContentMgr6::appendMediaAssets(VARIANT mediaFilePaths, LONG mediaType,
                                          BSTR slideShowFilePath, LONG sourceType) {
    if (mediaFilePaths.vt != VT_BSTR || blankPath(slideShowFilePath)) return E_FAIL;
    {
        // Only the slideshow_ that parseXML sets is needed. The block ends the life of the clone
        // right away.
        Variant parsed;
        if (FAILED(parseXML(slideShowFilePath, sourceType, &parsed))) return E_FAIL;
    }
    if (!slideshow_) return E_FAIL;
    SlideRecord values;
    // Media type 1 adds pictures to the foreground, as code 5 with the default duration and
    // transition; 0 adds sounds on their own to the background.
    if (mediaType == 1) {
        values.mediaType = 5;
        values.duration = kDefaultDuration;
        values.transition = kDefaultTransition;
    } else if (mediaType == 0) {
        values.mediaType = 0;
    } else {
        return E_FAIL;
    }
    const std::u16string drive = connectedDrive();
    try {
        for (const std::u16string& path : splitText(com::bstrText(mediaFilePaths.bstrVal), u'|')) {
            // Paths are separated by "|". A file that is not on the same side as the slideshow,
            // computer or player, is left out without an error.
            if (classifyMediaPath(path) != sourceType) continue;
            SlideRecord r = values;
            r.path = path;
            // A player slideshow names its files below the player's root.
            if (sourceType == 4 && path.find(u':') != std::u16string::npos) {
                if (path.size() < 3) return E_FAIL;
                // Removes the three characters of the drive: "E:\Pics\a.jpg" is stored as
                // "Pics\a.jpg".
                r.path = path.substr(3);
            }
            r.mediaID = nextMediaID(slideshow_);
            appendRecord(slideshow_, r);
        }
        return S_OK;
    } catch (const com::ComError&) {
        return E_FAIL;
    }
}

// Like appendMediaAssets, this reloads the slideshow from its document and leaves the storing to
// the caller. Copied records get new MediaIDs, and the links between pictures and sounds are
// rebuilt to match.
HRESULT CPCContentMgr6::appendMediaAssetsFromSlideshow(VARIANT selectedRecordset,
                                                       BSTR slideShowFilePath, LONG sourceType) {
    if (selectedRecordset.vt != VT_DISPATCH || !selectedRecordset.pdispVal ||
        blankPath(slideShowFilePath))
        return E_FAIL;
    {
        Variant parsed;
        if (FAILED(parseXML(slideShowFilePath, sourceType, &parsed))) return E_FAIL;
    }
    try {
        ComPtr<_Recordset> selected;
        if (FAILED(
                selectedRecordset.pdispVal->QueryInterface(IID__Recordset, selected.putVoid())) ||
            !selected)
            return E_FAIL;
        const std::vector<SlideRecord> picked = readAll(selected);
        // The first record decides for the whole selection. If it is on the other side, or nothing
        // is selected, the call adds nothing and still succeeds.
        if (picked.empty() || classifyMediaPath(picked.front().path) != sourceType || !slideshow_)
            return S_OK;
        auto byID = [&](LONG id) {
            return std::find_if(picked.begin(), picked.end(),
                                [&](const SlideRecord& s) { return s.mediaID == id; });
        };
        for (const SlideRecord& r : picked) {
            const LONG code = r.mediaType;
            SlideRecord copy = r;
            if (code == 2 || code == 6) {
                auto sound = byID(r.attached);
                if (sound != picked.end()) {
                    copy.mediaID = nextMediaID(slideshow_);
                    // The picture takes the next free number and its sound the one after. If the
                    // highest MediaID is 7, the picture becomes 8 and names 9. That number is free
                    // because 8 is itself above all others.
                    copy.attached = copy.mediaID + 1;
                    appendRecord(slideshow_, copy);
                    SlideRecord s;
                    s.mediaID = copy.attached;
                    s.path = sound->path;
                    s.mediaType = sound->mediaType;
                    appendRecord(slideshow_, s);
                    continue;
                }
                // The sound was not selected, so the copy becomes a plain picture: 2 turns into 1
                // and 6 into 5. Its duration came with the sound and goes back to the default.
                copy.mediaType = code - 1;
                copy.duration = kDefaultDuration;
                copy.attached = -1;
            } else if (code == 3 || code == 7) {
                auto picture =
                    std::find_if(picked.begin(), picked.end(),
                                 [&](const SlideRecord& p) { return p.attached == r.mediaID; });
                if (picture != picked.end()) continue;  // added with its picture
                // Selected without its picture, the sound goes on as one of its own, since the
                // writer skips codes 3 and 7 unless a picture names them.
                copy.mediaType = code == 3 ? 0 : 4;
            }
            copy.attached = -1;  // only a pair's picture names a sound
            copy.mediaID = nextMediaID(slideshow_);
            appendRecord(slideshow_, copy);
        }
        // The caller's own recordset is closed once the records are added, so it cannot be read
        // afterwards. The early returns above leave it open.
        if (selected->GetState() == adStateOpen) selected->Close();
        return S_OK;
    } catch (const com::ComError&) {
        return E_FAIL;
    }
}

// The attribute type chooses what the value means: 0 is the target section, 1 a transition code, 2
// a duration and 3 a caption. Unknown MediaIDs are skipped, and so are records the attribute does
// not apply to.
HRESULT CPCContentMgr6::updateAssetAttributes(VARIANT mediaIDs, LONG attributeType, BSTR value) {
    if (mediaIDs.vt != VT_BSTR || attributeType < 0 || attributeType > 3) return E_FAIL;
    if (!slideshow_) return E_FAIL;
    const std::u16string text(com::bstrText(value));
    try {
        for (std::int32_t id : identifiers(mediaIDs)) {
            if (!findBy(slideshow_, u"MediaID", id)) continue;
            const SlideRecord r = readRecord(slideshow_);
            const LONG code = r.mediaType;
            const bool picture = code == 1 || code == 2 || code == 5 || code == 6;
            switch (attributeType) {
                case 1:
                    if (picture) setField(slideshow_, u"Transition", Variant(transitionName(text)));
                    break;
                case 2:
                    // Plain pictures only: a picture with a sound keeps the duration that came
                    // with it.
                    if (code == 1 || code == 5)
                        setField(slideshow_, u"DurationSeconds", Variant(text));
                    break;
                case 3:
                    if (picture) setField(slideshow_, u"Caption", Variant(text));
                    break;
                case 0: {
                    const LONG moved = relocatedMediaType(code, text);
                    if (moved == code) break;
                    // A move: the copy is appended at the end of its new section's records and
                    // the original (with its own sound) leaves.
                    SlideRecord copy = r;
                    copy.mediaType = moved;
                    copy.attached = -1;
                    std::optional<SlideRecord> sound;
                    if (code == 2 || code == 6) {
                        // If the sound cannot be found, the picture stays where it is. The break
                        // leaves the switch, and the loop goes on with the next MediaID.
                        if (!findBy(slideshow_, u"MediaID", r.attached)) break;
                        sound = readRecord(slideshow_);
                    }
                    // The copy goes in before the original leaves, so nextMediaID cannot give out
                    // the old number again. For picture 3 with sound 4 and a highest MediaID of 7,
                    // the copies become 8 and 9, and then 4 and 3 are removed. Clients have to
                    // look up the new numbers.
                    copy.mediaID = nextMediaID(slideshow_);
                    if (sound) copy.attached = copy.mediaID + 1;
                    appendRecord(slideshow_, copy);
                    if (sound) {
                        SlideRecord s;
                        s.mediaID = copy.attached;
                        s.path = sound->path;
                        s.mediaType = moved == 2 ? 3 : 7;
                        appendRecord(slideshow_, s);
                        if (findBy(slideshow_, u"MediaID", sound->mediaID))
                            removeCurrent(slideshow_);
                    }
                    // The cursor is on another record by now, so the original is found again by
                    // its number.
                    if (findBy(slideshow_, u"MediaID", r.mediaID)) removeCurrent(slideshow_);
                    break;
                }
            }
        }
        return S_OK;
    } catch (const com::ComError&) {
        return E_FAIL;
    }
}

HRESULT CPCContentMgr6::getSlideShowIDFromPath(BSTR path, LONG sourceType, LONG* slideshowID) {
    if (!slideshowID) return E_POINTER;
    *slideshowID = 0;
    // The database is searched for the resolved location, so a slideshow on the player is found
    // under its drive and file name and not under the path passed in. On failure the ID stays 0.
    std::u16string location;
    if (FAILED(resolveSlideshowPath(com::bstrText(path), sourceType, location)) || !database_)
        return E_FAIL;
    std::int32_t id = 0;
    HRESULT hr = database_->getPKFromStrField(u"SlideShows", u"SlideShowFilePath", location,
                                              u"SlideShowID", id);
    if (FAILED(hr)) return E_FAIL;
    *slideshowID = id;
    return S_OK;
}

}  // namespace talmo::catalog
