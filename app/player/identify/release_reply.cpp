/*
 * Reads release replies into ReleaseRecord values. parseReleases loads the XML, accepts three
 * document shapes and hands each release to readRelease, which picks one medium and reads its
 * tracks. Missing elements need no checks on the way: an empty Node gives empty texts and no
 * children, so absent data ends as empty fields. loadReply and readCredit also serve the song
 * reply parsers.
 */
#include "release_reply.h"

#include "reply_node.h"
#include "win/utf.h"

namespace talmo::identify {

namespace {

using com::Bstr;
using com::ComPtr;

// The first four characters of a date when they are digits, else empty.
std::u16string yearOf(const std::u16string& date) {
    // "1994-05" gives "1994", while "199" stops at three digits and gives an empty year.
    std::size_t digits = 0;
    while (digits < date.size() && digits < 4 && date[digits] >= u'0' && date[digits] <= u'9')
        ++digits;
    return digits == 4 ? date.substr(0, 4) : std::u16string();
}

// The track's own title and credit win over the recording's. The title falls back when its text is
// empty, the credit only when its element is absent.
TrackRecord readTrack(const Node& track) {
    TrackRecord t;
    const Node recording = track.child(u"recording");
    t.title = track.childText(u"title");
    if (t.title.empty()) t.title = recording.childText(u"title");
    t.recordingId = recording.attribute(u"id");
    t.disambiguation = recording.childText(u"disambiguation");
    t.year = yearOf(recording.childText(u"first-release-date"));
    Node credit = track.child(u"artist-credit");
    if (!credit) credit = recording.child(u"artist-credit");
    readCredit(credit, t.credit, t.artist);
    return t;
}

// The medium holding the disc, else the one at `position`, else the first.
Node mediumOf(const Node& release, std::u16string_view discId, int position) {
    const std::vector<Node> media = release.child(u"medium-list").children(u"medium");
    if (media.empty()) return {};
    // With a disc identifier given, the position is not tried, even if no medium lists that disc;
    // the first medium is then taken. Positions are compared as text, so "02" does not match 2.
    if (position > 0 && discId.empty()) {
        const std::u16string wanted = toUtf16(std::to_string(position));
        for (const Node& m : media)
            if (m.childText(u"position") == wanted) return m;
    }
    // The test for an empty discId matters because a missing id attribute also reads as empty and
    // would otherwise match.
    for (const Node& m : media)
        for (const Node& d : m.child(u"disc-list").children(u"disc"))
            if (!discId.empty() && d.attribute(u"id") == discId) return m;
    return media.front();
}

// A medium's position, 0 when it is none.
int number(const std::u16string& text) {
    // Four digits at most keep the value within 9999, so the sum below cannot overflow.
    if (text.empty() || text.size() > 4) return 0;
    int v = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return 0;
        v = v * 10 + (c - u'0');
    }
    return v;
}

// The genre with the most votes; the first of equals.
std::u16string topGenre(const Node& list) {
    std::u16string best;
    // Starts below zero so that a genre with a zero or missing count can still be chosen.
    long bestVotes = -1;
    for (const Node& g : list.children(u"genre")) {
        long votes = 0;
        for (char16_t c : g.attribute(u"count")) {
            // Parsing stops at the first other character and keeps what came before, so "12x"
            // counts as 12. The bound keeps the result below 1000000010, which fits a 32-bit long.
            if (c < u'0' || c > u'9' || votes > 100000000) break;
            votes = votes * 10 + (c - u'0');
        }
        if (votes > bestVotes) {
            bestVotes = votes;
            best = g.childText(u"name");
        }
    }
    return best;
}

ReleaseRecord readRelease(const Node& r, std::u16string_view discId, int medium) {
    ReleaseRecord out;
    out.id = r.attribute(u"id");
    out.discId = std::u16string(discId);
    out.title = r.childText(u"title");
    // readCredit needs a place for the first name, but a release keeps only the joined credit.
    std::u16string first;
    readCredit(r.child(u"artist-credit"), out.credit, first);
    // Only the first label entry is read, so the label and the catalogue number belong together.
    const Node labelInfo = r.child(u"label-info-list").child(u"label-info");
    out.label = labelInfo.child(u"label").childText(u"name");
    out.catalogNumber = labelInfo.childText(u"catalog-number");
    out.year = yearOf(r.childText(u"date"));
    out.disambiguation = r.childText(u"disambiguation");
    out.genre = topGenre(r.child(u"genre-list"));
    const Node group = r.child(u"release-group");
    out.releaseType = group.attribute(u"type");
    if (out.releaseType.empty()) out.releaseType = group.childText(u"primary-type");
    const Node held = mediumOf(r, discId, medium);
    // Read from the medium chosen, not copied from the argument, since mediumOf may have fallen
    // back to the first one.
    out.medium = number(held.childText(u"position"));
    for (const Node& t : held.child(u"track-list").children(u"track")) {
        if (out.tracks.size() >= kMaxMediumTracks) break;
        out.tracks.push_back(readTrack(t));
    }
    return out;
}

}  // namespace

// Each failure gives an empty Node, whose name is empty, so callers need only test the root's
// name.
Node loadReply(std::u16string_view xml) {
    ComPtr<IXMLDOMDocument> doc;
    if (FAILED(CoCreateInstance(CLSID_DOMDocument40, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IXMLDOMDocument, doc.putVoid())) ||
        !doc)
        return {};
    VARIANT_BOOL ok = VARIANT_FALSE;
    // loadXML reports malformed text with S_FALSE, which FAILED would let through, hence the
    // comparison with S_OK.
    if (doc->loadXML(Bstr(xml), &ok) != S_OK || ok != VARIANT_TRUE) return {};
    ComPtr<IXMLDOMElement> rootElement;
    if (doc->get_documentElement(rootElement.put()) != S_OK || !rootElement) return {};
    return Node{ComPtr<IXMLDOMNode>(rootElement.get())};
}

// Both outputs are added to, not reset, so callers pass empty strings. The name in the credit
// itself is preferred to the artist's own.
void readCredit(const Node& credit, std::u16string& all, std::u16string& first) {
    for (const Node& nc : credit.children(u"name-credit")) {
        std::u16string name = nc.childText(u"name");
        if (name.empty()) name = nc.child(u"artist").childText(u"name");
        if (first.empty()) first = name;
        all += name + nc.attribute(u"joinphrase");
    }
    // Each piece was cut on its own, but their sum can still exceed the limit.
    all = Node::cut(std::move(all));
}

bool parseReleases(std::u16string_view xml, std::u16string_view discId,
                   std::vector<ReleaseRecord>& out, int medium) {
    out.clear();
    const Node root = loadReply(xml);
    if (root.name() != u"metadata") return false;
    const Node disc = root.child(u"disc");
    const Node list = disc ? disc.child(u"release-list") : root.child(u"release-list");
    // A disc without a release list is a valid answer: the loop finds nothing and the result is
    // true with an empty list.
    if (disc || list) {
        for (const Node& r : list.children(u"release"))
            out.push_back(readRelease(r, discId, medium));
        return true;
    }
    if (const Node release = root.child(u"release")) {
        out.push_back(readRelease(release, discId, medium));
        return true;
    }
    return false;
}

}  // namespace talmo::identify
