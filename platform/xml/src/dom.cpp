// The DOM classes over pugixml. A document object owns one pugi document; elements made by
// createElement live under a hidden holder element of that document until appendChild moves
// them into the tree, so moves never copy and node objects stay valid. The holder is never
// serialised and never seen through the node interface.
#include <pugixml.hpp>

#include <memory>
#include <mutex>
#include <sstream>

#include "win/comserver.h"
#include "win/comutil.h"
#include "win/file.h"
#include "win/msxml.h"
#include "win/path.h"
#include "win/utf.h"

namespace talmo::xml {
namespace {

using com::ComPtr;

using com::bstrText;

// The name only labels the node. The holder is recognised by comparing handles, so a loaded
// element that happens to carry the same name is still treated as an ordinary one.
constexpr const char* kHolder = "talmo-detached";

// Shared by the document object and every node object made from it. A pugi::xml_node is a bare
// handle that owns nothing, so the shared pointer to this struct is what keeps a node's memory
// alive after the document object is released or has loaded something else.
struct Storage {
    pugi::xml_document doc;
    pugi::xml_node holder;
    Storage() { holder = doc.append_child(kHolder); }
    bool isHolder(pugi::xml_node n) const { return n == holder; }
    // Whether n is inside the document proper (not detached, not the holder).
    bool attached(pugi::xml_node n) const {
        for (pugi::xml_node p = n; p; p = p.parent())
            if (p == holder) return false;
        return true;
    }
};

// The length is passed explicitly because a view need not end in a null. The caller owns the
// returned BSTR.
BSTR toBstr(std::u16string_view s) {
    return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

// Walks depth first, so the text comes out in document order: <a>x<b>y</b>z</a> gives "xyz". Nodes
// that are neither text nor CDATA add nothing of their own.
void collectText(pugi::xml_node n, std::string& out) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
        out += n.value();
        return;
    }
    for (pugi::xml_node c : n.children())
        collectText(c, out);
}

std::string serialise(pugi::xml_node n) {
    std::ostringstream os;
    // Raw format adds no indentation or line breaks. Added ones would come back as text nodes when
    // the result is loaded with preserveWhiteSpace set.
    n.print(os, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return os.str();
}

// One class serves elements, text and other node kinds, so the element-only calls check the node
// type themselves. Each navigation call creates a new object, so two different interface pointers
// may stand for the same node. The static helpers take plain pugi nodes so that Document can use
// them on its top level too.
class Node final : public com::SimpleUnknown<Node, IXMLDOMElement, IXMLDOMNode> {
  public:
    Node(std::shared_ptr<Storage> s, pugi::xml_node n) : store_(std::move(s)), node_(n) {}
    pugi::xml_node node() const { return node_; }
    Storage* storage() const { return store_.get(); }

    HRESULT get_nodeName(BSTR* name) override { return nodeName(node_, name); }
    HRESULT get_text(BSTR* text) override { return textOf(node_, text); }
    HRESULT put_text(BSTR text) override { return setText(node_, text); }
    HRESULT get_firstChild(IXMLDOMNode** child) override {
        return wrap(store_, firstChildOf(*store_, node_), child);
    }
    HRESULT get_nextSibling(IXMLDOMNode** sibling) override {
        if (!sibling) return E_POINTER;
        pugi::xml_node n = node_.next_sibling();
        if (n && store_->isHolder(n)) n = n.next_sibling();
        // All elements from createElement sit side by side under the holder. Without this line,
        // creating a and then b would make b appear as the next sibling of a.
        if (node_.parent() == store_->holder) n = {};  // detached nodes have no siblings
        return wrap(store_, n, sibling);
    }
    HRESULT appendChild(IXMLDOMNode* child, IXMLDOMNode** added) override {
        return append(store_, node_, child, added);
    }
    HRESULT get_xml(BSTR* xml) override {
        if (!xml) return E_POINTER;
        *xml = toBstr(toUtf16(serialise(node_)));
        return S_OK;
    }
    HRESULT getAttribute(BSTR name, VARIANT* value) override {
        if (!value) return E_POINTER;
        // The variant is treated as pure output: its earlier content is overwritten, not freed. It
        // is set to VT_NULL first so that each S_FALSE return below leaves it readable. An
        // attribute that exists but is empty still answers S_OK with an empty VT_BSTR.
        VariantInit(value);
        value->vt = VT_NULL;
        const std::string wanted = toUtf8(bstrText(name));
        if (wanted.empty() || node_.type() != pugi::node_element) return S_FALSE;
        pugi::xml_attribute a = node_.attribute(wanted.c_str());
        if (!a) return S_FALSE;
        value->vt = VT_BSTR;
        value->bstrVal = toBstr(toUtf16(a.value()));
        return S_OK;
    }

    static HRESULT nodeName(pugi::xml_node n, BSTR* name) {
        if (!name) return E_POINTER;
        switch (n.type()) {
            case pugi::node_pcdata:
                *name = toBstr(u"#text");
                break;
            case pugi::node_cdata:
                *name = toBstr(u"#cdata-section");
                break;
            case pugi::node_document:
                *name = toBstr(u"#document");
                break;
            case pugi::node_comment:
                *name = toBstr(u"#comment");
                break;
            default:
                *name = toBstr(toUtf16(n.name()));
        }
        return S_OK;
    }
    static HRESULT textOf(pugi::xml_node n, BSTR* text) {
        if (!text) return E_POINTER;
        std::string s;
        collectText(n, s);
        *text = toBstr(toUtf16(s));
        return S_OK;
    }
    static HRESULT setText(pugi::xml_node n, BSTR text) {
        std::string value = toUtf8(bstrText(text));
        // Text and CDATA nodes are changed in place; an element instead loses all its children,
        // nested elements included, and gets a single text node. Setting "y" on <a>x<b/></a>
        // leaves <a>y</a>.
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata)
            return n.set_value(value.c_str()) ? S_OK : E_FAIL;
        if (n.type() != pugi::node_element) return E_FAIL;
        while (n.first_child())
            n.remove_child(n.first_child());
        // An empty value leaves the element without any child, so get_firstChild then answers
        // S_FALSE rather than an empty text node.
        if (value.empty()) return S_OK;
        return n.append_child(pugi::node_pcdata).set_value(value.c_str()) ? S_OK : E_OUTOFMEMORY;
    }
    static pugi::xml_node firstChildOf(const Storage& s, pugi::xml_node n) {
        pugi::xml_node c = n.first_child();
        // Matters only when n is the document node, the holder's parent. In a new document the
        // holder is the only child, so the step to its sibling gives an empty node and the caller
        // sees no child.
        if (c && s.isHolder(c)) c = c.next_sibling();
        return c;
    }
    static HRESULT wrap(const std::shared_ptr<Storage>& s, pugi::xml_node n, IXMLDOMNode** out) {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!n) return S_FALSE;
        auto* node = new Node(s, n);
        // This is the caller's reference; the caller must release it.
        node->AddRef();
        *out = static_cast<IXMLDOMElement*>(node);
        return S_OK;
    }
    static HRESULT append(const std::shared_ptr<Storage>& s, pugi::xml_node parent,
                          IXMLDOMNode* child, IXMLDOMNode** added) {
        if (added) *added = nullptr;
        if (!child) return E_INVALIDARG;
        // Only our own nodes can move (a document cannot become a child).
        ComPtr<IXMLDOMElement> element;
        if (FAILED(child->QueryInterface(IID_IXMLDOMElement, element.putVoid())) || !element)
            return E_INVALIDARG;
        auto* c = static_cast<Node*>(element.get());
        // Loading gives the document a new Storage, so nodes obtained before a load are refused
        // here as well.
        if (c->storage() != s.get()) return E_INVALIDARG;  // nodes of another document
        // The walk starts at the parent itself and goes up to the root. With <a><b/></a>,
        // appending a to b visits b, then a, and is refused, since a would end up below itself.
        for (pugi::xml_node p = parent; p; p = p.parent())
            if (p == c->node_) return E_INVALIDARG;  // a node into itself
        // pugixml accepts only an element or the document as parent, so appending to a text node
        // yields an empty result and E_FAIL, with the child left where it was.
        pugi::xml_node moved = parent.append_move(c->node_);
        if (!moved) return E_FAIL;
        // The new node lands behind the holder, so the holder is moved again: [holder, a] becomes
        // [a, holder].
        if (parent.type() == pugi::node_document) {  // keep the holder last at the top
            pugi::xml_node h = s->holder;
            s->doc.append_move(h);
            s->holder = h;
        }
        c->node_ = moved;
        // The answer is the caller's own object with one more reference, so both pointers need a
        // release.
        if (added) {
            *added = child;
            child->AddRef();
        }
        return S_OK;
    }

