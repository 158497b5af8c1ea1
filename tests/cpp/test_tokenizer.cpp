// The tokenizer: token kinds, texts, lines and columns in both modes, the
// operator table, and lookahead by copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmo.h"

using namespace velmo;

namespace {

// Runs the tokenizer over short sources and checks the kind, text and position of what comes back,
// with mode 0 reading template text and mode 1 reading expressions. One helper drains a source
// into a vector in a single mode, and another compares that vector with the expected tokens; both
// parameterized tables go through this pair. Tests that switch modes midway, peek, or rewind drive
// a Tokenizer directly, because there the order of calls matters. Tokens hold pointers into the
// source, so each source has to outlive the tokens read from it.
struct Expect {
    TokenType type;
    std::string text;
    // Real lines and columns count from 1, so 0 is free to mark a position that a table row leaves
    // out.
    int line = 0;    // 0: not checked
    int column = 0;  // 0: not checked
};

// Reads tokens in one mode until EOF (which is included, once).
std::vector<Token> tokens(const char* source, int in_expression) {
    Tokenizer t;
    tokenizer_init(&t, source);
    std::vector<Token> out;
    // The bound turns a tokenizer that stops advancing into a failed test instead of a hang: the
    // loop ends without an EOF token and the size check in expect_tokens fails.
    for (int guard = 0; guard < 1000000; guard++) {
        Token tok = next_token(&t, in_expression);
        // Stored before the EOF check, so EOF is part of the result: "ab" in text mode gives two
        // tokens, and expected lists must end with EOF too.
        out.push_back(tok);
        if (tok.type == TOKEN_EOF) break;
    }
    return out;
}

// A token is not NUL-terminated at its own end, so the length has to bound the copy. An EOF token
// has length 0 and gives an empty string.
std::string text_of(const Token& tok) { return std::string(tok.start, tok.length); }

void expect_tokens(const char* source, int in_expression, const std::vector<Expect>& expected) {
    SCOPED_TRACE(std::string("source: ") + source + (in_expression ? " (expression)" : " (text)"));
    std::vector<Token> got = tokens(source, in_expression);
    // Must be an ASSERT: it leaves the function on a mismatch, which keeps expected[i] in range in
    // the loop below.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("token " + std::to_string(i));
        EXPECT_EQ(got[i].type, expected[i].type);
        EXPECT_EQ(text_of(got[i]), expected[i].text);
        if (expected[i].line) {
            EXPECT_EQ(got[i].line, expected[i].line);
        }
        if (expected[i].column) {
            EXPECT_EQ(got[i].column, expected[i].column);
        }
    }
}

// One table row. It carries no mode; the suite that runs the row decides that, so the same source
// could appear in both tables with different tokens.
struct ModeCase {
    const char* source;
    std::vector<Expect> expected;
};

}  // namespace

TEST(Tokenizer, InitAndEnd) {
    const char* src = "ab";
    Tokenizer t;
    tokenizer_init(&t, src);
    EXPECT_EQ(t.source, src);
    EXPECT_EQ(t.current, src);
    EXPECT_EQ(t.line, 1);
    EXPECT_EQ(t.column, 1);
    EXPECT_FALSE(tokenizer_is_at_end(&t));
    // One text token takes both bytes, so the end is reached before any EOF token has been read.
    next_token(&t, 0);
    EXPECT_TRUE(tokenizer_is_at_end(&t));
}

TEST(Tokenizer, EmptySourceKeepsGivingEof) {
    const char* src = "";
    for (int mode = 0; mode < 2; mode++) {
        Tokenizer t;
        tokenizer_init(&t, src);
        // Reading at the end must not advance: each repeat has to give the same pointer and the
        // same position 1:1, whichever mode asks.
        for (int i = 0; i < 3; i++) {
            Token tok = next_token(&t, mode);
            EXPECT_EQ(tok.type, TOKEN_EOF);
            EXPECT_EQ(tok.length, 0u);
            EXPECT_EQ(tok.start, src);
            EXPECT_EQ(tok.line, 1);
            EXPECT_EQ(tok.column, 1);
        }
        EXPECT_EQ(t.current, src);
    }
}

TEST(Tokenizer, EofPointsAtTheTerminatorAndWhitespaceIsSkippedFirst) {
    const char* src = "x  \n ";
    Tokenizer t;
    tokenizer_init(&t, src);
    EXPECT_EQ(next_token(&t, 1).type, TOKEN_IDENTIFIER);
    Token eof = next_token(&t, 1);
    EXPECT_EQ(eof.type, TOKEN_EOF);
    EXPECT_EQ(eof.start, src + 5);
    EXPECT_EQ(eof.line, 2);
    EXPECT_EQ(eof.column, 2);
}

