// The DOM layer: built and saved trees read back by xmllint, loading, missing files, the two class
// identifiers, and documents that try to pull in outside content.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>

#include "talmo/testkit/command.h"
#include "win/comutil.h"
#include "win/msxml.h"
#include "win/path.h"
#include "win/utf.h"

namespace {

using talmo::com::Bstr;
using talmo::com::ComPtr;

// Exercises an XML DOM through its COM interfaces and checks what comes back in return codes, in
// the nodes of the tree and in the bytes on disk. Every test works in a scratch folder named after
// the process id, which is emptied before and after it. Tests write their input straight into that
// folder, then pass the DOM a Windows-form path to the same file. Pointers local to a test body
// are released before TearDown ends COM, an order that new tests need to keep.
class XmlDom : public ::testing::Test {
  protected:
    void SetUp() override {
        CoInitialize(nullptr);
        dir_ = std::filesystem::temp_directory_path() / ("talmo-xml-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        CoUninitialize();
    }
    ComPtr<IXMLDOMDocument> create(const CLSID& clsid) {
        ComPtr<IXMLDOMDocument> doc;
        // A fatal ASSERT returns without a value and so cannot stand in a function that returns
        // one. A failure is only recorded here, and the caller gets the pointer as it is.
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                   doc.putVoid()),
                  S_OK);
        return doc;
    }
    talmo::com::Variant pathOf(const std::string& name) {
        talmo::com::Variant v;
        v.vt = VT_BSTR;
        // detach() takes the string away from the temporary Bstr, which would otherwise free it at
        // the end of the statement and leave the variant pointing at nothing.
        v.bstrVal = Bstr(*talmo::fs::toWindows((dir_ / name).string())).detach();
        return v;
    }
    static std::u16string name(IXMLDOMNode* n) {
        Bstr b;
        n->get_nodeName(&b);
        return b.str();
    }
    static std::u16string text(IXMLDOMNode* n) {
        Bstr b;
        n->get_text(&b);
        return b.str();
    }
    std::string read(const std::string& file) {
        // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as
        // an empty string.
        std::ifstream in(dir_ / file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::filesystem::path dir_;
};

TEST_F(XmlDom, BuildsSavesAndLoadsUnderBothClassIdentifiers) {
    auto doc = create(CLSID_DOMDocument);
    ASSERT_TRUE(doc);
    ComPtr<IXMLDOMElement> root, section, still, caption;
    ASSERT_EQ(doc->createElement(Bstr(u"ROOT"), root.put()), S_OK);
    ASSERT_EQ(doc->appendChild(root, nullptr), S_OK);
    ASSERT_EQ(doc->createElement(Bstr(u"SECTION"), section.put()), S_OK);
    ASSERT_EQ(doc->createElement(Bstr(u"ITEM"), still.put()), S_OK);
    // The text mixes backslashes, non-ASCII letters and characters that need escaping, and is
    // compared again after the round trip through the file.
    ASSERT_EQ(still->put_text(Bstr(u"C:\\p\\\u00e9t\u00e9 & <b>.jpg")), S_OK);
    // Children may be filled before or after their parent is placed.
    ASSERT_EQ(section->appendChild(still, nullptr), S_OK);
    ASSERT_EQ(root->appendChild(section, nullptr), S_OK);
    ASSERT_EQ(doc->createElement(Bstr(u"CAPTION"), caption.put()), S_OK);
    ASSERT_EQ(caption->put_text(Bstr(u"two words")), S_OK);
    // The item already has its text, so the caption becomes its second child, as the expected XML
    // shows.
    ASSERT_EQ(still->appendChild(caption, nullptr), S_OK);
    // A document cannot be a child, and the root placed under its own descendant would form a
    // cycle. The comparison below also shows that the refused calls left the tree unchanged.
    EXPECT_EQ(root->appendChild(doc, nullptr), E_INVALIDARG);
    EXPECT_EQ(section->appendChild(root, nullptr), E_INVALIDARG) << "a node into itself";
    ComPtr<IXMLDOMElement> empty;
    ASSERT_EQ(doc->createElement(Bstr(u"EMPTY"), empty.put()), S_OK);
    ASSERT_EQ(root->appendChild(empty, nullptr), S_OK);

    Bstr xml;
    ASSERT_EQ(doc->get_xml(&xml), S_OK);
    EXPECT_EQ(xml.str(),
              u"<ROOT><SECTION><ITEM>C:\\p\\\u00e9t\u00e9 &amp; &lt;b&gt;.jpg<CAPTION>two "
              u"words</CAPTION></ITEM></SECTION><EMPTY/></ROOT>");
    ASSERT_EQ(doc->save(pathOf("a.xml")), S_OK);
    std::string saved = read("a.xml");
    EXPECT_EQ(saved.rfind("<ROOT>", 0), 0u) << saved;  // no declaration, no whitespace
    EXPECT_EQ(saved.find('\n'), std::string::npos);
    // Starting at -1 makes the check fail if the command never sets an exit code.
    int rc = -1;
    talmo::testkit::run("xmllint --noout " + (dir_ / "a.xml").string(), &rc);
    EXPECT_EQ(rc, 0);

    auto back = create(CLSID_DOMDocument40);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(back->load(pathOf("a.xml"), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    ComPtr<IXMLDOMElement> r;
    ASSERT_EQ(back->get_documentElement(r.put()), S_OK);
    EXPECT_EQ(name(r), u"ROOT");
    ComPtr<IXMLDOMNode> s, item, first, next, none;
    ASSERT_EQ(r->get_firstChild(s.put()), S_OK);
    ASSERT_EQ(s->get_firstChild(item.put()), S_OK);
    ASSERT_EQ(item->get_firstChild(first.put()), S_OK);
    EXPECT_EQ(name(first), u"#text");
    EXPECT_EQ(text(first), u"C:\\p\\\u00e9t\u00e9 & <b>.jpg");
    ASSERT_EQ(first->get_nextSibling(next.put()), S_OK);
    EXPECT_EQ(name(next), u"CAPTION");
    EXPECT_EQ(text(next), u"two words");
    // S_FALSE is a success code, so SUCCEEDED() would not tell "no more siblings" from a node
    // found; test the exact code or the pointer.
    EXPECT_EQ(next->get_nextSibling(none.put()), S_FALSE);
    EXPECT_FALSE(none);
    ComPtr<IXMLDOMNode> emptyBack, emptyChild;
    ASSERT_EQ(s->get_nextSibling(emptyBack.put()), S_OK);
    EXPECT_EQ(emptyBack->get_firstChild(emptyChild.put()), S_FALSE);
}

TEST_F(XmlDom, MissingMalformedAndHostileDocuments) {
    auto doc = create(CLSID_DOMDocument40);
    // Starts as true so that the check for false proves that load wrote to it.
    VARIANT_BOOL ok = VARIANT_TRUE;
    LONG code = 0;
    EXPECT_EQ(doc->load(pathOf("missing.xml"), &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    doc->get_parseErrorCode(&code);
    EXPECT_EQ(code, XML_E_FILE_NOT_FOUND);

    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // load opens the file.
    std::ofstream(dir_ / "bad.xml") << "<A><B></A>";
    EXPECT_EQ(doc->load(pathOf("bad.xml"), &ok), S_FALSE);
    doc->get_parseErrorCode(&code);
    EXPECT_EQ(code, XML_E_MALFORMED);

    // An external entity naming a local file is never expanded.
    std::ofstream(dir_ / "secret.txt") << "SECRET";
    std::ofstream(dir_ / "evil.xml")
        << "<?xml version=\"1.0\"?><!DOCTYPE A [<!ENTITY x SYSTEM \"file://"
        << (dir_ / "secret.txt").string() << "\">]><A>&x;</A>";
    // The reference itself is no error: the load succeeds, and only the entity's content has to be
    // absent.
    ASSERT_EQ(doc->load(pathOf("evil.xml"), &ok), S_OK);
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
    EXPECT_EQ(text(root).find(u"SECRET"), std::u16string::npos);

    // Whitespace-only text is dropped on loading unless asked for.
    std::ofstream(dir_ / "ws.xml") << "<A>\n  <B>x</B>\n</A>";
    ASSERT_EQ(doc->load(pathOf("ws.xml"), &ok), S_OK);
    ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
    ComPtr<IXMLDOMNode> first;
    // Were the line break and indent before <B> kept, the first child would be a "#text" node.
    ASSERT_EQ(root->get_firstChild(first.put()), S_OK);
    EXPECT_EQ(name(first), u"B");
}

TEST_F(XmlDom, LoadsTextsAndReadsAttributes) {
    auto doc = create(CLSID_DOMDocument40);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(doc->loadXML(Bstr(u"<A id=\"r1\" n=\"&amp;\u00e9\"><B/></A>"), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
    talmo::com::Variant id, n, none;
    ASSERT_EQ(root->getAttribute(Bstr(u"id"), &id), S_OK);
    // Fatal because bstrVal is a union member that means something only when vt is VT_BSTR.
    ASSERT_EQ(id.vt, VT_BSTR);
    EXPECT_EQ(talmo::com::bstrText(id.bstrVal), u"r1");
    ASSERT_EQ(root->getAttribute(Bstr(u"n"), &n), S_OK);
    EXPECT_EQ(talmo::com::bstrText(n.bstrVal), u"&\u00e9");
    EXPECT_EQ(root->getAttribute(Bstr(u"missing"), &none), S_FALSE);
    EXPECT_EQ(none.vt, VT_NULL);

    // A malformed or truncated text keeps the document loaded before.
    LONG code = 0;
    // In turn: crossed tags, a cut inside an attribute value, no text at all, and text without an
    // element.
    for (const char16_t* bad : {u"<A><B></A>", u"<A id=\"", u"", u"plain text"}) {
        EXPECT_EQ(doc->loadXML(Bstr(bad), &ok), S_FALSE) << talmo::toUtf8(bad);
        EXPECT_EQ(ok, VARIANT_FALSE);
        doc->get_parseErrorCode(&code);
        EXPECT_EQ(code, XML_E_MALFORMED);
    }
    ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
    EXPECT_EQ(name(root), u"A");
}

TEST_F(XmlDom, ASaveThatCannotFinishKeepsTheOldDocument) {
    std::ofstream(dir_ / "big.xml") << "<A>" << std::string(2 << 20, 'x') << "</A>";
    std::ofstream(dir_ / "kept.xml") << "<OLD/>";
    auto doc = create(CLSID_DOMDocument40);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(doc->load(pathOf("big.xml"), &ok), S_OK);
    auto target = pathOf("kept.xml");
    // The disk "fills up" a megabyte into the write.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal kills the process. Ignored, it lets the write fail with an error
        // that save can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
        // _exit skips destructors and the fixture's TearDown, which would delete the folder the
        // parent still uses. The exit status carries the result.
        _exit(doc->save(target) == E_FAIL ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read("kept.xml"), "<OLD/>");
    std::size_t left = 0;
    // Counts whatever is neither of the two known files, so a leftover is found under any name.
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        left += e.path().filename() != "big.xml" && e.path().filename() != "kept.xml";
    EXPECT_EQ(left, 0u) << "a half-written file stayed behind";
    // Without the limit the save replaces it.
    ASSERT_EQ(doc->save(target), S_OK);
    // 2097152 letters plus 3 bytes for <A> and 4 for </A> make 2097159, so nothing else was added.
    EXPECT_EQ(std::filesystem::file_size(dir_ / "kept.xml"), (2u << 20) + 7);
}

}  // namespace
