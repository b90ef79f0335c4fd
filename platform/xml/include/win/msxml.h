// The XML document object model: a small DOM over pugixml, reached as a COM class of the runtime
// under two class identifiers (the version-independent document and the version 4.0 one), both
// the same class. It covers what the components use: the load options (async,
// preserveWhiteSpace, validateOnParse, resolveExternals: stored, with whitespace-only text
// dropped unless preserveWhiteSpace is set), createElement, appendChild, text, documentElement,
// firstChild, nextSibling, nodeName, xml, load, loadXML, save and an element's getAttribute.
//
// - load takes a Windows-form path (VT_BSTR). A missing file answers S_FALSE with the parse
//   error code 0x800C0006; a malformed document S_FALSE with 0xC00CE502. DTDs and external
//   entities are never processed: a DOCTYPE is skipped, entities other than the five predefined
//   ones stay unexpanded.
// - loadXML parses a text under the same rules (a malformed text: S_FALSE, 0xC00CE502).
// - save writes UTF-8 without declaration and without added whitespace, replacing the file.
// - createElement gives an element outside the tree until appendChild places it; appendChild
//   moves a node (with its children) and answers the node itself.
// - Text nodes are named "#text"; text of an element is the concatenation of its text below.
#pragma once

#include "win/objbase.h"
#include "win/oleauto.h"

TALMO_DEFINE_GUID(CLSID_DOMDocument, "{F6D90F11-9C73-11D3-B32E-00C04F990BB4}");
TALMO_DEFINE_GUID(CLSID_DOMDocument40, "{88D969C0-F192-11D4-A65F-0040963251E5}");

// Parse error code of a document that could not be found.
inline constexpr LONG XML_E_FILE_NOT_FOUND = static_cast<LONG>(0x800C0006);
// Parse error code of a document that is not well formed.
inline constexpr LONG XML_E_MALFORMED = static_cast<LONG>(0xC00CE502);

struct IXMLDOMNode : IUnknown {
    virtual HRESULT get_nodeName(BSTR* name) = 0;
    virtual HRESULT get_text(BSTR* text) = 0;
    virtual HRESULT put_text(BSTR text) = 0;
    // S_FALSE with a null node when there is none.
    virtual HRESULT get_firstChild(IXMLDOMNode** child) = 0;
    virtual HRESULT get_nextSibling(IXMLDOMNode** sibling) = 0;
    virtual HRESULT appendChild(IXMLDOMNode* child, IXMLDOMNode** added) = 0;
    // The node and its descendants as XML text.
    virtual HRESULT get_xml(BSTR* xml) = 0;
};
TALMO_DECLARE_IID(IXMLDOMNode, "{6B1E2C40-58A1-4F0E-9C3D-2A7B5E8F1D01}")

struct IXMLDOMElement : IXMLDOMNode {
    // The attribute's value as VT_BSTR; S_FALSE and VT_NULL when the element has none of that
    // name.
    virtual HRESULT getAttribute(BSTR name, VARIANT* value) = 0;
};
TALMO_DECLARE_IID(IXMLDOMElement, "{6B1E2C41-58A1-4F0E-9C3D-2A7B5E8F1D01}")

struct IXMLDOMDocument : IXMLDOMNode {
    virtual HRESULT put_async(VARIANT_BOOL value) = 0;
    virtual HRESULT put_preserveWhiteSpace(VARIANT_BOOL value) = 0;
    virtual HRESULT put_validateOnParse(VARIANT_BOOL value) = 0;
    virtual HRESULT put_resolveExternals(VARIANT_BOOL value) = 0;
    virtual HRESULT createElement(BSTR tagName, IXMLDOMElement** element) = 0;
    // S_FALSE with a null element when the document has no root.
    virtual HRESULT get_documentElement(IXMLDOMElement** root) = 0;
    // S_OK and VARIANT_TRUE when loaded; S_FALSE and VARIANT_FALSE otherwise (see the error code).
    virtual HRESULT load(VARIANT source, VARIANT_BOOL* ok) = 0;
    virtual HRESULT save(VARIANT destination) = 0;
    // The code of the last load's failure, 0 after a successful load.
    virtual HRESULT get_parseErrorCode(LONG* code) = 0;
    // Parses a document from a text; results as load.
    virtual HRESULT loadXML(BSTR text, VARIANT_BOOL* ok) = 0;
};
TALMO_DECLARE_IID(IXMLDOMDocument, "{6B1E2C42-58A1-4F0E-9C3D-2A7B5E8F1D01}")

namespace talmo::xml {
// Registers the document class with the runtime (done when the library loads).
TALMO_API void registerClasses();
}  // namespace talmo::xml
