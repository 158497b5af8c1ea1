// The text transforms as byte functions: markdown, linkify and emoji, and the
// emoji table against its source file.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "velmo.h"

using namespace velmo;
using namespace std::string_literals;

namespace {

using Transform = void (*)(const char*, size_t, StringBuilder*);

// Runs one transform over the whole input in a fresh builder. The result is copied by length, so
// NUL bytes in the output survive, and it is copied before sb_free because the buffer belongs to
// the builder.
std::string run(Transform f, const std::string& in) {
    StringBuilder sb;
    sb_init(&sb);
    f(in.data(), in.size(), &sb);
    std::string result(sb.buffer, sb.length);
    sb_free(&sb);
    return result;
}

// One row of a parameterised suite. The label becomes part of the test name through case_name, so
// it must be unique within its INSTANTIATE block and use only letters, digits and underscores.
// Input and expected are std::string so that they can hold NUL bytes.
struct Case {
    const char* label;
    std::string input;
    std::string expected;
};

// GoogleTest prints a parameter through this operator, so a case shows up by its label rather than
// as a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.label; }

std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.label; }

// U+1F604, U+1F44D, ... as UTF-8, for readable expectations.
const std::string kSmile = "\xF0\x9F\x98\x84";
const std::string kThumbsUp = "\xF0\x9F\x91\x8D";
const std::string kThumbsDown = "\xF0\x9F\x91\x8E";
// A flag is a pair of regional indicator symbols of four UTF-8 bytes each, so one shortcode yields
// eight bytes here.
const std::string kFlagGB = "\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7";
const std::string kFlagUS = "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8";
// Not a character by itself: the cases put the base character in front, as in "1" + kKeycapSuffix.
const std::string kKeycapSuffix = "\xEF\xB8\x8F\xE2\x83\xA3";  // U+FE0F U+20E3

// ---------------------------------------------------------------- markdown

class Markdown : public testing::TestWithParam<Case> {};

TEST_P(Markdown, Converts) {
    EXPECT_EQ(run(apply_markdown, GetParam().input), GetParam().expected);
}

// A heading needs one to six hashes at a line start and then a space. Exactly one space is
// dropped, and the line feed that ends the heading is consumed, yet what follows still counts as a
// line start: "## A\n### B\n" gives two headings with nothing between them. A run that fails is
// text as a whole, so the second hash of "##x" is not tried again.
INSTANTIATE_TEST_SUITE_P(
    Headings, Markdown,
    testing::Values(
        Case{"LineFeedConsumed", "# Title\nText", "<h1>Title</h1>Text"},
        Case{"LevelSix", "###### Six", "<h6>Six</h6>"},
        Case{"SevenIsText", "####### Seven", "####### Seven"},
        Case{"NoSpace", "#hashtag", "#hashtag"},
        Case{"HashThenLineFeed", "#\nx", "#\nx"},
        Case{"HashAtEnd", "##", "##"},
        Case{"TabIsNoSpace", "#\tx", "#\tx"},
        Case{"OnlyOneSpaceSkipped", "#  Two spaces", "<h1> Two spaces</h1>"},
        Case{"EmptyAtEnd", "# ", "<h1></h1>"},
        Case{"EmptyLevelThree", "### \nx", "<h3></h3>x"},
        Case{"NotAtLineStart", "a # b", "a # b"},
        Case{"AfterSpanNotLineStart", "**x** # y", "<strong>x</strong> # y"},
        Case{"RestOfBrokenRunIsText", "##x\n## y", "##x\n<h2>y</h2>"},
        Case{"MarkersInsideKept", "# **x** *y* ```z", "<h1>**x** *y* ```z</h1>"},
        Case{"AfterLineFeed", "x\n# A", "x\n<h1>A</h1>"},
        Case{"Consecutive", "## A\n### B\n", "<h2>A</h2><h3>B</h3>"},
        Case{"BlankLinesStay", "\n\n# A\n\nb\n", "\n\n<h1>A</h1>\nb\n"},
        Case{"CarriageReturnIsText", "# A\r\nB", "<h1>A\r</h1>B"},
        Case{"AfterSpanThenLineFeed", "*a*\n# H", "<em>a</em>\n<h1>H</h1>"}),
    case_name);

