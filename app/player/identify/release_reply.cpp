#include "release_reply.h"

#include "win/comutil.h"
#include "win/msxml.h"

namespace talmo::identify {

namespace {

using com::Bstr;
using com::ComPtr;

// A node of the document, walked by element name. Texts are read from an element's own text
// children only, so a deeply nested reply never drives a deep recursion.
class Node {
  public:
    Node() = default;
    explicit Node(ComPtr<IXMLDOMNode> n) : node_(std::move(n)) {}
    explicit operator bool() const { return node_.get() != nullptr; }

    std::u16string name() const {
        Bstr b;
        if (!node_ || FAILED(node_->get_nodeName(&b))) return {};
        return b.str();
    }
    std::vector<Node> children(std::u16string_view wanted = {}) const {
        std::vector<Node> out;
        if (!node_) return out;
        ComPtr<IXMLDOMNode> c;
        if (node_->get_firstChild(c.put()) != S_OK) return out;
        while (c) {
            Node n(c);
            if (wanted.empty() || n.name() == wanted) out.push_back(n);
            ComPtr<IXMLDOMNode> next;
            if (c->get_nextSibling(next.put()) != S_OK) break;
            c = next;
        }
        return out;
    }
    Node child(std::u16string_view wanted) const {
        if (!node_) return {};
        ComPtr<IXMLDOMNode> c;
        if (node_->get_firstChild(c.put()) != S_OK) return {};
        while (c) {
            Node n(c);
            if (n.name() == wanted) return n;
            ComPtr<IXMLDOMNode> next;
            if (c->get_nextSibling(next.put()) != S_OK) break;
            c = next;
        }
        return {};
    }
    std::u16string text() const {
        std::u16string out;
        for (const Node& c : children()) {
            const std::u16string n = c.name();
            if (n != u"#text" && n != u"#cdata-section") continue;
            Bstr b;
            if (SUCCEEDED(c.node_->get_text(&b))) out += b.str();
            if (out.size() >= kMaxReplyText) break;
        }
        return cut(std::move(out));
    }
    std::u16string attribute(const char16_t* wanted) const {
        ComPtr<IXMLDOMElement> e;
        if (!node_ || FAILED(node_.queryInterface(e)) || !e) return {};
        com::Variant v;
        if (e->getAttribute(Bstr(wanted), &v) != S_OK || v.vt != VT_BSTR) return {};
        return cut(std::u16string(com::bstrText(v.bstrVal)));
    }
    std::u16string childText(std::u16string_view wanted) const { return child(wanted).text(); }

    static std::u16string cut(std::u16string s) {
        if (s.size() > kMaxReplyText) s.resize(kMaxReplyText);
        return s;
    }

  private:
    ComPtr<IXMLDOMNode> node_;
};

// Credited names, each followed by its join phrase ("A feat. B"); the first name apart.
void readCredit(const Node& credit, std::u16string& all, std::u16string& first) {
    for (const Node& nc : credit.children(u"name-credit")) {
        std::u16string name = nc.childText(u"name");
        if (name.empty()) name = nc.child(u"artist").childText(u"name");
        if (first.empty()) first = name;
        all += name + nc.attribute(u"joinphrase");
    }
    all = Node::cut(std::move(all));
}

TrackRecord readTrack(const Node& track) {
    TrackRecord t;
    const Node recording = track.child(u"recording");
    t.title = track.childText(u"title");
    if (t.title.empty()) t.title = recording.childText(u"title");
    t.recordingId = recording.attribute(u"id");
    t.disambiguation = recording.childText(u"disambiguation");
    Node credit = track.child(u"artist-credit");
    if (!credit) credit = recording.child(u"artist-credit");
    readCredit(credit, t.credit, t.artist);
    return t;
}

// The medium holding the disc, else the first.
Node mediumOf(const Node& release, std::u16string_view discId) {
    const std::vector<Node> media = release.child(u"medium-list").children(u"medium");
    if (media.empty()) return {};
    for (const Node& m : media)
        for (const Node& d : m.child(u"disc-list").children(u"disc"))
            if (!discId.empty() && d.attribute(u"id") == discId) return m;
    return media.front();
}

ReleaseRecord readRelease(const Node& r, std::u16string_view discId) {
    ReleaseRecord out;
    out.id = r.attribute(u"id");
    out.discId = std::u16string(discId);
    out.title = r.childText(u"title");
    std::u16string first;
    readCredit(r.child(u"artist-credit"), out.credit, first);
    const Node labelInfo = r.child(u"label-info-list").child(u"label-info");
    out.label = labelInfo.child(u"label").childText(u"name");
    out.catalogNumber = labelInfo.childText(u"catalog-number");
    const std::u16string date = r.childText(u"date");
    std::size_t digits = 0;
    while (digits < date.size() && digits < 4 && date[digits] >= u'0' && date[digits] <= u'9')
        ++digits;
    if (digits == 4) out.year = date.substr(0, 4);
    out.disambiguation = r.childText(u"disambiguation");
    out.genre = r.child(u"genre-list").child(u"genre").childText(u"name");
    const Node group = r.child(u"release-group");
    out.releaseType = group.attribute(u"type");
    if (out.releaseType.empty()) out.releaseType = group.childText(u"primary-type");
    for (const Node& t : mediumOf(r, discId).child(u"track-list").children(u"track"))
        out.tracks.push_back(readTrack(t));
    return out;
}

}  // namespace

bool parseReleases(std::u16string_view xml, std::u16string_view discId,
                   std::vector<ReleaseRecord>& out) {
    out.clear();
    ComPtr<IXMLDOMDocument> doc;
    if (FAILED(CoCreateInstance(CLSID_DOMDocument40, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IXMLDOMDocument, doc.putVoid())) ||
        !doc)
        return false;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (doc->loadXML(Bstr(xml), &ok) != S_OK || ok != VARIANT_TRUE) return false;
    ComPtr<IXMLDOMElement> rootElement;
    if (doc->get_documentElement(rootElement.put()) != S_OK) return false;
    const Node root{ComPtr<IXMLDOMNode>(rootElement.get())};
    if (root.name() != u"metadata") return false;
    const Node disc = root.child(u"disc");
    const Node list = disc ? disc.child(u"release-list") : root.child(u"release-list");
    if (disc || list) {
        for (const Node& r : list.children(u"release"))
            out.push_back(readRelease(r, discId));
        return true;
    }
    if (const Node release = root.child(u"release")) {
        out.push_back(readRelease(release, discId));
        return true;
    }
    return false;
}

}  // namespace talmo::identify