  private:
    friend class com::SimpleUnknown<Node, IXMLDOMElement, IXMLDOMNode>;
    ~Node() = default;
    std::shared_ptr<Storage> store_;
    pugi::xml_node node_;
};

// Holds the current tree and the settings for the next load. A successful load replaces the whole
// Storage instead of editing it: node objects from the earlier tree keep that tree alive and
// usable, but changes made through them no longer reach this document.
class Document final : public com::SimpleUnknown<Document, IXMLDOMDocument, IXMLDOMNode> {
  public:
    Document() : store_(std::make_shared<Storage>()) {}

    HRESULT get_nodeName(BSTR* name) override { return Node::nodeName(store_->doc, name); }
    HRESULT get_text(BSTR* text) override {
        if (!text) return E_POINTER;
        std::string s;
        // The holder is skipped here, or the text of elements not yet placed would show up in the
        // document's text.
        for (pugi::xml_node c : store_->doc.children())
            if (!store_->isHolder(c)) collectText(c, s);
        *text = toBstr(toUtf16(s));
        return S_OK;
    }
    HRESULT put_text(BSTR) override { return E_FAIL; }
    HRESULT get_firstChild(IXMLDOMNode** child) override {
        return Node::wrap(store_, Node::firstChildOf(*store_, store_->doc), child);
    }
    HRESULT get_nextSibling(IXMLDOMNode** sibling) override {
        if (!sibling) return E_POINTER;
        *sibling = nullptr;
        return S_FALSE;
    }
    HRESULT appendChild(IXMLDOMNode* child, IXMLDOMNode** added) override {
        return Node::append(store_, store_->doc, child, added);
    }
    HRESULT get_xml(BSTR* xml) override {
        if (!xml) return E_POINTER;
        *xml = toBstr(toUtf16(text()));
        return S_OK;
    }