// A fence opens only at a line start and the rest of its opening line is dropped, including a
// closing fence there: "```a```\nb" leaves b in an open block. Later the next three backticks
// close it, even in mid-line, and one line feed after them is consumed. The position after a close
// counts as a line start, so "# T" directly behind it is a heading. At the end of input an open
// block gets no closing tags.
INSTANTIATE_TEST_SUITE_P(
    Fences, Markdown,
    testing::Values(
        Case{"LanguageLineDropped", "```python\nx = 1\n```", "<pre><code>x = 1\n</code></pre>"},
        Case{"ContentNotConverted", "```\n**a**\n# h\n```\n*b*",
             "<pre><code>**a**\n# h\n</code></pre><em>b</em>"},
        Case{"LineFeedAfterCloseConsumed", "```\nx\n```\n\ny", "<pre><code>x\n</code></pre>\ny"},
        Case{"CloseInsideLineThenHeading", "```\na```# T\nx", "<pre><code>a</code></pre><h1>T</h1>x"},
        Case{"CloseInsideLineThenText", "```\na```b", "<pre><code>a</code></pre>b"},
        Case{"EmptyBlock", "```x\n```", "<pre><code></code></pre>"},
        Case{"CloseOnOpeningLineIsDropped", "```a```\nb", "<pre><code>b"},
        Case{"BackToBack", "```\nx``````\ny", "<pre><code>x</code></pre><pre><code>y"},
        Case{"Unclosed", "```\ncode\n*a*", "<pre><code>code\n*a*"},
        Case{"WholeInput", "```", "<pre><code>"},
        Case{"OpeningLineOnly", "```js", "<pre><code>"},
        Case{"MidLineIsText", "a ```x```", "a ```x```"},
        Case{"AfterSpanIsText", "**a**```\nb```", "<strong>a</strong>```\nb```"},
        Case{"TwoBackticksIsText", "``a``", "``a``"},
        Case{"AfterHeading", "# H\n```\nc\n```", "<h1>H</h1><pre><code>c\n</code></pre>"}),
    case_name);

// Two stars are tried as bold before one star is tried as italic, and the content runs to the
// nearest matching marker without being converted itself. In "***a***" the first two stars open,
// the content is "*a", and the seventh star is left as text. A marker without a partner is copied,
// and scanning goes on behind it, so "**a *b*" still gets its italic part.
INSTANTIATE_TEST_SUITE_P(
    Spans, Markdown,
    testing::Values(
        Case{"Bold", "a **b** c", "a <strong>b</strong> c"},
        Case{"EmptyBold", "****", "<strong></strong>"},
        Case{"BoldAcrossLines", "**a\nb**", "<strong>a\nb</strong>"},
        Case{"ItalicAcrossLines", "*a\n# b*", "<em>a\n# b</em>"},
        Case{"ItalicInsideBoldKept", "**a *b* c**", "<strong>a *b* c</strong>"},
        Case{"BoldUnclosed", "a **b", "a **b"},
        Case{"ItalicUnclosed", "a *b", "a *b"},
        Case{"ThreeStars", "***", "***"},
        Case{"ItalicClosesAtBold", "*a**b", "<em>a</em>*b"},
        Case{"ThreeAroundText", "***a***", "<strong>*a</strong>*"},
        Case{"UnclosedBoldThenItalic", "**a *b*", "**a <em>b</em>"},
        Case{"ListMarkersAreNotLists", "* item\n* item2", "<em> item\n</em> item2"},
        Case{"Utf8Passes", "\xC3\xA9 *\xC3\xBC*", "\xC3\xA9 <em>\xC3\xBC</em>"}),
    case_name);

// The s suffix keeps the bytes after a NUL; a plain literal would end at the first one. Take care
// when adding cases: a digit from 0 to 7 straight after \0 becomes part of the octal escape. In
// the last case the NUL occupies the line start, so the hash behind it is text.
INSTANTIATE_TEST_SUITE_P(
    Plain, Markdown,
    testing::Values(
        Case{"Empty", "", ""},
        Case{"NoMarkers", "<a> & b_c - d > `x` ``y``\n\n", "<a> & b_c - d > `x` ``y``\n\n"},
        Case{"NulBytesSurvive", "a\0*b\0*\0"s, "a\0<em>b\0</em>\0"s},
        Case{"NulInHeading", "# a\0b\nc"s, "<h1>a\0b</h1>c"s},
        Case{"NulInFence", "```\n\0```\0"s, "<pre><code>\0</code></pre>\0"s},
        Case{"NulThenLineStartRules", "\0# a"s, "\0# a"s}),
    case_name);