TEST(Tokenizer, EmbeddedNulEndsTheSource) {
    // An array rather than a pointer, though the length is still lost: tokenizer_init receives
    // only a start address, so the first NUL is the end and "cd" is not reached.
    const char src[] = "ab\0cd";
    expect_tokens(src, 0, {{TOKEN_TEXT, "ab"}, {TOKEN_EOF, ""}});
    expect_tokens(src, 1, {{TOKEN_IDENTIFIER, "ab"}, {TOKEN_EOF, ""}});
}

// An empty fixture that only ties the row type to a suite name, so that the table below can be
// attached to it.
class TextMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TextMode, Tokens) { expect_tokens(GetParam().source, 0, GetParam().expected); }

// Text runs until a two-byte delimiter, and a lone brace or percent sign stays text. Pairs are
// taken from the left, so "{{{" is "{{" followed by the text "{". Closing delimiters count even
// with nothing open, as in "100%}". Only a line feed starts a new line: in "a\nb{%" the b is at
// 2:1 and the "{%" at 2:2.
INSTANTIATE_TEST_SUITE_P(
    Table, TextMode,
    ::testing::Values(
        ModeCase{"Hello", {{TOKEN_TEXT, "Hello", 1, 1}, {TOKEN_EOF, "", 1, 6}}},
        ModeCase{"Hello {{", {{TOKEN_TEXT, "Hello ", 1, 1}, {TOKEN_VAR_START, "{{", 1, 7}, {TOKEN_EOF, ""}}},
        ModeCase{"a}}b", {{TOKEN_TEXT, "a"}, {TOKEN_VAR_END, "}}"}, {TOKEN_TEXT, "b"}, {TOKEN_EOF, ""}}},
        ModeCase{"100%}", {{TOKEN_TEXT, "100"}, {TOKEN_BLOCK_END, "%}"}, {TOKEN_EOF, ""}}},
        ModeCase{"{x}", {{TOKEN_TEXT, "{x}"}, {TOKEN_EOF, ""}}},
        ModeCase{"{#c#}",
                 {{TOKEN_COMMENT_START, "{#", 1, 1},
                  {TOKEN_TEXT, "c", 1, 3},
                  {TOKEN_COMMENT_END, "#}", 1, 4},
                  {TOKEN_EOF, "", 1, 6}}},
        ModeCase{"{%%}", {{TOKEN_BLOCK_START, "{%"}, {TOKEN_BLOCK_END, "%}"}, {TOKEN_EOF, ""}}},
        ModeCase{"{{{", {{TOKEN_VAR_START, "{{"}, {TOKEN_TEXT, "{"}, {TOKEN_EOF, ""}}},
        ModeCase{"}}}", {{TOKEN_VAR_END, "}}"}, {TOKEN_TEXT, "}"}, {TOKEN_EOF, ""}}},
        ModeCase{"{{}}", {{TOKEN_VAR_START, "{{"}, {TOKEN_VAR_END, "}}"}, {TOKEN_EOF, ""}}},
        // Text mode never skips whitespace, and knows no expression tokens.
        ModeCase{"  x == 'y' 1 ", {{TOKEN_TEXT, "  x == 'y' 1 "}, {TOKEN_EOF, ""}}},
        ModeCase{"% # } { ", {{TOKEN_TEXT, "% # } { "}, {TOKEN_EOF, ""}}},
        ModeCase{"a\nb{%", {{TOKEN_TEXT, "a\nb", 1, 1}, {TOKEN_BLOCK_START, "{%", 2, 2}, {TOKEN_EOF, "", 2, 4}}},
        ModeCase{"\r\n\r\n}}", {{TOKEN_TEXT, "\r\n\r\n", 1, 1}, {TOKEN_VAR_END, "}}", 3, 1}, {TOKEN_EOF, "", 3, 3}}},
        // Columns count bytes: "é" is two.
        ModeCase{"é{{", {{TOKEN_TEXT, "é", 1, 1}, {TOKEN_VAR_START, "{{", 1, 3}, {TOKEN_EOF, "", 1, 5}}}));

class ExpressionMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ExpressionMode, Tokens) { expect_tokens(GetParam().source, 1, GetParam().expected); }