    // Loading is synchronous whatever is asked: load returns only when the tree is in place or the
    // attempt has failed.
    HRESULT put_async(VARIANT_BOOL) override { return S_OK; }
    HRESULT put_preserveWhiteSpace(VARIANT_BOOL v) override {
        // Read when the next load parses; a tree already loaded keeps its text nodes as they are.
        // Any nonzero value counts as true.
        preserveWhiteSpace_ = v != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT put_validateOnParse(VARIANT_BOOL) override { return S_OK; }
    // External resources are never fetched, whatever is asked.
    HRESULT put_resolveExternals(VARIANT_BOOL) override { return S_OK; }
    HRESULT createElement(BSTR tagName, IXMLDOMElement** element) override {
        if (!element) return E_POINTER;
        *element = nullptr;
        std::string name = toUtf8(bstrText(tagName));
        if (name.empty()) return E_INVALIDARG;
        // Under the holder the element is left out of get_xml, save and get_documentElement until
        // appendChild moves it.
        pugi::xml_node n = store_->holder.append_child(name.c_str());
        if (!n) return E_OUTOFMEMORY;
        auto* node = new Node(store_, n);
        node->AddRef();
        *element = node;
        return S_OK;
    }
    HRESULT get_documentElement(IXMLDOMElement** root) override {
        if (!root) return E_POINTER;
        *root = nullptr;
        // The holder is itself an element, so without the check an empty document would answer it
        // as its root.
        for (pugi::xml_node c : store_->doc.children())
            if (c.type() == pugi::node_element && !store_->isHolder(c)) {
                auto* node = new Node(store_, c);
                node->AddRef();
                *root = node;
                return S_OK;
            }
        return S_FALSE;
    }
    HRESULT load(VARIANT source, VARIANT_BOOL* ok) override {
        if (ok) *ok = VARIANT_FALSE;
        // A wrong variant type is a caller's error, not a load result: the tree and the stored
        // error code stay as they were.
        if (source.vt != VT_BSTR) return E_INVALIDARG;
        auto native = fs::toNative(bstrText(source.bstrVal));
        pugi::xml_document loaded;
        pugi::xml_parse_result r;
        if (native) r = loaded.load_file(native->c_str(), parseOptions());
        // A path that has no native form is never opened and leaves r at its default status, so it
        // needs its own test. It is reported like a missing or unreadable file, and the old tree
        // stays.
        if (!native || r.status == pugi::status_file_not_found ||
            r.status == pugi::status_io_error) {
            parseError_ = XML_E_FILE_NOT_FOUND;
            return S_FALSE;
        }
        return adopt(loaded, r, ok);
    }
    HRESULT loadXML(BSTR text, VARIANT_BOOL* ok) override {
        if (ok) *ok = VARIANT_FALSE;
        const std::string bytes = toUtf8(bstrText(text));
        pugi::xml_document loaded;
        // The bytes were just converted to UTF-8, so the encoding is fixed rather than detected. A
        // declaration that says encoding="iso-8859-1" therefore has no effect on how the text is
        // read.
        pugi::xml_parse_result r =
            loaded.load_buffer(bytes.data(), bytes.size(), parseOptions(), pugi::encoding_utf8);
        return adopt(loaded, r, ok);
    }
    HRESULT save(VARIANT destination) override {
        if (destination.vt != VT_BSTR) return E_INVALIDARG;
        const std::u16string path(bstrText(destination.bstrVal));
        // Tested before opening so that an unusable path answers E_FAIL, while a file that cannot
        // be opened answers E_ACCESSDENIED.
        if (!fs::toNative(path)) return E_FAIL;
        // The files layer's replacing write: the old document stays whole until the new one is.
        HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) return E_ACCESSDENIED;
        const std::string s = text();
        DWORD done = 0;
        // A short write counts as a failure even when WriteFile itself reports success.
        bool written = WriteFile(f, s.data(), static_cast<DWORD>(s.size()), &done, nullptr) &&
                       done == s.size();
        // Must come before CloseHandle, while the handle is still valid, so that partial content
        // does not replace the old file.
        if (!written) fs::discardNewContent(f);
        // CloseHandle stands on the left so that it runs even after a failed write; the other way
        // round, && would skip it and leak the handle. A failed close also fails the save.
        written = CloseHandle(f) && written;
        return written ? S_OK : E_FAIL;
    }
    HRESULT get_parseErrorCode(LONG* code) override {
        if (!code) return E_POINTER;
        *code = parseError_;
        return S_OK;
    }

