/*
 * Takes CXmlDocument through parsing, reading, cursor moves and writing. Parse takes in a text;
 * the Find, Into and Out calls then move a cursor, and GetChildData, AddElement and SetAttribute
 * work at the place it has reached, so the order of calls in a test matters. Tables pin the exact
 * error texts and decoded data, and the later tests cover deep nesting, thousands of elements,
 * reuse of one object and texts built by editing.
 */
#include <gtest/gtest.h>

#include "support.h"
#include "xml_document.h"

using shelltest::n;

TEST(XmlDocument, ParseErrorsAndAcceptedForms) {
    struct Case {
        std::u16string text;
        bool ok;
        std::u16string error;
    };
    // An empty text fails without an error text. Attributes may lack quotes or a value, anything
    // after the root element is ignored, and the "]>" inside the quoted entity value does not end
    // the DOCTYPE.
    const Case cases[] = {
        {u"", false, u""},
        {u"x", false, u"Element tag not found"},
        {u"<a>", false, u"Element tag not found"},
        {u"<'a'>", false, u"Tag starts with quote"},
        {u"<a", false, u"End of tag not found"},
        {u"<!--x", false, u"Invalid node"},
        {u"<?pi", false, u"Invalid node"},
        {u"<!DOCTYPE a [", false, u"Invalid node"},
        {u"<", false, u"Abrupt end within tag"},
        {u"<a></b>", false, u"End tag does not correspond to a"},
        {u"<a></", false, u"End tag not completed for element a"},
        {u"<a></>", false, u"End tag not completed for element a"},
        {u"<a><b></b>", false, u"Element tag not found"},
        {u"<a>< /a>", true, u""},  // blanks between the tokens of an end tag
        {u"<a b=c d><e/></a f>", true, u""},
        {u"<?xml version=\"1.0\"?><!-- c --><!DOCTYPE a [<!ENTITY x \"]>\">]><a/>trailing <junk",
         true, u""},
        {u"<a><![CDATA[<b>]]></a>", true, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(n(c.text));
        CXmlDocument doc;
        EXPECT_EQ(doc.Parse(c.text), c.ok ? TRUE : FALSE);
        EXPECT_EQ(doc.IsWellFormed(), c.ok ? TRUE : FALSE);
        EXPECT_EQ(doc.GetError(), c.error);
        EXPECT_EQ(doc.GetDoc(), c.text);  // a failed parse keeps the text
    }
}

TEST(XmlDocument, ChildDataIsTheRawContent) {
    struct Case {
        std::u16string content;
        std::u16string data;
    } cases[] = {
        {u"x &amp; y", u"x & y"},
        {u"&lt;&gt;&apos;&quot;&amp;amp;", u"<>'\"&amp;"},
        {u"&#65;&unknown;&", u"&#65;&unknown;&"},
        {u" <![CDATA[<b>]]> ", u"<b>"},
        {u"<![CDATA[]]>", u""},  // twelve characters: still a section
        {u"x<![CDATA[y]]>", u"x<![CDATA[y]]>"},
        {u"\r\n  padded \r\n", u"\r\n  padded \r\n"},
    };
    // Entities are decoded in one pass, so "&amp;amp;" gives "&amp;" and not "&"; numeric and
    // unknown references stay as written. A CDATA section is unwrapped only when nothing but
    // blanks surrounds it.
    for (const auto& c : cases) {
        SCOPED_TRACE(n(c.content));
        CXmlDocument doc;
        ASSERT_TRUE(doc.Parse(u"<r><c>" + c.content + u"</c></r>"));
        // No FindElement is needed first: straight after Parse the search goes through the root's
        // children.
        ASSERT_TRUE(doc.FindChildElement(u"c"));
        EXPECT_EQ(doc.GetChildData(), c.data);
    }
    // Comments stay in the data; an element with children or an empty one has none.
    CXmlDocument doc;
    ASSERT_TRUE(doc.Parse(u"<r><c>x<!--c-->y</c><p><q/></p><e/></r>"));
    ASSERT_TRUE(doc.FindChildElement(u"c"));
    EXPECT_EQ(doc.GetChildData(), u"x<!--c-->y");
    ASSERT_TRUE(doc.FindChildElement(u"p"));
    EXPECT_EQ(doc.GetChildData(), u"");
    ASSERT_TRUE(doc.FindChildElement(u"e"));
    EXPECT_EQ(doc.GetChildData(), u"");
    CXmlDocument one;
    ASSERT_TRUE(one.Parse(u"<a><b/></a>"));
    ASSERT_TRUE(one.FindChildElement(u"b"));
    EXPECT_EQ(one.GetChildData(), u"");
}

TEST(XmlDocument, DamagedInputNeverCrashes) {
    // 100000 open elements inside one another: a parser that called itself once for each level
    // could run out of stack here. The text fails while unclosed and passes once the matching end
    // tags are appended.
    std::u16string deep;
    for (int i = 0; i < 100000; ++i)
        deep += u"<d>";
    CXmlDocument doc;
    EXPECT_FALSE(doc.Parse(deep));
    for (int i = 0; i < 100000; ++i)
        deep += u"</d>";
    EXPECT_TRUE(doc.Parse(deep));
    // Without "-->" the comment swallows the rest of the text, "</a>" included.
    EXPECT_FALSE(doc.Parse(u"<a><!-- never closed <b/></a>"));
    EXPECT_EQ(doc.GetError(), u"Invalid node");
    // The length is given because a plain literal would end at the NUL: 3 + 1 + 4 = 8 characters.
    // A NUL inside the text must fail the parse.
    EXPECT_FALSE(doc.Parse(std::u16string(u"<a>\0</a>", 8)));
}

TEST(XmlDocument, ManyEmptyElementsAndReparsing) {
    // Empty elements have a single "<" each: more records than the usual two "<" a record.
    std::u16string text = u"<r>";
    for (int i = 0; i < 5000; ++i)
        text += u"<e/>";
    text += u"<last>x</last></r>";
    CXmlDocument doc;
    // The text holds 5002 elements but only 5004 "<", so room for one record per two "<" would be
    // 2502, about half of what is needed.
    ASSERT_TRUE(doc.Parse(text));
    ASSERT_TRUE(doc.FindElement());
    int empty = 0;
    // Each find moves on from the current child, so the loop meets every <e/> once and ends by
    // itself.
    while (doc.FindChildElement(u"e"))
        ++empty;
    EXPECT_EQ(empty, 5000);
    ASSERT_TRUE(doc.FindChildElement(u"last"));
    EXPECT_EQ(doc.GetChildData(), u"x");
    // A failed parse leaves no root; the same object parses the next text whole.
    EXPECT_FALSE(doc.Parse(u"<a><b></a>"));
    EXPECT_FALSE(doc.IsWellFormed());
    EXPECT_FALSE(doc.FindElement());
    ASSERT_TRUE(doc.Parse(u"<a><b>1</b></a>"));
    ASSERT_TRUE(doc.FindElement(u"a"));
    ASSERT_TRUE(doc.FindChildElement(u"b"));
    EXPECT_EQ(doc.GetChildData(), u"1");
}

TEST(XmlDocument, CursorMoves) {
    CXmlDocument doc;
    ASSERT_TRUE(doc.Parse(u"<root><x>1</x><y>2</y><x>3</x><name2/><z a='1'/></root>"));
    EXPECT_FALSE(doc.IntoElement());  // no current element yet
    EXPECT_FALSE(doc.OutOfElement());
    ASSERT_TRUE(doc.FindElement());
    EXPECT_FALSE(doc.FindElement());  // one root only
    ASSERT_TRUE(doc.FindChildElement(u"y"));
    EXPECT_EQ(doc.GetChildData(), u"2");
    // "x" stands before the current child once, and after it once.
    ASSERT_TRUE(doc.FindChildElement(u"x"));
    EXPECT_EQ(doc.GetChildData(), u"3");
    // A failed find leaves the current child where it was, which is why "z" can still be found
    // afterwards.
    EXPECT_FALSE(doc.FindChildElement(u"x"));
    EXPECT_FALSE(doc.FindChildElement(u"y"));
    // The requested name may continue after the tag's name with a blank, "=", "/" or "[".
    EXPECT_TRUE(doc.FindChildElement(u"z a"));
    // A prefix is no match: "name" does not find <name2/>.
    EXPECT_FALSE(doc.FindChildElement(u"name"));
    ASSERT_TRUE(doc.IntoElement());
    EXPECT_TRUE(doc.OutOfElement());
}

TEST(XmlDocument, WritingSplicesTheText) {
    CXmlDocument doc;
    // Writing starts from an empty document. The answer is not checked, since a text without any
    // element is not well-formed.
    doc.Parse(nullptr);
    ASSERT_TRUE(doc.AddElement(u"playlist"));
    // The element just added is the current one, so it takes the attribute without a find.
    ASSERT_TRUE(doc.SetAttribute(u"version", u"1.0"));
    EXPECT_FALSE(doc.AddElement(u"second"));  // a second root
    // Until this step AddElement works at the root's level, where the second root was refused;
    // from here on it adds children of the playlist.
    ASSERT_TRUE(doc.IntoElement());
    ASSERT_TRUE(doc.AddElement(u"mTitle", u"Rock & Roll"));
    EXPECT_EQ(doc.GetDoc(),
              u"<playlist version=\"1.0\">\r\n<mTitle>Rock &amp; Roll</mTitle>\r\n</playlist>\r\n");

    // More elements, attributes and nesting; the result parses back to the same data.
    ASSERT_TRUE(doc.AddElement(u"item"));
    ASSERT_TRUE(doc.SetAttribute(u"q", u"a\"b'<"));
    // Setting the same name again replaces the value, so the first one, with its quotes and "<",
    // must vanish completely.
    ASSERT_TRUE(doc.SetAttribute(u"q", u"2"));
    ASSERT_TRUE(doc.IntoElement());
    ASSERT_TRUE(doc.AddElement(u"in", u"1"));
    ASSERT_TRUE(doc.AddElement(u"in2"));
    // This makes "item" current again, so "last" becomes its sibling and not its child.
    ASSERT_TRUE(doc.OutOfElement());
    ASSERT_TRUE(doc.AddElement(u"last", u"<end>"));
    EXPECT_EQ(doc.GetDoc(),
              u"<playlist version=\"1.0\">\r\n<mTitle>Rock &amp; Roll</mTitle>\r\n"
              u"<item q=\"2\">\r\n<in>1</in>\r\n<in2/>\r\n</item>\r\n<last>&lt;end&gt;</last>\r\n"
              u"</playlist>\r\n");
    // An element added between two others, and one into an element written "<a></a>".
    CXmlDocument back;
    ASSERT_TRUE(back.Parse(doc.GetDoc()));
    ASSERT_TRUE(back.FindElement());
    ASSERT_TRUE(back.IntoElement());
    ASSERT_TRUE(back.FindElement(u"mTitle"));
    // The new element goes right after the current one, so it lands between "mTitle" and "item".
    ASSERT_TRUE(back.AddElement(u"between", u"b"));
    ASSERT_TRUE(back.FindElement(u"last"));
    ASSERT_TRUE(back.OutOfElement());  // "last" is now the current child
    EXPECT_EQ(back.GetChildData(), u"<end>");
    // The search starts behind "last", which is the final child, so nothing is left to find.
    EXPECT_FALSE(back.FindChildElement(u"last"));
    CXmlDocument pair;
    ASSERT_TRUE(pair.Parse(u"<a></a>"));
    ASSERT_TRUE(pair.FindElement());
    ASSERT_TRUE(pair.IntoElement());
    ASSERT_TRUE(pair.AddElement(u"b", u"x"));
    // The line breaks go inside the pair; none follows "</a>", because the parsed text had none
    // there.
    EXPECT_EQ(pair.GetDoc(), u"<a>\r\n<b>x</b>\r\n</a>");
    CXmlDocument again;
    ASSERT_TRUE(again.Parse(back.GetDoc()));
    // Finding "between" first and "last" after it also proves their order, as the search does not
    // go back.
    ASSERT_TRUE(again.FindChildElement(u"between"));
    EXPECT_EQ(again.GetChildData(), u"b");
    ASSERT_TRUE(again.FindChildElement(u"last"));
    EXPECT_EQ(again.GetChildData(), u"<end>");
}