// A dot joins a number only when a digit follows it, so "1.2.3" splits into "1.2", "." and "3",
// while "1." gives "1" and ".". String tokens keep their quotes and backslashes, and an unclosed
// one runs to the end of the source. A line feed inside a string still counts: after "'a\nb'" the
// c is at 2:4. A byte that begins no token starts text, which swallows whitespace up to the next
// delimiter, as "; x " does before "}}".
INSTANTIATE_TEST_SUITE_P(
    Table, ExpressionMode,
    ::testing::Values(
        ModeCase{" name }}", {{TOKEN_IDENTIFIER, "name", 1, 2}, {TOKEN_VAR_END, "}}", 1, 7}, {TOKEN_EOF, ""}}},
        ModeCase{"_a1 B_2c", {{TOKEN_IDENTIFIER, "_a1"}, {TOKEN_IDENTIFIER, "B_2c"}, {TOKEN_EOF, ""}}},
        ModeCase{"1abc", {{TOKEN_NUMBER, "1"}, {TOKEN_IDENTIFIER, "abc"}, {TOKEN_EOF, ""}}},
        ModeCase{"and not True none", {{TOKEN_IDENTIFIER, "and"}, {TOKEN_IDENTIFIER, "not"},
                                       {TOKEN_IDENTIFIER, "True"}, {TOKEN_IDENTIFIER, "none"},
                                       {TOKEN_EOF, ""}}},
        ModeCase{"<=", {{TOKEN_OPERATOR, "<="}, {TOKEN_EOF, ""}}},
        ModeCase{"=<", {{TOKEN_OPERATOR, "="}, {TOKEN_OPERATOR, "<"}, {TOKEN_EOF, ""}}},
        ModeCase{"===", {{TOKEN_OPERATOR, "=="}, {TOKEN_OPERATOR, "="}, {TOKEN_EOF, ""}}},
        ModeCase{">==", {{TOKEN_OPERATOR, ">="}, {TOKEN_OPERATOR, "="}, {TOKEN_EOF, ""}}},
        ModeCase{"!==", {{TOKEN_OPERATOR, "!="}, {TOKEN_OPERATOR, "="}, {TOKEN_EOF, ""}}},
        ModeCase{"<>", {{TOKEN_OPERATOR, "<"}, {TOKEN_OPERATOR, ">"}, {TOKEN_EOF, ""}}},
        ModeCase{"**", {{TOKEN_OPERATOR, "*"}, {TOKEN_OPERATOR, "*"}, {TOKEN_EOF, ""}}},
        ModeCase{"a.b", {{TOKEN_IDENTIFIER, "a"}, {TOKEN_OPERATOR, "."}, {TOKEN_IDENTIFIER, "b"}, {TOKEN_EOF, ""}}},
        ModeCase{"3.14", {{TOKEN_NUMBER, "3.14"}, {TOKEN_EOF, ""}}},
        ModeCase{"007", {{TOKEN_NUMBER, "007"}, {TOKEN_EOF, ""}}},
        ModeCase{"3.x", {{TOKEN_NUMBER, "3"}, {TOKEN_OPERATOR, "."}, {TOKEN_IDENTIFIER, "x"}, {TOKEN_EOF, ""}}},
        ModeCase{"1.2.3", {{TOKEN_NUMBER, "1.2"}, {TOKEN_OPERATOR, "."}, {TOKEN_NUMBER, "3"}, {TOKEN_EOF, ""}}},
        ModeCase{"1.", {{TOKEN_NUMBER, "1"}, {TOKEN_OPERATOR, "."}, {TOKEN_EOF, ""}}},
        ModeCase{"-1", {{TOKEN_OPERATOR, "-"}, {TOKEN_NUMBER, "1"}, {TOKEN_EOF, ""}}},
        ModeCase{"1e5", {{TOKEN_NUMBER, "1"}, {TOKEN_IDENTIFIER, "e5"}, {TOKEN_EOF, ""}}},
        ModeCase{"\"it\\\"s\"", {{TOKEN_STRING, "\"it\\\"s\""}, {TOKEN_EOF, ""}}},
        ModeCase{"'a\"b' \"c'd\"", {{TOKEN_STRING, "'a\"b'"}, {TOKEN_STRING, "\"c'd\""}, {TOKEN_EOF, ""}}},
        ModeCase{"'abc", {{TOKEN_STRING, "'abc"}, {TOKEN_EOF, ""}}},
        ModeCase{"'", {{TOKEN_STRING, "'"}, {TOKEN_EOF, ""}}},
        ModeCase{"'a\\", {{TOKEN_STRING, "'a\\"}, {TOKEN_EOF, ""}}},
        ModeCase{"'}}' x", {{TOKEN_STRING, "'}}'"}, {TOKEN_IDENTIFIER, "x"}, {TOKEN_EOF, ""}}},
        ModeCase{"'a\nb' c", {{TOKEN_STRING, "'a\nb'", 1, 1}, {TOKEN_IDENTIFIER, "c", 2, 4}, {TOKEN_EOF, ""}}},
        ModeCase{"'\\\n' c", {{TOKEN_STRING, "'\\\n'", 1, 1}, {TOKEN_IDENTIFIER, "c", 2, 3}, {TOKEN_EOF, ""}}},
        ModeCase{"; x }}", {{TOKEN_TEXT, "; x "}, {TOKEN_VAR_END, "}}"}, {TOKEN_EOF, ""}}},
        ModeCase{"! & { } # ;", {{TOKEN_TEXT, "! & { } # ;"}, {TOKEN_EOF, ""}}},
        ModeCase{"é x", {{TOKEN_TEXT, "é x"}, {TOKEN_EOF, ""}}},
        ModeCase{"\v x", {{TOKEN_TEXT, "\v x"}, {TOKEN_EOF, ""}}},
        ModeCase{"\f", {{TOKEN_TEXT, "\f"}, {TOKEN_EOF, ""}}},
        // Inside an expression `%}` always closes the tag.
        ModeCase{"5%}", {{TOKEN_NUMBER, "5"}, {TOKEN_BLOCK_END, "%}"}, {TOKEN_EOF, ""}}},
        ModeCase{"5 % 2", {{TOKEN_NUMBER, "5"}, {TOKEN_OPERATOR, "%"}, {TOKEN_NUMBER, "2"}, {TOKEN_EOF, ""}}},
        ModeCase{"x#}", {{TOKEN_IDENTIFIER, "x"}, {TOKEN_COMMENT_END, "#}"}, {TOKEN_EOF, ""}}},
        ModeCase{"{{ {% {#", {{TOKEN_VAR_START, "{{"}, {TOKEN_BLOCK_START, "{%"},
                              {TOKEN_COMMENT_START, "{#"}, {TOKEN_EOF, ""}}},
        ModeCase{" \t\r\n x", {{TOKEN_IDENTIFIER, "x", 2, 2}, {TOKEN_EOF, ""}}},
        ModeCase{"ab\n  cd", {{TOKEN_IDENTIFIER, "ab", 1, 1}, {TOKEN_IDENTIFIER, "cd", 2, 3}, {TOKEN_EOF, "", 2, 5}}},
        ModeCase{"a\r\rb", {{TOKEN_IDENTIFIER, "a", 1, 1}, {TOKEN_IDENTIFIER, "b", 1, 4}, {TOKEN_EOF, ""}}},
        ModeCase{"'é' x", {{TOKEN_STRING, "'é'", 1, 1}, {TOKEN_IDENTIFIER, "x", 1, 6}, {TOKEN_EOF, ""}}}));