  private:
    friend class com::SimpleUnknown<Document, IXMLDOMDocument, IXMLDOMNode>;
    ~Document() = default;
    // No DOCTYPE processing, so no entity of a DTD is ever expanded.
    unsigned parseOptions() const {
        // The default options leave comments, processing instructions and the XML declaration out
        // of the tree, so they are absent from get_xml and from a saved copy.
        unsigned options = pugi::parse_default;
        // With this flag <a> <b/></a> has a text node " " as the first child of a; without it the
        // first child is b.
        if (preserveWhiteSpace_) options |= pugi::parse_ws_pcdata;
        return options;
    }
    // Takes a parsed document as the tree, or keeps the old tree on a parse failure.
    HRESULT adopt(const pugi::xml_document& loaded, const pugi::xml_parse_result& r,
                  VARIANT_BOOL* ok) {
        // An empty text ends here too, since it has no root element. The callers have already set
        // ok to VARIANT_FALSE, so this path leaves it alone.
        if (!r || !loaded.document_element()) {
            parseError_ = XML_E_MALFORMED;
            return S_FALSE;
        }
        // The new tree is built completely before store_ changes. Nodes belong to their pugi
        // document, so they are copied, and inserting each one before the holder keeps both their
        // order and the holder's last place: [c1, holder], then [c1, c2, holder].
        auto fresh = std::make_shared<Storage>();
        for (pugi::xml_node c : loaded.children())
            fresh->doc.insert_copy_before(c, fresh->holder);
        store_ = fresh;
        parseError_ = 0;
        if (ok) *ok = VARIANT_TRUE;
        return S_OK;
    }
    std::string text() const {
        std::string s;
        // Serialises the top-level nodes one by one, because printing the document as a whole
        // would include the holder.
        for (pugi::xml_node c : store_->doc.children())
            if (!store_->isHolder(c)) s += serialise(c);
        return s;
    }
    std::shared_ptr<Storage> store_;
    bool preserveWhiteSpace_ = false;
    LONG parseError_ = 0;
};

class Factory final : public com::SimpleUnknown<Factory, IClassFactory> {
  public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* d = new Document;
        // A temporary reference held across QueryInterface. On success the count goes 1, 2, 1 and
        // the caller owns the last one; for an interface the class lacks it goes 1, 0 and Release
        // destroys the document.
        d->AddRef();
        HRESULT hr = d->QueryInterface(riid, ppv);
        d->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

  private:
    friend class com::SimpleUnknown<Factory, IClassFactory>;
    ~Factory() = default;
};

// Shared by the registration at load time and any explicit call, so the class identifiers are
// registered once however often registerClasses runs. Its constructor is constexpr, so the flag is
// ready before gAutoRegistered is initialised.
std::once_flag gRegistered;

}  // namespace

void registerClasses() {
    std::call_once(gRegistered, [] {
        for (const CLSID* clsid : {&CLSID_DOMDocument, &CLSID_DOMDocument40}) {
            auto* f = new Factory;
            f->AddRef();
            DWORD cookie = 0;
            CoRegisterClassObject(*clsid, f, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
            // Drops only the local reference; the registration holds its own for as long as it
            // lasts.
            f->Release();
        }
    });
}

namespace {
// The comma expression exists to run the call during static initialisation; the value itself
// carries no information.
const bool gAutoRegistered = (registerClasses(), true);
}  // namespace

}  // namespace talmo::xml
