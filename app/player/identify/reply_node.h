// An XML reply of the identification services, walked by element name through the platform's
// document object model. Texts are cut to kMaxReplyText.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "release_reply.h"
#include "win/comutil.h"
#include "win/msxml.h"

namespace talmo::identify {

// A node of the document, walked by element name. Texts are read from an element's own text
// children only, so a deeply nested reply never drives a deep recursion.
class Node {
  public:
    Node() = default;
    explicit Node(com::ComPtr<IXMLDOMNode> n) : node_(std::move(n)) {}
    explicit operator bool() const { return node_.get() != nullptr; }

    std::u16string name() const {
        com::Bstr b;
        if (!node_ || FAILED(node_->get_nodeName(&b))) return {};
        return b.str();
    }
    std::vector<Node> children(std::u16string_view wanted = {}) const {
        std::vector<Node> out;
        if (!node_) return out;
        com::ComPtr<IXMLDOMNode> c;
        if (node_->get_firstChild(c.put()) != S_OK) return out;
        while (c) {
            Node n(c);
            if (wanted.empty() || n.name() == wanted) out.push_back(n);
            com::ComPtr<IXMLDOMNode> next;
            if (c->get_nextSibling(next.put()) != S_OK) break;
            c = next;
        }
        return out;
    }
    Node child(std::u16string_view wanted) const {
        if (!node_) return {};
        com::ComPtr<IXMLDOMNode> c;
        if (node_->get_firstChild(c.put()) != S_OK) return {};
        while (c) {
            Node n(c);
            if (n.name() == wanted) return n;
            com::ComPtr<IXMLDOMNode> next;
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
            com::Bstr b;
            if (SUCCEEDED(c.node_->get_text(&b))) out += b.str();
            if (out.size() >= kMaxReplyText) break;
        }
        return cut(std::move(out));
    }
    std::u16string attribute(const char16_t* wanted) const {
        com::ComPtr<IXMLDOMElement> e;
        if (!node_ || FAILED(node_.queryInterface(e)) || !e) return {};
        com::Variant v;
        if (e->getAttribute(com::Bstr(wanted), &v) != S_OK || v.vt != VT_BSTR) return {};
        return cut(std::u16string(com::bstrText(v.bstrVal)));
    }
    std::u16string childText(std::u16string_view wanted) const { return child(wanted).text(); }

    static std::u16string cut(std::u16string s) {
        if (s.size() > kMaxReplyText) s.resize(kMaxReplyText);
        return s;
    }

  private:
    com::ComPtr<IXMLDOMNode> node_;
};

// The document element of `xml`; an empty node when the text is no XML.
Node loadReply(std::u16string_view xml);

// Credited names, each followed by its join phrase ("A feat. B"); the first name apart.
void readCredit(const Node& credit, std::u16string& all, std::u16string& first);

}  // namespace talmo::identify
