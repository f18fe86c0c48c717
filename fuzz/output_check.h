// Strict checks of the prober's structured output for the fuzzing driver:
// is a text one well-formed JSON document (RFC 8259, UTF-8, no NaN or
// Infinity) or one well-formed XML 1.0 document (without a DTD, as the xml
// writer produces)? Each check returns an empty string when the text passes,
// else what is wrong and the byte offset where it was found. Kept free of
// any library so that the driver needs nothing a fuzzing build lacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzcheck {

// Decodes one UTF-8 sequence at s[*pos]; returns the code point and moves
// *pos past it, or returns -1 for an invalid sequence (overlong forms,
// surrogates, values past U+10FFFF and truncated sequences included).
inline int32_t decode_utf8(std::string_view s, size_t* pos) {
    // Where char is signed, a byte such as 0xC3 would read as a negative number and the range
    // tests below would go wrong, so each byte is widened through uint8_t. The first byte is read
    // without a bounds check: callers must pass *pos < s.size().
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t b0 = byte(*pos);
    if (b0 < 0x80) {
        ++*pos;
        return b0;
    }
    int len;
    int32_t cp;
    int32_t min;
    // The lead byte gives the sequence length and its own payload bits, and min is the smallest
    // code point that needs that length. A stray continuation byte (10xxxxxx) or a byte from 0xF8
    // up matches no pattern and is refused.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    // Truncation is tested before any continuation byte is read, so the loop below cannot index
    // past the end of the view.
    if (*pos + len > s.size())
        return -1;
    for (int i = 1; i < len; i++) {
        const uint8_t b = byte(*pos + i);
        if ((b & 0xC0) != 0x80)
            return -1;
        // Each continuation byte adds six bits. For E2 82 AC: cp starts at 2, becomes 2*64+2 =
        // 130, then 130*64+44 = 8364, which is U+20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The bit patterns alone let bad values through: C0 80 decodes to 0, below its min of 0x80,
    // and a lead byte of F7 can reach 0x1FFFFF. On any failure *pos is left untouched, so callers
    // can report the offset where the bad sequence starts.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    *pos += len;
    return cp;
}

// at("no root element", 0) gives "no root element at byte 0". The text is non-empty even for an
// empty what, which keeps it distinct from the empty string that means success.
inline std::string at(const char* what, size_t pos) { return std::string(what) + " at byte " + std::to_string(pos); }

// ------------------------------------------------------------------- JSON

class JsonChecker {
public:
    // The checker keeps only a view, so the text must outlive it. pos_ is not rewound by check(),
    // so one object serves for one check.
    explicit JsonChecker(std::string_view text) : s_(text) {}

    // Recursive descent over a single cursor, pos_. Each parsing method starts on the first byte
    // of its construct and, on success, leaves pos_ just past the last one; on failure it returns
    // false with error_ set.
    std::string check() {
        skip_ws();
        if (!value(0))
            return error_;
        skip_ws();
        // One value is the whole document. For "1 2" the value ends at byte 1, the white space is
        // skipped, and the leftover is reported at byte 2.
        if (pos_ != s_.size())
            return at("text after the document", pos_);
        return {};
    }

private:
    // Bounds the recursion of value(), object() and array(), so deeply nested input ends in an
    // error and does not exhaust the stack. The outermost value has depth 0, so 257 nested arrays
    // pass and a 258th fails.
    static constexpr int kMaxDepth = 256;

    // Returns false so that a caller can write "return fail(...)". The offset is wherever pos_
    // stands now, so pos_ must be moved to the place to report before the call. Callers hand a
    // false straight up, which keeps the first message.
    bool fail(const char* what) {
        error_ = at(what, pos_);
        return false;
    }
    bool more() const { return pos_ < s_.size(); }
    // The '\0' at the end of the text matches no character the grammar looks for, so most callers
    // can compare without calling more() first. A real NUL byte looks the same here, so loops that
    // run to the end of the text must test more().
    char peek() const { return more() ? s_[pos_] : '\0'; }
    void skip_ws() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            pos_++;
    }
    bool literal(std::string_view word) {
        // substr shortens the piece at the end of the text, so a cut-off "tru" simply compares
        // unequal. What follows the word is left to the caller: in "truex" the x is refused there.
        if (s_.substr(pos_, word.size()) != word)
            return fail("invalid literal");
        pos_ += word.size();
        return true;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // The first character alone decides the kind of value, so nothing is ever re-read. The depth
    // is passed on unchanged; object() and array() add one for their members.
    bool value(int depth) {
        if (depth > kMaxDepth)
            return fail("nesting too deep");
        switch (peek()) {
        case '{': return object(depth);
        case '[': return array(depth);
        case '"': return string();
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        // Everything else lands here, the end of the text included, and number() turns it into
        // "expected a value".
        default: return number();
        }
    }

    // Entered with pos_ on '{'. Names are not recorded, so a repeated member name passes.
    bool object(int depth) {
        pos_++;
        skip_ws();
        // The empty object is accepted only here, before the loop. After a comma the loop insists
        // on a name, so {"a":1,} fails at byte 7.
        if (peek() == '}') {
            pos_++;
            return true;
        }
        for (;;) {
            if (peek() != '"')
                return fail("expected a member name");
            if (!string())
                return false;
            skip_ws();
            if (peek() != ':')
                return fail("expected ':'");
            pos_++;
            skip_ws();
            if (!value(depth + 1))
                return false;
            skip_ws();
            if (peek() == '}') {
                pos_++;
                return true;
            }
            if (peek() != ',')
                return fail("expected ',' or '}'");
            pos_++;
            skip_ws();
        }
    }

    bool array(int depth) {
        pos_++;
        skip_ws();
        // As in object(), the closing bracket right after the opening one is handled before the
        // loop. In [1,] the loop asks value() for an element at ']' and fails at byte 3.
        if (peek() == ']') {
            pos_++;
            return true;
        }
        for (;;) {
            if (!value(depth + 1))
                return false;
            skip_ws();
            if (peek() == ']') {
                pos_++;
                return true;
            }
            if (peek() != ',')
                return fail("expected ',' or ']'");
            pos_++;
            skip_ws();
        }
    }

    bool hex4() {
        for (int i = 0; i < 4; i++, pos_++) {
            const char c = peek();
            if (!digit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F'))
                return fail("invalid \\u escape");
        }
        return true;
    }

    // Entered on the opening quote, for member names and for string values alike.
    bool string() {
        pos_++;
        while (more()) {
            // Without the unsigned cast a UTF-8 byte of 0x80 or more could be negative and be
            // taken for a control character below.
            const unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                pos_++;
                return true;
            }
            if (c < 0x20)
                return fail("raw control character in a string");
            if (c == '\\') {
                pos_++;
                const char e = peek();
                if (e == 'u') {
                    pos_++;
                    if (!hex4())
                        return false;
                } else if (e && std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
                    pos_++;
                } else {
                    return fail("invalid escape");
                }
                // The escape has been consumed in full, so the next round must start afresh;
                // falling through would decode the following character without testing it for a
                // quote or a control character.
                continue;
            }
            // Moves pos_ by a whole sequence, one to four bytes. On failure pos_ has not moved, so
            // the error names the first byte of the sequence.
            if (decode_utf8(s_, &pos_) < 0)
                return fail("invalid UTF-8");
        }
        return fail("unterminated string");
    }

    // Checks the spelling only and converts nothing, so 1e999 passes whatever range a reader
    // supports.
    bool number() {
        const size_t start = pos_;
        if (peek() == '-')
            pos_++;
        // A leading zero stands alone. In "01" the number ends after the 0, and the caller then
        // refuses the 1 as text it did not expect.
        if (peek() == '0') {
            pos_++;
        } else if (digit(peek())) {
            while (digit(peek()))
                pos_++;
        } else {
            // Goes back over a '-' already consumed, so that "-Infinity" is reported at its sign,
            // where the value begins.
            pos_ = start;
            return fail("expected a value");
        }
        if (peek() == '.') {
            pos_++;
            // At least one digit must follow the point: "1." fails at byte 2.
            if (!digit(peek()))
                return fail("digits expected after '.'");
            while (digit(peek()))
                pos_++;
        }
        if (peek() == 'e' || peek() == 'E') {
            pos_++;
            if (peek() == '+' || peek() == '-')
                pos_++;
            if (!digit(peek()))
                return fail("digits expected in the exponent");
            while (digit(peek()))
                pos_++;
        }
        return true;
    }

    std::string_view s_;
    // Offset of the next unread byte; it stays within 0..s_.size(), which substr() in literal()
    // relies on, since substr throws for a start past the end.
    size_t pos_ = 0;
    std::string error_;
};

inline std::string check_json(std::string_view text) { return JsonChecker(text).check(); }

// -------------------------------------------------------------------- XML

class XmlChecker {
public:
    // Like the JSON checker, this borrows the text and is good for one check() call, as pos_ and
    // prefixes_ are not reset.
    explicit XmlChecker(std::string_view text) : s_(text) {}

    std::string check() {
        // Runs first, over the whole text. The later steps can then search for markup byte by
        // byte, skipping over comments, CDATA and character data without looking at encoding or
        // forbidden characters again.
        if (!chars_valid())
            return error_;
        if (starts("<?xml") && !xml_declaration())
            return error_;
        if (!misc())
            return error_;
        // Only the '<' is tested here. A "<!DOCTYPE" therefore goes on into element(), where
        // name() refuses the '!'.
        if (peek() != '<')
            return at("no root element", pos_);
        if (!element())
            return error_;
        if (!misc())
            return error_;
        if (more())
            return at("text after the root element", pos_);
        return {};
    }

private:
    // Compared with the number of open elements in element(), which bounds the recursion between
    // element() and content().
    static constexpr int kMaxDepth = 256;

    bool fail(const char* what) {
        error_ = at(what, pos_);
        return false;
    }
    bool more() const { return pos_ < s_.size(); }
    char peek() const { return more() ? s_[pos_] : '\0'; }
    bool starts(std::string_view w) const { return s_.substr(pos_, w.size()) == w; }
    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skip_ws() {
        while (more() && space(peek()))
            pos_++;
    }

    // The -1 that decode_utf8() returns for a bad sequence lies outside all the ranges here and in
    // the two name tests, so it yields false without a test of its own.
    static bool is_char(int32_t c) {
        return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
               (c >= 0x10000 && c <= 0x10FFFF);
    }
    static bool name_start(int32_t c) {
        // The gaps are deliberate parts of the XML name rule: 0xD7 and 0xF7, the multiplication
        // and division signs, fall between the ranges. ':' counts as a name character, so a
        // prefixed name is read as one piece and split later by prefix_bound().
        return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
               (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
               (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
               (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
               (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
    }
    static bool name_char(int32_t c) {
        return name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
               (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
    }

    // Every character of the document is valid UTF-8 and an XML Char.
    bool chars_valid() {
        for (size_t p = 0; p < s_.size();) {
            const size_t p0 = p;
            const int32_t c = decode_utf8(s_, &p);
            if (c < 0 || !is_char(c)) {
                // pos_ is set only on failure, to the start of the bad character. After a
                // successful scan it is still 0, where parsing has to begin.
                pos_ = p0;
                return fail(c < 0 ? "invalid UTF-8" : "character not allowed in XML");
            }
        }
        return true;
    }

    bool name(std::string* out) {
        const size_t start = pos_;
        size_t p = pos_;
        // more() must come first, since decode_utf8() reads its first byte unchecked.
        if (!more() || !name_start(decode_utf8(s_, &p)))
            return fail("expected a name");
        pos_ = p;
        while (more()) {
            p = pos_;
            // Decodes into the copy p and commits to pos_ only when the character belongs to the
            // name. On "a:b=" the name is "a:b" and pos_ is left on the '='.
            if (!name_char(decode_utf8(s_, &p)))
                break;
            pos_ = p;
        }
        *out = std::string(s_.substr(start, pos_ - start));
        return true;
    }

    // Comments, processing instructions and white space between elements.
    bool misc() {
        for (;;) {
            skip_ws();
            if (starts("<!--")) {
                if (!comment())
                    return false;
            } else if (starts("<?")) {
                if (!pi())
                    return false;
            } else {
                return true;
            }
        }
    }

    bool comment() {
        pos_ += 4;
        const size_t end = s_.find("--", pos_);
        // XML forbids "--" inside a comment, so the first one found has to be the start of "-->".
        // In <!--a---> the first "--" is at byte 5 and byte 7 is '-', not '>', so it is refused.
        // The search starts after the opening, whose own dashes cannot serve as the end.
        if (end == std::string_view::npos || end + 2 >= s_.size() || s_[end + 2] != '>')
            return fail("bad comment");
        pos_ = end + 3;
        return true;
    }

    bool pi() {
        pos_ += 2;
        std::string target;
        if (!name(&target))
            return false;
        const size_t end = s_.find("?>", pos_);
        if (end == std::string_view::npos)
            return fail("unterminated processing instruction");
        // Data must be set off from the target by white space: <?a b?> passes and <?a+b?> fails.
        // With no data at all, as in <?a?>, end equals pos_ and no space is needed.
        if (end > pos_ && !space(peek()))
            return fail("bad processing instruction");
        pos_ = end + 2;
        return true;
    }

    // Eq and a non-empty quoted value of letters, digits, '.', '_' and '-'.
    bool decl_value(std::string* value) {
        skip_ws();
        if (peek() != '=')
            return fail("expected '=' in the XML declaration");
        pos_++;
        skip_ws();
        const char quote = peek();
        if (quote != '"' && quote != '\'')
            return fail("bad XML declaration");
        pos_++;
        const size_t start = pos_;
        for (; more() && peek() != quote; pos_++) {
            const char c = peek();
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-'))
                return fail("bad XML declaration");
        }
        // The loop ends at the closing quote or at the end of the text; the first test tells the
        // two apart, the second refuses an empty value.
        if (!more() || pos_ == start)
            return fail("bad XML declaration");
        *value = std::string(s_.substr(start, pos_ - start));
        pos_++;
        return true;
    }

    // <?xml version="1.x" [encoding="..."] [standalone="yes|no"] ?>
    bool xml_declaration() {
        pos_ += 5;
        static constexpr std::string_view kFields[] = {"version", "encoding", "standalone"};
        // Index of the first field that may still appear. It only grows, which enforces both the
        // order of the fields and that none occurs twice.
        int next = 0;
        for (;;) {
            const size_t before = pos_;
            skip_ws();
            if (starts("?>")) {
                pos_ += 2;
                return next > 0 ? true : fail("XML declaration without a version");
            }
            // White space is required before each field but not before the closing "?>", which is
            // why this test comes after that one.
            if (pos_ == before)
                return fail("bad XML declaration");
            int field = next;
            // Searches forward from next, so optional fields may be left out. After version, next
            // is 1; "standalone" gives field 2 and sets next to 3, and a later "encoding" then
            // finds field == 3 and fails. The next == 0 test keeps version from being left out.
            while (field < 3 && !starts(kFields[field]))
                field++;
            if (field == 3 || (next == 0 && field != 0))
                return fail("bad XML declaration");
            pos_ += kFields[field].size();
            std::string v;
            if (!decl_value(&v))
                return false;
            // The version needs "1." and at least one digit, so "1.0" passes and "1." is too
            // short. For the encoding, | 0x20 folds ASCII capitals to lower case ('U' 0x55 becomes
            // 0x75), so "utf-8" and "UTF-8" both match.
            const bool ok = field == 0   ? v.size() >= 3 && v[0] == '1' && v[1] == '.' &&
                                             v.find_first_not_of("0123456789", 2) == std::string::npos
                            // The document is checked as UTF-8, so that is the one encoding.
                            : field == 1 ? v.size() == 5 && (v[0] | 0x20) == 'u' && (v[1] | 0x20) == 't' &&
                                               (v[2] | 0x20) == 'f' && v[3] == '-' && v[4] == '8'
                                         : v == "yes" || v == "no";
            if (!ok)
                return fail("bad XML declaration");
            next = field + 1;
        }
    }

    // A reference after '&': one of the five predefined entities (there is
    // no DTD to declare others) or a character reference to a valid Char.
    bool reference() {
        pos_++;
        if (peek() == '#') {
            pos_++;
            // Only a lower-case x marks a hexadecimal reference; in &#X41; the X is taken for a
            // decimal digit and refused.
            const bool hex = peek() == 'x';
            if (hex)
                pos_++;
            int64_t v = 0;
            int digits = 0;
            for (; more() && peek() != ';'; pos_++, digits++) {
                const char c = peek();
                int d;
                if (c >= '0' && c <= '9')
                    d = c - '0';
                else if (hex && c >= 'a' && c <= 'f')
                    d = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F')
                    d = c - 'A' + 10;
                else
                    return fail("bad character reference");
                // For &#x41; v goes 4, then 4*16+1 = 65. The range test after each digit keeps v
                // at 0x10FFFF or less before the next multiplication, so a reference of any length
                // cannot overflow.
                v = v * (hex ? 16 : 10) + d;
                if (v > 0x10FFFF)
                    return fail("character reference out of range");
            }
            // Refuses &#; for having no digits, a reference cut off by the end of the text, and
            // numbers that are no XML character, such as &#0; or &#xD800;.
            if (!digits || peek() != ';' || !is_char(static_cast<int32_t>(v)))
                return fail("bad character reference");
            pos_++;
            return true;
        }
        std::string n;
        if (!name(&n))
            return false;
        if (peek() != ';' || (n != "lt" && n != "gt" && n != "amp" && n != "apos" && n != "quot"))
            return fail("undefined entity");
        pos_++;
        return true;
    }

    // *raw receives the value as written, references unresolved.
    bool attribute_value(std::string_view* raw) {
        const char quote = peek();
        if (quote != '"' && quote != '\'')
            return fail("attribute value not quoted");
        pos_++;
        const size_t start = pos_;
        // Only the quote that opened the value closes it, so the other kind may appear inside. A
        // reference is consumed as a whole by reference(), and its errors end the value.
        while (more() && peek() != quote) {
            if (peek() == '<')
                return fail("'<' in an attribute value");
            if (peek() == '&') {
                if (!reference())
                    return false;
            } else {
                pos_++;
            }
        }
        if (!more())
            return fail("unterminated attribute value");
        *raw = s_.substr(start, pos_ - start);
        pos_++;
        return true;
    }

    // Prefixed names need a declaration in scope, as a namespace-aware
    // parser requires.
    bool prefix_bound(const std::string& n) const {
        const size_t colon = n.find(':');
        if (colon == std::string::npos)
            return true;
        const std::string prefix = n.substr(0, colon);
        // These two prefixes are built into XML namespaces and need no declaration.
        if (prefix == "xml" || prefix == "xmlns")
            return true;
        // Searches the scopes of all open elements, so a declaration on an ancestor counts as well
        // as one on the element itself.
        for (const auto& scope : prefixes_)
            if (scope.count(prefix))
                return true;
        return false;
    }

    bool start_tag(std::string* tag, bool* empty) {
        pos_++;
        if (!name(tag))
            return false;
        std::set<std::string> seen;
        std::vector<std::string> attrs;
        // Opens this element's scope before its attributes are read, since they may add to it.
        // element() removes it once the element is closed; after an error it stays, as the check
        // is over.
        prefixes_.emplace_back();
        for (;;) {
            const size_t before = pos_;
            skip_ws();
            if (starts("/>") || peek() == '>')
                break;
            // Attributes must be separated: in <a b="1"c="2"> no white space was skipped before
            // the c, so it is refused.
            if (pos_ == before)
                return fail("expected white space before an attribute");
            std::string attr;
            if (!name(&attr))
                return false;
            if (!seen.insert(attr).second)
                return fail("duplicate attribute");
            skip_ws();
            if (peek() != '=')
                return fail("expected '='");
            pos_++;
            skip_ws();
            std::string_view raw;
            if (!attribute_value(&raw))
                return false;
            if (attr.rfind("xmlns:", 0) == 0) {
                // A namespace-aware parser refuses to undeclare a prefix and
                // takes white space in a namespace name for a syntax error.
                if (raw.empty() || raw.find_first_of(" \t\r\n") != std::string_view::npos)
                    return fail("bad namespace name");
                // Six is the length of "xmlns:", so "xmlns:foo" binds "foo".
                prefixes_.back().insert(attr.substr(6));
            }
            attrs.push_back(attr);
        }
        // The prefixes are tested only after the last attribute, because a declaration may come
        // after its use in the same tag, as in <p:a p:b="1" xmlns:p="u">.
        if (!prefix_bound(*tag))
            return fail("unbound namespace prefix");
        for (const std::string& a : attrs)
            if (!prefix_bound(a))
                return fail("unbound namespace prefix");
        *empty = starts("/>");
        pos_ += *empty ? 2 : 1;
        return true;
    }

    bool element() {
        // prefixes_ holds one scope per open element, so its size is the current depth: 0 for the
        // root.
        if (prefixes_.size() > kMaxDepth)
            return fail("nesting too deep");
        std::string tag;
        bool empty = false;
        if (!start_tag(&tag, &empty))
            return false;
        if (!empty && !content(tag))
            return false;
        // Ends the scope of this element's declarations, so that following siblings cannot use
        // them.
        prefixes_.pop_back();
        return true;
    }

    // Entered just past the start tag; returns true once the matching end tag is consumed. Child
    // elements recurse through element(), so each level compares the end tag with its own name.
    bool content(const std::string& tag) {
        for (;;) {
            if (!more())
                return fail("unclosed element");
            // The longer openings are tested before the bare '<' further down, which would
            // otherwise send end tags, comments, CDATA sections and processing instructions to
            // element().
            if (starts("</")) {
                pos_ += 2;
                std::string closing;
                if (!name(&closing))
                    return false;
                if (closing != tag)
                    return fail("mismatched end tag");
                skip_ws();
                if (peek() != '>')
                    return fail("expected '>'");
                pos_++;
                return true;
            }
            if (starts("<!--")) {
                if (!comment())
                    return false;
            } else if (starts("<![CDATA[")) {
                // Nine is the length of "<![CDATA[". The section runs to the first "]]>", and '<'
                // and '&' inside it are plain text.
                const size_t end = s_.find("]]>", pos_ + 9);
                if (end == std::string_view::npos)
                    return fail("unterminated CDATA section");
                pos_ = end + 3;
            } else if (starts("<?")) {
                if (!pi())
                    return false;
            } else if (peek() == '<') {
                if (!element())
                    return false;
            } else if (peek() == '&') {
                if (!reference())
                    return false;
            } else if (starts("]]>")) {
                return fail("']]>' in character data");
            } else {
                // Going byte by byte is enough even inside a multi-byte character: its bytes are
                // all 0x80 or more and cannot be mistaken for ASCII markup.
                pos_++;
            }
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
    std::string error_;
    // One set of declared prefixes per open element, innermost last. It serves both the prefix
    // lookup and the depth limit, so pushes and pops must stay paired.
    std::vector<std::set<std::string>> prefixes_;
};

inline std::string check_xml(std::string_view text) { return XmlChecker(text).check(); }

}  // namespace fuzzcheck