// Every entry of the operator table is one token of its own text, and a
// two-byte operator is found before its one-byte prefix.
TEST(Tokenizer, OperatorTable) {
    const char* ops[] = {"==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "<", ">",
                         ".",  "|",  "(",  ")",  "[", "]", ",", ":", "=", "~"};
    for (const char* op : ops) {
        SCOPED_TRACE(op);
        // The trailing x shows where the operator stops. Three tokens are expected: operator,
        // identifier and EOF; if "==" were split in two there would be four.
        std::string src = std::string(op) + "x";
        std::vector<Token> got = tokens(src.c_str(), 1);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].type, TOKEN_OPERATOR);
        EXPECT_EQ(text_of(got[0]), op);
        EXPECT_EQ(got[1].type, TOKEN_IDENTIFIER);
    }
    // Everything else that is no operator begins text.
    for (const char* other : {"!", "&", "^", "@", "$", "?", "`", "\\", "{", "}", "#", ";"}) {
        SCOPED_TRACE(other);
        std::vector<Token> got = tokens(other, 1);
        // Text and EOF. These are single bytes, so "{", "}" and "#" have no partner that would
        // make them a delimiter.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].type, TOKEN_TEXT);
    }
}

TEST(Tokenizer, MixedModesLikeTheParser) {
    const char* src = "Hello {{ name }}!";
    Tokenizer t;
    tokenizer_init(&t, src);
    Token a = next_token(&t, 0);
    EXPECT_EQ(a.type, TOKEN_TEXT);
    EXPECT_EQ(text_of(a), "Hello ");
    Token b = next_token(&t, 0);
    EXPECT_EQ(b.type, TOKEN_VAR_START);
    EXPECT_EQ(b.column, 7);
    // The caller changes mode once "{{" has been read. In mode 0 the same bytes would come back as
    // the text " name ", spaces included.
    Token c = next_token(&t, 1);
    EXPECT_EQ(c.type, TOKEN_IDENTIFIER);
    EXPECT_EQ(text_of(c), "name");
    EXPECT_EQ(c.line, 1);
    EXPECT_EQ(c.column, 10);
    Token d = next_token(&t, 1);
    EXPECT_EQ(d.type, TOKEN_VAR_END);
    EXPECT_EQ(d.column, 15);
    // Back to mode 0 after "}}", since "!" belongs to the template's text again.
    Token e = next_token(&t, 0);
    EXPECT_EQ(e.type, TOKEN_TEXT);
    EXPECT_EQ(text_of(e), "!");
    EXPECT_EQ(next_token(&t, 0).type, TOKEN_EOF);
}