// ----------------------------------------------------------------- linkify

class Linkify : public testing::TestWithParam<Case> {};

TEST_P(Linkify, Converts) {
    EXPECT_EQ(run(apply_linkify, GetParam().input), GetParam().expected);
}

// Builds the expected markup and escapes nothing. Where the address holds a double quote, the case
// passes the href form and the visible text separately.
std::string anchor(const std::string& href, const std::string& text) {
    return "<a href=\"" + href + "\">" + text + "</a>";
}
std::string anchor(const std::string& url) { return anchor(url, url); }

// An address ends at white space, ")", "]" or "<", and that byte is then copied as ordinary text.
// Everything else belongs to it, including trailing punctuation, ">", quotes and NUL. A bare
// scheme with nothing behind it is already a link.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, Linkify,
    testing::Values(
        Case{"TrailingCommaIncluded", "see http://a/b?c=1, ok",
             "see " + anchor("http://a/b?c=1,") + " ok"},
        Case{"TrailingDotIncluded", "at http://a.", "at " + anchor("http://a.")},
        Case{"Parenthesis", "(http://a/b)", "(" + anchor("http://a/b") + ")"},
        Case{"Bracket", "[https://a/b]", "[" + anchor("https://a/b") + "]"},
        Case{"Markup", "http://a/b<br>", anchor("http://a/b") + "<br>"},
        Case{"Tab", "http://a\tz", anchor("http://a") + "\tz"},
        Case{"LineFeed", "http://a\nz", anchor("http://a") + "\nz"},
        Case{"VerticalTab", "http://a\vz", anchor("http://a") + "\vz"},
        Case{"FormFeed", "http://a\fz", anchor("http://a") + "\fz"},
        Case{"CarriageReturn", "http://a\r\nz", anchor("http://a") + "\r\nz"},
        Case{"OtherBytesBelong", "http://a/\xC3\xA9>'{}|. x", anchor("http://a/\xC3\xA9>'{}|.") + " x"},
        Case{"NulBelongs", "http://a\0b c"s, anchor("http://a\0b"s) + " c"},
        Case{"SchemeAlone", "http://", anchor("http://")},
        Case{"SecureSchemeAlone", "https://", anchor("https://")}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Schemes, Linkify,
    testing::Values(
        Case{"UpperCaseIsText", "HTTP://X Https://y", "HTTP://X Https://y"},
        Case{"OtherSchemeIsText", "ftp://x mailto:a", "ftp://x mailto:a"},
        Case{"IncompleteIsText", "http:/x https:/ http https: h", "http:/x https:/ http https: h"},
        Case{"NoWordBoundary", "xhttp://a", "x" + anchor("http://a")},
        Case{"Empty", "", ""}),
    case_name);

// A second scheme inside an address starts no new link; an ending byte has to come between them.
// Existing markup is not recognised: in the last case the address begins inside the href value and
// runs through the quote and ">x" up to the next "<".
INSTANTIATE_TEST_SUITE_P(
    Adjacent, Linkify,
    testing::Values(
        Case{"TwoLinks", "http://a https://b", anchor("http://a") + " " + anchor("https://b")},
        Case{"NoSeparatorIsOneLink", "http://ahttp://b", anchor("http://ahttp://b")},
        Case{"EndByteStartsNothing", "http://a)http://b", anchor("http://a") + ")" + anchor("http://b")},
        Case{"InsideMarkupWrappedAgain", "<a href=\"http://a\">x</a>",
             "<a href=\"" + anchor("http://a&quot;>x", "http://a\">x") + "</a>"}),
    case_name);

// A '"' in the address would end the href value; it is written as &quot;
// there and kept as it is in the anchor text.
INSTANTIATE_TEST_SUITE_P(
    Quotes, Linkify,
    testing::Values(
        Case{"QuoteInHref", "http://a/\"onmouseover=\"alert(1)",
             anchor("http://a/&quot;onmouseover=&quot;alert(1", "http://a/\"onmouseover=\"alert(1") +
                 ")"},
        Case{"QuoteAtEnd", "https://a\"", anchor("https://a&quot;", "https://a\"")},
        Case{"SingleQuoteUnchanged", "http://a'b", anchor("http://a'b")},
        Case{"LeadingQuoteCopied", "\"http://a\"", "\"" + anchor("http://a&quot;", "http://a\"")}),
    case_name);

