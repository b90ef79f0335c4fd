/*
 * Parses an XML text into records that hold only offsets into that text, and edits the text in
 * place while keeping the offsets right. Records live in one vector and are linked by index to
 * parent, first child and next sibling; record 0 stands for the document level, so a link of 0
 * means none. parseDocument builds them from parseOne and parseEndTag, which read through token().
 * A cursor of parent, current element and child is moved by the Find, Into and OutOf calls, and
 * AddElement and SetAttribute work at that cursor. Their changes to existing content go through
 * splice, which shifts the offsets behind the change, so no second parse is needed.
 */
#include "xml_document.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "win/text.h"

namespace {

// Character classes of the ASCII range: 1 blank, 2 other delimiter of a token.
constexpr auto kClasses = [] {
    // Filled at compile time. Quotes are not in the table because token() treats them separately,
    // and characters from 128 up belong to names.
    std::array<unsigned char, 128> t{};
    for (char c : {' ', '\t', '\r', '\n'})
        t[static_cast<unsigned char>(c)] = 1;
    for (char c : {'<', '>', '=', '\\', '/', '?', '!'})
        t[static_cast<unsigned char>(c)] = 2;
    return t;
}();

inline bool isBlank(char16_t c) {
    return c < 128 && kClasses[c] == 1;
}

inline bool isDelimiter(char16_t c) {
    return c < 128 && kClasses[c] != 0;
}

// A name continues after a matched prefix only with one of these.
bool endsName(std::u16string_view name, std::size_t at) {
    // `name` is the longer text and `at` the length of the part already matched: with 4 matched,
    // "item" and "item/x" pass but "items" does not.
    return at == name.size() ||
           std::u16string_view(u" =/[").find(name[at]) != std::u16string_view::npos;
}

void escapeInto(std::u16string& out, std::u16string_view text, bool attribute) {
    // Text without special characters is appended in one piece. Quotes matter only in attributes,
    // where they could end the value.
    if (text.find_first_of(attribute ? u"<&>'\"" : u"<&>") == std::u16string_view::npos) {
        out.append(text);
        return;
    }
    for (char16_t c : text) {
        switch (c) {
            case u'<':
                out += u"&lt;";
                break;
            case u'&':
                out += u"&amp;";
                break;
            case u'>':
                out += u"&gt;";
                break;
            case u'\'':
                if (attribute) {
                    out += u"&apos;";
                    break;
                }
                out += c;
                break;
            case u'"':
                if (attribute) {
                    out += u"&quot;";
                    break;
                }
                out += c;
                break;
            default:
                out += c;
        }
    }
}

std::u16string escape(std::u16string_view text, bool attribute) {
    std::u16string out;
    escapeInto(out, text, attribute);
    return out;
}

// Replaces the five named entities in a single pass, so "&amp;lt;" becomes "&lt;" and is not
// decoded again. An unknown entity or a numeric reference stays as written.
std::u16string unescape(std::u16string_view text) {
    if (text.find(u'&') == std::u16string_view::npos) return std::u16string(text);
    static const std::pair<std::u16string_view, char16_t> kEntities[] = {
        {u"&lt;", u'<'}, {u"&amp;", u'&'}, {u"&gt;", u'>'}, {u"&apos;", u'\''}, {u"&quot;", u'"'}};
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'&') {
            bool done = false;
            for (const auto& [entity, c] : kEntities) {
                if (text.substr(i, entity.size()) == entity) {
                    out += c;
                    // One less than the entity's length, because the loop's own increment adds the
                    // last step.
                    i += entity.size() - 1;
                    done = true;
                    break;
                }
            }
            if (done) continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace

// Reads the next token at or after `from`, skipping blanks. For a quoted token start and end leave
// out the quotes while `next` lies behind the closing one; an unclosed quote runs to the end of
// the text. The text a="b c" thus gives a, =, and the quoted b c. At the end of the text `found`
// stays false.
CXmlDocument::Token CXmlDocument::token(std::size_t from) const {
    Token t;
    const std::u16string& d = m_strDoc;
    std::size_t i = from;
    while (i < d.size() && isBlank(d[i]))
        ++i;
    if (i >= d.size()) {
        t.next = d.size();
        return t;
    }
    t.found = true;
    if (d[i] == u'"' || d[i] == u'\'') {
        t.quoted = true;
        std::size_t close = d.find(d[i], i + 1);
        t.start = i + 1;
        t.end = close == std::u16string::npos ? d.size() : close;
        t.next = close == std::u16string::npos ? d.size() : close + 1;
        return t;
    }
    t.start = i;
    // Each delimiter is a token by itself, so "/>" comes as "/" and then ">".
    if (isDelimiter(d[i])) {
        t.end = t.next = i + 1;
        return t;
    }
    while (i < d.size() && !isDelimiter(d[i]))
        ++i;
    t.end = t.next = i;
    return t;
}

void CXmlDocument::resetCursor() {
    m_iPosParent = m_iPos = m_iPosChild = 0;
    m_nNodeType = 0;
}

// Adding a record can move the whole vector, so a reference to a record taken before this call
// must not be used after it.
int CXmlDocument::newRecord(int parent) {
    // The records in use are exactly the vector's elements, so that growing stays within what
    // was reserved for the document and otherwise doubles.
    const int r = m_iPosFree++;
    m_aPos.emplace_back().iElemParent = parent;
    return r;
}

// Finds the end of a processing instruction, CDATA section, comment or declaration that starts at
// `lt`. `after` is set only when the answer is true.
bool CXmlDocument::skipNode(std::size_t lt, std::size_t& after) const {
    const std::u16string& d = m_strDoc;
    auto to = [&](std::u16string_view end, std::size_t from) {
        std::size_t p = d.find(end, from);
        if (p == std::u16string::npos) return false;
        after = p + end.size();
        return true;
    };
    if (d.compare(lt, 2, u"<?") == 0) return to(u"?>", lt + 2);
    if (d.compare(lt, 3, u"<![") == 0) return to(u"]]>", lt + 3);
    if (d.compare(lt, 3, u"<!-") == 0) return to(u"-->", lt + 3);
    // A document type declaration: to the first unquoted ">" outside brackets.
    int depth = 0;
    // In "<!DOCTYPE a [ <!ELEMENT a ANY> ]>" the first ">" comes at depth 1 and is passed over;
    // "]" brings the depth back to 0 and the next ">" ends the declaration.
    for (Token t = token(lt + 2); t.found; t = token(t.next)) {
        if (t.quoted) continue;
        const char16_t c = d[t.start];
        if (c == u'[') ++depth;
        if (c == u']') --depth;
        if (c == u'>' && depth <= 0) {
            after = t.next;
            return true;
        }
    }
    return false;
}

// The view points into m_strDoc and is void once the text changes. Record 0 has no tag and gives
// an empty name.
std::u16string_view CXmlDocument::nameView(int record) const {
    if (record <= 0) return {};
    Token t = token(static_cast<std::size_t>(m_aPos[static_cast<std::size_t>(record)].nStartL) + 1);
    if (!t.found) return {};
    return std::u16string_view(m_strDoc).substr(t.start, t.end - t.start);
}

std::u16string CXmlDocument::nameOf(int record) const {
    return std::u16string(nameView(record));
}

// A null or empty name matches every element. The wanted name may go on after the tag's name with
// one of the characters endsName accepts; what follows there is not compared.
bool CXmlDocument::nameMatches(int record, const char16_t* name) const {
    if (!name || !name[0]) return true;
    const std::u16string_view tag = nameView(record);
    const std::u16string_view want(name);
    return want.substr(0, tag.size()) == tag && endsName(want, tag.size());
}

// Reads the next tag inside `parent` and answers the new record, 0 when an end tag comes next, or
// -1 after setting m_strError. `open` tells whether the element has content still to be read.
// While an element is being parsed, its nEndL serves as the scan position and not yet as the place
// of its end tag.
int CXmlDocument::parseOne(int parent, bool& open) {
    open = false;
    const std::u16string& d = m_strDoc;
    auto fail = [this](std::u16string reason) {
        m_strError = std::move(reason);
        return -1;
    };
    std::size_t at = static_cast<std::size_t>(m_aPos[static_cast<std::size_t>(parent)].nEndL);
    for (;;) {
        std::size_t lt = d.find(u'<', at);
        if (lt == std::u16string::npos) return fail(u"Element tag not found");
        // On an end tag the position must stay at its "<", since parseEndTag starts searching
        // there.
        m_aPos[static_cast<std::size_t>(parent)].nEndL = static_cast<std::int32_t>(lt);
        Token t = token(lt + 1);
        if (!t.found) return fail(u"Abrupt end within tag");
        if (t.quoted) return fail(u"Tag starts with quote");
        const char16_t c = d[t.start];
        if (c == u'!' || c == u'?') {
            std::size_t after = 0;
            if (!skipNode(lt, after)) return fail(u"Invalid node");
            at = after;
            continue;
        }
        if (c == u'/') return 0;
        std::size_t gt = d.find(u'>', t.end);
        if (gt == std::u16string::npos) return fail(u"End of tag not found");
        const int r = newRecord(parent);
        // Taken only after newRecord, which may have moved the records.
        ELEMENT_POS& e = m_aPos[static_cast<std::size_t>(r)];
        e.nStartL = static_cast<std::int32_t>(lt);
        e.nStartR = static_cast<std::int32_t>(gt);
        // For "<a/>" at offset 0, nStartR and nEndR are 3, nEndL is 2 (the slash) and the parent
        // goes on at 4. Equal nStartR and nEndR are how the other methods recognise an empty
        // element.
        if (d[gt - 1] == u'/') {
            e.nEndL = e.nStartR - 1;
            e.nEndR = e.nStartR;
            m_aPos[static_cast<std::size_t>(parent)].nEndL = e.nEndR + 1;
            return r;
        }
        e.nEndL = e.nStartR + 1;  // the scan position of its content
        open = true;
        return r;
    }
}

// Checks the unquoted tokens after "<" in order: "/", the element's name, then ">". On success
// nEndL and nEndR get their final values.
bool CXmlDocument::parseEndTag(int record) {
    const std::u16string& d = m_strDoc;
    ELEMENT_POS& e = m_aPos[static_cast<std::size_t>(record)];
    const std::u16string_view name = nameView(record);
    auto named = [&name](const char16_t* fmt) {
        const std::u16string n(name);
        return talmo::text::format(fmt, n.c_str());
    };
    std::size_t lt = d.find(u'<', static_cast<std::size_t>(e.nEndL));
    if (lt == std::u16string::npos) {
        m_strError = named(u"End tag of %s element not found");
        return false;
    }
    int unquoted = 0;
    for (Token t = token(lt + 1); t.found; t = token(t.next)) {
        if (t.quoted) continue;
        const std::u16string_view tok(d.data() + t.start, t.end - t.start);
        ++unquoted;
        if (unquoted == 1) {
            if (tok[0] != u'/') {
                m_strError = named(u"Expecting end tag of element %s");
                return false;
            }
            continue;
        }
        if (tok == u">") {
            if (unquoted == 2) break;  // ">" before the name
            e.nEndL = static_cast<std::int32_t>(lt);
            e.nEndR = static_cast<std::int32_t>(t.start);
            // Moves the parent's scan position behind this end tag; otherwise the parent would
            // meet the same tag again and take it for its own.
            m_aPos[static_cast<std::size_t>(e.iElemParent)].nEndL = e.nEndR + 1;
            return true;
        }
        if (unquoted == 2 && !(std::u16string_view(name).substr(0, tok.size()) == tok &&
                               endsName(name, tok.size()))) {
            m_strError = named(u"End tag does not correspond to %s");
            return false;
        }
    }
    m_strError = named(u"End tag not completed for element %s");
    return false;
}

// A null or empty text gives FALSE with no error message, yet leaves a document that AddElement
// can fill.
BOOL CXmlDocument::Parse(const char16_t* text) {
    m_strDoc = text ? text : u"";
    return parseDocument();
}

BOOL CXmlDocument::Parse(std::u16string&& text) {
    // The text ends at its first NUL, as a terminated text does.
    text.resize(std::min(text.find(u'\0'), text.size()));
    m_strDoc = std::move(text);
    return parseDocument();
}

void CXmlDocument::Reserve(std::size_t characters, std::size_t elements) {
    m_strDoc.reserve(characters);
    // One more than the elements, for record 0.
    m_aPos.reserve(elements + 1);
}

BOOL CXmlDocument::parseDocument() {
    m_strError.clear();
    // An element with text has two "<", an empty one a single "<": half the count is the usual
    // number of records, found in one quick pass instead of growing the records several times.
    m_aPos.clear();
    m_aPos.reserve(
        static_cast<std::size_t>(std::count(m_strDoc.begin(), m_strDoc.end(), u'<')) / 2 + 8);
    // Record 0 acts as the parent of the root, so parseOne can keep its scan position there as for
    // any element.
    m_aPos.emplace_back();
    m_iPosFree = 1;
    resetCursor();
    int root = 0;
    if (!m_strDoc.empty()) {
        // Elements open on an explicit stack: the input's depth never reaches the call stack.
        struct Open {
            // Remembering the last child lets the next one be linked directly, without walking the
            // chain of siblings.
            int record;
            int lastChild;
        };
        std::vector<Open> stack;
        bool open = false;
        root = parseOne(0, open);
        if (root > 0 && open) stack.push_back({root, 0});
        // For "<a><b/><c></c></a>", a is record 1 and is pushed; b becomes its first child; c is
        // linked behind b and pushed. The end tag of c pops c, the end tag of a pops a, and the
        // empty stack ends the loop.
        while (root > 0 && !stack.empty()) {
            const int at = stack.back().record;
            int child = parseOne(at, open);
            if (child < 0) {
                root = -1;
                break;
            }
            if (child == 0) {
                if (!parseEndTag(at)) {
                    root = -1;
                    break;
                }
                stack.pop_back();
                continue;
            }
            Open& top = stack.back();
            if (top.lastChild == 0)
                m_aPos[static_cast<std::size_t>(at)].iElemChild = child;
            else
                m_aPos[static_cast<std::size_t>(top.lastChild)].iElemNext = child;
            // Must come before the push below, which may move the stack's elements and leave `top`
            // dangling.
            top.lastChild = child;
            if (open) stack.push_back({child, 0});
        }
    }
    if (root > 0) {
        // Clears the scan position left from parsing and keeps just the link to the root, which
        // IsWellFormed tests.
        m_aPos[0] = ELEMENT_POS{};
        m_aPos[0].iElemChild = root;
        return TRUE;
    }
    // A failed parse keeps no partial tree, but the text and the error message stay.
    m_aPos.resize(1);
    m_aPos[0] = ELEMENT_POS{};
    m_iPosFree = 1;
    return FALSE;
}

BOOL CXmlDocument::IsWellFormed() const {
    return !m_aPos.empty() && m_aPos[0].iElemChild != 0;
}

// Searches the siblings after the current element, or from the parent's first child when there is
// none, so repeated calls step through matches. Without a match the cursor stays where it was.
BOOL CXmlDocument::FindElement(const char16_t* name) {
    if (m_aPos.empty()) return FALSE;
    int r = m_iPos ? m_aPos[static_cast<std::size_t>(m_iPos)].iElemNext
                   : m_aPos[static_cast<std::size_t>(m_iPosParent)].iElemChild;
    for (; r; r = m_aPos[static_cast<std::size_t>(r)].iElemNext) {
        if (nameMatches(r, name)) {
            m_iPos = r;
            m_iPosParent = m_aPos[static_cast<std::size_t>(r)].iElemParent;
            m_iPosChild = 0;
            m_nNodeType = 1;
            return TRUE;
        }
    }
    return FALSE;
}

BOOL CXmlDocument::FindChildElement(const char16_t* name) {
    // With no current element the cursor first moves to the next one of any name, and it stays
    // there even if the child is then not found.
    if (!m_iPos && !FindElement()) return FALSE;
    int r = m_iPosChild ? m_aPos[static_cast<std::size_t>(m_iPosChild)].iElemNext
                        : m_aPos[static_cast<std::size_t>(m_iPos)].iElemChild;
    for (; r; r = m_aPos[static_cast<std::size_t>(r)].iElemNext) {
        if (nameMatches(r, name)) {
            m_iPosChild = r;
            return TRUE;
        }
    }
    return FALSE;
}

// The child found last becomes the current element. If there was none, m_iPos is 0 and the next
// FindElement begins with the first child.
BOOL CXmlDocument::IntoElement() {
    if (!m_iPos || m_nNodeType != 1) return FALSE;
    m_iPosParent = m_iPos;
    m_iPos = m_iPosChild;
    m_iPosChild = 0;
    m_nNodeType = m_iPos ? 1 : 0;
    return TRUE;
}

// The element being left becomes the child position, so a following FindChildElement continues
// with its next sibling.
BOOL CXmlDocument::OutOfElement() {
    if (!m_iPosParent) return FALSE;
    m_iPosChild = m_iPos;
    m_iPos = m_iPosParent;
    m_iPosParent = m_aPos[static_cast<std::size_t>(m_iPos)].iElemParent;
    m_nNodeType = 1;
    return TRUE;
}

// Answers the text of the child found last; an element that holds elements, or is written as
// "<a/>", gives an empty string. Plain text keeps its surrounding blanks and is unescaped, while a
// CDATA section is returned literally.
std::u16string CXmlDocument::GetChildData() const {
    if (!m_iPosChild) return {};
    const ELEMENT_POS& e = m_aPos[static_cast<std::size_t>(m_iPosChild)];
    if (e.iElemChild || e.nStartR == e.nEndR) return {};
    const std::size_t begin = static_cast<std::size_t>(e.nStartR) + 1;
    const std::size_t end = static_cast<std::size_t>(e.nEndL);
    const std::u16string_view content(m_strDoc.data() + begin, end - begin);
    std::size_t i = 0;
    while (i < content.size() && isBlank(content[i]))
        ++i;
    const std::u16string_view rest = content.substr(i);
    // 12 is the length of "<![CDATA[" (9) plus "]]>" (3), the shortest complete section.
    if (rest.substr(0, 9) == u"<![CDATA[" && rest.size() >= 12) {
        std::size_t close = rest.find(u"]]>", 9);
        if (close != std::u16string_view::npos) return std::u16string(rest.substr(9, close - 9));
    }
    return unescape(content);
}

void CXmlDocument::shiftSubtrees(int first, std::int32_t delta) {
    // Every record below the chain starting at `first`, the chain included.
    std::vector<int> todo;
    // A work list instead of recursion keeps deep documents off the call stack. The order does not
    // matter, as each record gets the same shift.
    for (int r = first; r; r = m_aPos[static_cast<std::size_t>(r)].iElemNext)
        todo.push_back(r);
    while (!todo.empty()) {
        const int r = todo.back();
        todo.pop_back();
        ELEMENT_POS& e = m_aPos[static_cast<std::size_t>(r)];
        e.nStartL += delta;
        e.nStartR += delta;
        e.nEndL += delta;
        e.nEndR += delta;
        for (int c = e.iElemChild; c; c = m_aPos[static_cast<std::size_t>(c)].iElemNext)
            todo.push_back(c);
    }
}

// Replaces part of the text inside `container` and moves the offsets behind it. `firstFollowing`
// is the container's first child after the change; that child, its later siblings and all below
// them move whole. The container and its ancestors move only the offsets at or behind `at`: 5
// characters inserted at 10 turn an nEndL of 10 into 15 but leave an nStartR of 2. Siblings before
// the change need nothing.
void CXmlDocument::splice(std::size_t at, std::size_t replaced, std::u16string_view text,
                          int container, int firstFollowing) {
    m_strDoc.replace(at, replaced, text);
    const auto delta = static_cast<std::int32_t>(text.size()) - static_cast<std::int32_t>(replaced);
    const auto from = static_cast<std::int32_t>(at);
    shiftSubtrees(firstFollowing, delta);
    for (int a = container; a > 0; a = m_aPos[static_cast<std::size_t>(a)].iElemParent) {
        ELEMENT_POS& e = m_aPos[static_cast<std::size_t>(a)];
        for (std::int32_t* f : {&e.nStartL, &e.nStartR, &e.nEndL, &e.nEndR})
            if (*f >= from) *f += delta;
        shiftSubtrees(e.iElemNext, delta);
    }
}

// Computes the offsets without reading the text. With "<n>text</n>" and CR LF at 0, nameLength is
// 1 and bodyLength 13, which gives nStartR 2, nEndR 10 and nEndL 7. For "<n/>" they are 3, 3 and
// 2.
void CXmlDocument::placeRecord(int r, std::size_t start, std::size_t nameLength,
                               std::size_t bodyLength, bool hasText) {
    // The body is "<n>text</n>\r\n" or "<n/>\r\n".
    ELEMENT_POS& e = m_aPos[static_cast<std::size_t>(r)];
    e.nStartL = static_cast<std::int32_t>(start);
    if (hasText) {
        e.nStartR = static_cast<std::int32_t>(start + 1 + nameLength);
        e.nEndR = static_cast<std::int32_t>(start + bodyLength - 3);
        e.nEndL = e.nEndR - static_cast<std::int32_t>(nameLength) - 2;
    } else {
        e.nStartR = static_cast<std::int32_t>(start + 2 + nameLength);
        e.nEndL = e.nStartR - 1;
        e.nEndR = e.nStartR;
    }
}

// Inserts after the current element, or as the parent's last child when there is none, and makes
// the new element current. So repeated calls append in order, and IntoElement before the next call
// adds below it.
BOOL CXmlDocument::AddElement(const char16_t* name, const char16_t* text) {
    if (!name || !name[0]) return FALSE;
    // Record 0 must exist before anything can be linked to it.
    if (m_aPos.empty()) Parse(nullptr);
    const std::u16string_view n(name);
    const bool hasText = text && text[0];
    // Built in a buffer the document keeps, so that adding an element allocates little.
    std::u16string& body = m_scratch;
    body.clear();
    body += u'<';
    body += n;
    if (hasText) {
        body += u'>';
        escapeInto(body, text, false);
        body += u"</";
        body += n;
        body += u">\r\n";
    } else {
        body += u"/>\r\n";
    }
    const int parent = m_iPosParent;
    const int after = m_iPos;
    int r;
    if (parent == 0) {
        // The document level holds the root alone.
        if (IsWellFormed()) return FALSE;
        // Appended behind any text present, so a prolog given to Parse, which fails for want of an
        // element but keeps its text, stays in front of the root.
        const std::size_t at = m_strDoc.size();
        m_strDoc += body;
        r = newRecord(0);
        placeRecord(r, at, n.size(), body.size(), hasText);
        m_aPos[0].iElemChild = r;
    } else {
        const ELEMENT_POS p = m_aPos[static_cast<std::size_t>(parent)];
        const int following = after ? m_aPos[static_cast<std::size_t>(after)].iElemNext : 0;
        std::size_t start;
        if (p.nStartR == p.nEndR) {
            // "<parent/>" becomes "<parent>", CR LF, the element and "</parent>".
            const std::size_t at = static_cast<std::size_t>(p.nEndL);
            // Replaces only the "/", and the old ">" then closes the new end tag. Adding "<n/>" to
            // "<p/>" at 0 has `at` 2 and inserts 12 characters; the parent then has nStartR 2,
            // nEndL 11 and nEndR 14, and the child starts at 5.
            const std::u16string inserted = u">\r\n" + body + u"</" + nameOf(parent);
            splice(at, 1, inserted, parent, following);
            ELEMENT_POS& q = m_aPos[static_cast<std::size_t>(parent)];
            // splice moved nStartR along with the old ">", which now ends the end tag, so the
            // start tag's own end must be set anew.
            q.nStartR = static_cast<std::int32_t>(at);
            q.nEndL = static_cast<std::int32_t>(at + 3 + body.size());
            q.nEndR = static_cast<std::int32_t>(at + inserted.size());
            start = at + 3;
        } else {
            std::size_t at =
                after ? static_cast<std::size_t>(m_aPos[static_cast<std::size_t>(after)].nEndR) + 1
                      : static_cast<std::size_t>(p.nEndL);
            std::size_t skip = at;
            while (skip < m_strDoc.size() && isBlank(m_strDoc[skip]))
                ++skip;
            // Blanks are passed over only when a tag or the end follows, so the new element starts
            // on its own line. Before other text the insertion stays directly behind the current
            // element and that text remains whole.
            if (skip == m_strDoc.size() || m_strDoc[skip] == u'<') at = skip;
            // A start tag directly followed by its end tag gets a line break first.
            const bool directly = p.iElemChild == 0 && p.nStartR + 1 == p.nEndL;
            if (directly) body.insert(0, u"\r\n");
            splice(at, 0, body, parent, following);
            // Taken out again because placeRecord expects the length of the element and its line
            // break alone; `start` accounts for the two characters instead.
            if (directly) body.erase(0, 2);
            start = at + (directly ? 2 : 0);
        }
        // Made after splice, so that the shift cannot touch the new record's offsets.
        r = newRecord(parent);
        placeRecord(r, start, n.size(), body.size(), hasText);
        // Linked after the current element, or last under the parent.
        if (after) {
            m_aPos[static_cast<std::size_t>(r)].iElemNext = following;
            m_aPos[static_cast<std::size_t>(after)].iElemNext = r;
        } else if (int last = m_aPos[static_cast<std::size_t>(parent)].iElemChild; !last) {
            m_aPos[static_cast<std::size_t>(parent)].iElemChild = r;
        } else {
            while (m_aPos[static_cast<std::size_t>(last)].iElemNext)
                last = m_aPos[static_cast<std::size_t>(last)].iElemNext;
            m_aPos[static_cast<std::size_t>(last)].iElemNext = r;
        }
    }
    m_iPos = r;
    m_iPosChild = 0;
    m_nNodeType = 1;
    return TRUE;
}

// Replaces the value of the first attribute with this name in the current element, or adds the
// attribute at the end of the start tag. A null value is written as an empty one.
BOOL CXmlDocument::SetAttribute(const char16_t* name, const char16_t* value) {
    if (!m_iPos || m_nNodeType != 1 || !name || !name[0]) return FALSE;
    const ELEMENT_POS e = m_aPos[static_cast<std::size_t>(m_iPos)];
    const std::u16string escaped = escape(value ? value : u"", true);
    const std::u16string_view want(name);
    // The start tag's tokens after the name, up to "/", ">" or "?".
    Token t = token(static_cast<std::size_t>(e.nStartL) + 1);
    for (t = token(t.next); t.found && t.start < static_cast<std::size_t>(e.nStartR);
         t = token(t.next)) {
        const std::u16string_view tok(m_strDoc.data() + t.start, t.end - t.start);
        if (!t.quoted && (tok == u"/" || tok == u">" || tok == u"?")) break;
        // Quoted tokens are values, so a value that equals the wanted name is not taken for the
        // attribute.
        if (t.quoted || tok != want) continue;
        Token eq = token(t.next);
        if (!eq.found || eq.quoted || m_strDoc[eq.start] != u'=') continue;
        Token v = token(eq.next);
        if (!v.found) break;
        // The value with its quotes (when it has them) gives way to the new quoted value.
        const std::size_t from = v.quoted ? v.start - 1 : v.start;
        const std::size_t to = v.quoted ? std::min(v.end + 1, m_strDoc.size()) : v.end;
        // In <a x="1"> at 0 the value token spans 6 to 7, so the range with its quotes is 5 to 8.
        // Writing "12" puts four characters in place of three and nStartR goes from 8 to 9, with
        // the children shifted alike.
        splice(from, to - from, u"\"" + escaped + u"\"", m_iPos, e.iElemChild);
        return TRUE;
    }
    // In an empty element the attribute goes before the slash, so <a/> becomes <a x="1"/> and
    // stays empty.
    std::size_t at = static_cast<std::size_t>(e.nStartR);
    if (m_strDoc[at - 1] == u'/') --at;
    splice(at, 0, u" " + std::u16string(want) + u"=\"" + escaped + u"\"", m_iPos, e.iElemChild);
    return TRUE;
}