TEST(Tokenizer, TokensAreViewsIntoTheSource) {
    const char* src = "{{ abc }}";
    Tokenizer t;
    tokenizer_init(&t, src);
    Token open = next_token(&t, 0);
    EXPECT_EQ(open.start, src);
    Token id = next_token(&t, 1);
    // Compares addresses, not contents: two bytes of "{{" and one skipped space put the identifier
    // at offset 3.
    EXPECT_EQ(id.start, src + 3);
    EXPECT_EQ(id.length, 3u);
}

TEST(Tokenizer, PeekLeavesTheStateAndMatchesNext) {
    const char* src = "  first\n second";
    for (int mode = 0; mode < 2; mode++) {
        Tokenizer t;
        tokenizer_init(&t, src);
        // Four rounds go past the end in both modes: mode 1 gives two identifiers and then EOF
        // twice, mode 0 one text token and then EOF, so peeking at the end is covered as well.
        for (int i = 0; i < 4; i++) {
            Tokenizer before = t;
            Token peeked = peek_token(&t, mode);
            // A second peek would differ from the first if peeking had moved the tokenizer.
            Token again = peek_token(&t, mode);
            EXPECT_EQ(t.current, before.current);
            EXPECT_EQ(t.line, before.line);
            EXPECT_EQ(t.column, before.column);
            Token taken = next_token(&t, mode);
            for (const Token* tok : {&again, &taken}) {
                EXPECT_EQ(tok->type, peeked.type);
                EXPECT_EQ(tok->start, peeked.start);
                EXPECT_EQ(tok->length, peeked.length);
                EXPECT_EQ(tok->line, peeked.line);
                EXPECT_EQ(tok->column, peeked.column);
            }
        }
    }
}

TEST(Tokenizer, SavedCopyRestoresAnyEarlierPosition) {
    const char* src = "{% if x %}\nbody{% endif %}";
    Tokenizer t;
    tokenizer_init(&t, src);
    // A plain copy holds the whole reading position, so assigning it back is enough to rewind,
    // even across a change of mode.
    Tokenizer saved = t;
    next_token(&t, 0);
    Token kw = next_token(&t, 1);
    EXPECT_EQ(text_of(kw), "if");
    // Step back to before the `{%` and read the same tokens again.
    t = saved;
    EXPECT_EQ(next_token(&t, 0).type, TOKEN_BLOCK_START);
    EXPECT_EQ(text_of(next_token(&t, 1)), "if");
    EXPECT_EQ(text_of(next_token(&t, 1)), "x");
    EXPECT_EQ(next_token(&t, 1).type, TOKEN_BLOCK_END);
    Token body = next_token(&t, 0);
    EXPECT_EQ(text_of(body), "\nbody");
    // A token reports where it starts, not where it ends. The tag takes columns 1 to 10, so this
    // text starts at 1:11 with the line feed itself, and the "{%" after "body" is at 2:5.
    EXPECT_EQ(body.line, 1);
    EXPECT_EQ(body.column, 11);
    Token end = next_token(&t, 0);
    EXPECT_EQ(end.type, TOKEN_BLOCK_START);
    EXPECT_EQ(end.line, 2);
    EXPECT_EQ(end.column, 5);
}

TEST(Tokenizer, LongInputs) {
    std::string text(100000, 'x');
    std::vector<Token> got = tokens(text.c_str(), 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].length, 100000u);
    EXPECT_EQ(got[1].column, 100001);

    std::string lines;
    for (int i = 0; i < 1000; i++) lines += "a\n";
    lines += "b";
    std::vector<Token> ids = tokens(lines.c_str(), 1);
    ASSERT_EQ(ids.size(), 1002u);
    EXPECT_EQ(ids[1000].line, 1001);
    EXPECT_EQ(ids[1000].column, 1);
    EXPECT_EQ(text_of(ids[1000]), "b");
}