// ------------------------------------------------------------------- emoji

class Emoji : public testing::TestWithParam<Case> {};

TEST_P(Emoji, Converts) { EXPECT_EQ(run(apply_emoji, GetParam().input), GetParam().expected); }

// The closing colon is consumed with the name, so ":100:1234:" leaves "1234:" without an opening
// colon. The expected literal of that case is split in two because a hex escape would otherwise
// take in the digits that follow it.
INSTANTIATE_TEST_SUITE_P(
    Shortcodes, Emoji,
    testing::Values(
        Case{"Known", ":smile:", kSmile},
        Case{"Plus", ":+1:", kThumbsUp},
        Case{"Minus", ":-1:", kThumbsDown},
        Case{"DashInside", ":e-mail: :non-potable_water:", "\xF0\x9F\x93\xA7 \xF0\x9F\x9A\xB1"},
        Case{"Digits", ":100:1234:", "\xF0\x9F\x92\xAF" "1234:"},
        Case{"InsideWords", "a:smile:b", "a" + kSmile + "b"},
        Case{"BackToBack", ":smile::+1:", kSmile + kThumbsUp},
        Case{"KeycapDigit", ":one:", "1" + kKeycapSuffix},
        Case{"KeycapZeroAndHash", ":zero::hash:", "0" + kKeycapSuffix + "#" + kKeycapSuffix},
        Case{"KeycapTen", ":keycap_ten:", "\xF0\x9F\x94\x9F"},
        Case{"FlagsUkAndGbAgree", ":uk::gb:", kFlagGB + kFlagGB},
        Case{"Flag", ":us:", kFlagUS},
        Case{"Mailbox", ":mailbox:", "mailbox"},
        Case{"MailboxClosedIsOtherRow", ":mailbox_closed:", "\xF0\x9F\x93\xAA"},
        Case{"VariationSelector", ":heart:", "\xE2\x9D\xA4\xEF\xB8\x8F"},
        Case{"PlainSymbol", ":yen:", "\xC2\xA5"}),
    case_name);

// A colon that fails to complete an unknown name can still open the next one. In ":foo:smile:" no
// name matches at the first colon, so ":foo" is copied and the second colon starts ":smile:".
// After a match that colon is gone, which is why ":smile:smile:" converts only once.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, Emoji,
    testing::Values(
        Case{"CaseSensitive", ":Smile: :SMILE:", ":Smile: :SMILE:"},
        Case{"NoOpeningColon", "smile:", "smile:"},
        Case{"NoClosingColon", ":smile", ":smile"},
        Case{"ClosingColonConsumed", ":smile:smile:", kSmile + "smile:"},
        Case{"UnknownThenKnown", ":foo:smile:", ":foo" + kSmile},
        Case{"LongUnknownThenKnown", ":" + std::string(300, 'x') + ":+1:", ":" + std::string(300, 'x') + kThumbsUp},
        Case{"DoubleColonThenKnown", "::smile:", ":" + kSmile},
        Case{"PrefixOfNameIsUnknown", ":mailbox_c: :smil: :smilee:", ":mailbox_c: :smil: :smilee:"},
        Case{"SpaceInsideIsUnknown", ":sm ile:", ":sm ile:"},
        Case{"SingleColons", "a:b : :", "a:b : :"},
        Case{"LoneColonAtEnd", "x:", "x:"},
        Case{"OnlyColons", "::", "::"},
        Case{"NulInsideName", ":smile\0:"s, ":smile\0:"s},
        Case{"NulAround", "\0:smile:\0"s, "\0"s + kSmile + "\0"s},
        Case{"Empty", "", ""}),
    case_name);

