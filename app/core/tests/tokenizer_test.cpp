/*
 * Checks how CTokenizer cuts a text into numbered tokens, with and without a quote character. The
 * first test runs a table of texts, each through a fresh tokenizer; the second reuses one object
 * to show that SetText and RemoveAll drop what was held before.
 */
#include <gtest/gtest.h>

#include "support.h"
#include "tokenizer.h"

using shelltest::n;

TEST(Tokenizer, SplitsAtTheDelimiterKeepingQuotedParts) {
    struct Case {
        std::u16string text;
        char delimiter, quote;
        std::vector<std::u16string> tokens;
    };
    const Case cases[] = {
        {u"a,b", ',', 0, {u"a", u"b"}},
        {u"a,b,", ',', 0, {u"a", u"b", u""}},
        {u"a,,b", ',', 0, {u"a", u"", u"b"}},
        {u",a", ',', 0, {u"", u"a"}},
        {u"", ',', 0, {u""}},
        {u",", ',', 0, {u"", u""}},
        {u"a,b", 0, 0, {u"a,b"}},
        {u"\"x,y\",z", ',', '"', {u"\"x,y\"", u"z"}},
        {u"\"x,y\"", ',', '"', {u"\"x,y\""}},
        {u"\"x,y\",", ',', '"', {u"\"x,y\"", u""}},
        // An unclosed quote runs to the end of the text.
        {u"\"x,y,z", ',', '"', {u"\"x,y,z"}},
        // Quotes matter only at the start of a token.
        {u"a\"b,c\",d", ',', '"', {u"a\"b", u"c\"", u"d"}},
        {u"File1=C:\\a=b.mp3", '=', 0, {u"File1", u"C:\\a", u"b.mp3"}},
        {u"음악,노래", ',', '"', {u"음악", u"노래"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(n(c.text));
        // A delimiter or quote of 0 turns that feature off, so "a,b" with delimiter 0 comes back
        // as one token.
        CTokenizer t(c.text, c.delimiter, c.quote);
        ASSERT_EQ(t.GetCount(), static_cast<int>(c.tokens.size()));
        EXPECT_EQ(t.GetToken(0), c.text);
        for (std::size_t i = 0; i < c.tokens.size(); ++i)
            EXPECT_EQ(t.GetToken(static_cast<int>(i) + 1), c.tokens[i]) << i;
        // One past the last token must answer an empty text, not read beyond the stored ones.
        EXPECT_EQ(t.GetToken(static_cast<int>(c.tokens.size()) + 1), u"");
    }
}

TEST(Tokenizer, RemovesQuotesOnRequestAndStartsOverOnSetText) {
    CTokenizer t(u"\"x,y\",z", ',', '"');
    // The stored token keeps its quotes; they are taken out only of the returned copy.
    EXPECT_EQ(t.GetToken(1, true), u"x,y");
    EXPECT_EQ(t.GetToken(5), u"");
    EXPECT_EQ(t.GetToken(-1), u"");
    t.SetText(u"p;q;r", ';', 0);
    EXPECT_EQ(t.GetCount(), 3);
    EXPECT_EQ(t.GetToken(3), u"r");
    t.RemoveAll();
    EXPECT_EQ(t.GetCount(), 0);
    EXPECT_EQ(t.GetToken(0), u"");
}