// The transforms add to the builder and leave earlier output alone, so they can write to one
// builder in turn. The lengths are written by hand and must match the literals.
TEST(Transforms, AppendToExistingOutput) {
    StringBuilder sb;
    sb_init(&sb);
    sb_append(&sb, "<p>", 3);
    apply_markdown("*a*", 3, &sb);
    apply_linkify("http://x", 8, &sb);
    apply_emoji(":+1:", 4, &sb);
    EXPECT_EQ(std::string(sb.buffer, sb.length), "<p><em>a</em>" + anchor("http://x") + kThumbsUp);
    sb_free(&sb);
}

TEST(Transforms, ReadExactlyTheGivenLength) {
    // The bytes after `length` are not part of the text: a span, a shortcode
    // and an address that would complete there stay incomplete.
    const char text[] = "# a\n*b* :smile: http://x";
    StringBuilder sb;
    sb_init(&sb);
    apply_markdown(text, 5, &sb);      // "# a\n*"
    // Offset 8 is the opening colon; six bytes stop just before the closing one.
    apply_emoji(text + 8, 6, &sb);     // ":smile"
    apply_linkify(text + 16, 6, &sb);  // "http:/"
    EXPECT_EQ(std::string(sb.buffer, sb.length), "<h1>a</h1>*:smilehttp:/");
    sb_free(&sb);
}

// Needs its own test because run passes the data pointer of a std::string, which is not null even
// for an empty string.
TEST(Transforms, NullInputAddsNothing) {
    StringBuilder sb;
    sb_init(&sb);
    apply_markdown(nullptr, 0, &sb);
    apply_linkify(nullptr, 0, &sb);
    apply_emoji(nullptr, 0, &sb);
    EXPECT_EQ(sb.length, 0u);
    sb_free(&sb);
}

// -------------------------------------------------------------- the table

struct TsvRow {
    // The shortcode with both colons, as in ":smile:", so it can be passed to apply_emoji
    // unchanged.
    std::string name;
    std::string value;
};

// The rows of the table file (header skipped), or an empty list with the
// test failed when the file cannot be read.
std::vector<TsvRow> read_tsv() {
    // Binary mode keeps the bytes as stored. Since getline removes only the line feed, a carriage
    // return would stay in the value and fail the comparison.
    std::ifstream in(VELMO_EMOJI_TSV, std::ios::binary);
    std::vector<TsvRow> rows;
    if (!in) {
        // ADD_FAILURE is used because the fatal ASSERT macros work only in functions that return
        // void.
        ADD_FAILURE() << "cannot open " << VELMO_EMOJI_TSV;
        return rows;
    }
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        size_t tab1 = line.find('\t');
        // A missing first tab is passed on as npos, since npos + 1 would wrap round to zero.
        size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) {
            ADD_FAILURE() << "malformed row: " << line;
            continue;
        }
        // The name is the first column and the value is everything after the second tab; the
        // column between them is ignored.
        rows.push_back({line.substr(0, tab1), line.substr(tab2 + 1)});
    }
    return rows;
}

TEST(EmojiTable, MatchesTheFileRowByRow) {
    std::vector<TsvRow> rows = read_tsv();
    // This has to be fatal: the loop indexes rows by the table count and would read past the end
    // of a shorter list.
    ASSERT_EQ(rows.size(), static_cast<size_t>(kEmojiCount));
    for (int i = 0; i < kEmojiCount; ++i) {
        // The null checks are fatal because the comparisons below read these pointers as C
        // strings.
        ASSERT_NE(emoji_map[i].name, nullptr) << "row " << i;
        ASSERT_NE(emoji_map[i].unicode, nullptr) << "row " << i;
        EXPECT_EQ(emoji_map[i].name, rows[i].name) << "row " << i;
        EXPECT_EQ(emoji_map[i].unicode, rows[i].value) << "row " << i;
    }
    // The table holds one more entry than kEmojiCount, with null pointers. The loops that walk it
    // until name is null depend on this end mark.
    EXPECT_EQ(emoji_map[kEmojiCount].name, nullptr);
    EXPECT_EQ(emoji_map[kEmojiCount].unicode, nullptr);
}

TEST(EmojiTable, EveryShortcodeConverts) {
    std::vector<TsvRow> rows = read_tsv();
    ASSERT_EQ(rows.size(), static_cast<size_t>(kEmojiCount));
    for (int i = 0; i < kEmojiCount; ++i) {
        const TsvRow& row = rows[i];
        EXPECT_EQ(run(apply_emoji, row.name), row.value) << row.name;
        EXPECT_EQ(run(apply_emoji, "x" + row.name + "y"), "x" + row.value + "y") << row.name;
        // Compares addresses, not text, so the lookup must return this very row. Two rows with the
        // same name could not both pass.
        EXPECT_EQ(emoji_lookup(row.name.data(), row.name.size()), &emoji_map[i]) << row.name;
    }
}

// The table walk exactly as the format defines it: at each ':' the first row
// whose whole name matches the bytes there, else the ':' is copied.
std::string emoji_by_table_walk(const std::string& in) {
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        if (in[i] == ':') {
            const EmojiEntry* hit = nullptr;
            for (const EmojiEntry* e = emoji_map; e->name; ++e) {
                size_t n = std::strlen(e->name);
                if (in.size() - i >= n && in.compare(i, n, e->name) == 0) {
                    hit = e;
                    break;
                }
            }
            if (hit) {
                out += hit->unicode;
                i += std::strlen(hit->name);
                continue;
            }
        }
        out += in[i++];
    }
    return out;
}

TEST(EmojiTable, LookupAgreesWithTableWalk) {
    // Near misses of every name: cut short, run on, a byte changed.
    for (const EmojiEntry* e = emoji_map; e->name; ++e) {
        std::string name = e->name;
        // Strips the two colons: ":smile:" becomes "smile".
        std::string inner = name.substr(1, name.size() - 2);
        // For ":+1:" these are ":+:", ":+1x:", ":+1::", "::+1:", ":+1_:+1:" and ":+1:+1:". Some
        // contain a real shortcode, and a shortened name may be another row, so the expected text
        // comes from the table walk.
        std::vector<std::string> probes = {
            ":" + inner.substr(0, inner.size() - 1) + ":",
            ":" + inner + "x:",
            ":" + inner + "::",
            "::" + inner + ":",
            ":" + inner + "_:" + inner + ":",
            name + inner + ":",
        };
        for (const std::string& probe : probes)
            EXPECT_EQ(run(apply_emoji, probe), emoji_by_table_walk(probe)) << probe;
    }

    // Random texts built from pieces of real names, colons and stray bytes.
    std::mt19937 rng(20240601);
    // The generator has a fixed seed, so every run tests the same texts. The s suffix keeps the
    // NUL and the bytes after it, and the last byte is a UTF-8 lead byte without its continuation.
    const std::string stray = "ab_+-019 :\0X\xC3"s;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Zero to seven pieces, so empty texts occur as well.
        int pieces = static_cast<int>(rng() % 8);
        for (int k = 0; k < pieces; ++k) {
            if (rng() % 2) {
                std::string name = emoji_map[rng() % kEmojiCount].name;
                // Half the pieces start at the first byte. The other offsets stay below the size,
                // and substr cuts an overlong length at the end: offset 2 and length 7 on
                // ":smile:" give "mile:".
                size_t from = rng() % 2 ? 0 : rng() % name.size();
                size_t len = rng() % 3 ? name.size() : rng() % (name.size() + 1);
                text += name.substr(from, len);
            } else {
                text += stray[rng() % stray.size()];
            }
        }
        // Fatal, so the first mismatch ends the test instead of being followed by thousands more.
        // PrintToString keeps NUL and stray bytes readable in the message.
        ASSERT_EQ(run(apply_emoji, text), emoji_by_table_walk(text)) << testing::PrintToString(text);
    }
}

// The lookup takes exactly one name with both colons. The same bytes ":smile:x" fail with length 8
// and succeed with length 7.
TEST(EmojiTable, LookupRejectsWhatNoRowNames) {
    EXPECT_EQ(emoji_lookup(nullptr, 0), nullptr);
    EXPECT_EQ(emoji_lookup("::", 2), nullptr);
    EXPECT_EQ(emoji_lookup(":smile", 6), nullptr);
    EXPECT_EQ(emoji_lookup(":smile:x", 8), nullptr);
    std::string longest(5000, 'a');
    EXPECT_EQ(emoji_lookup(longest.data(), longest.size()), nullptr);
    const EmojiEntry* hit = emoji_lookup(":smile:x", 7);  // only the given bytes count
    // Fatal because the next line dereferences hit.
    ASSERT_NE(hit, nullptr);
    EXPECT_STREQ(hit->name, ":smile:");
}

}  // namespace
