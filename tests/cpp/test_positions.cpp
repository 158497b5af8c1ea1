// Positions of problems: byte offsets to (line, column in characters), and
// the nearest known name offered for a typo.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "problems.h"

using namespace velmo;

namespace {

struct PositionCase {
    const char* source;
    size_t offset;
    int line;
    int column;
};

TEST(PositionFinder, LinesAndCharacterColumns) {
    const PositionCase cases[] = {
        {"abc", 0, 1, 1},
        {"abc", 2, 1, 3},
        {"abc", 3, 1, 4},          // the end of the source
        {"abc", 99, 1, 4},         // past it: taken as the end
        {"a\nbc", 2, 2, 1},        // just after a line feed
        {"a\nbc", 1, 1, 2},        // the line feed itself
        {"\xc3\xa9t\xc3\xa9", 2, 1, 2},  // after one two-byte character
        {"\xc3\xa9t\xc3\xa9", 4, 1, 3},  // inside the second: that character
        {"\xe2\x82\xac\n\xf0\x9f\x98\x80x", 8, 2, 2},
        {"a\r\nb", 3, 2, 1},       // a carriage return is a character
    };
    for (const PositionCase& c : cases) {
        PositionFinder finder(c.source, std::strlen(c.source));
        SourcePosition p = finder.at(c.offset);
        EXPECT_EQ(p.line, c.line) << c.source << " @" << c.offset;
        EXPECT_EQ(p.column, c.column) << c.source << " @" << c.offset;
    }
}

TEST(PositionFinder, OffsetsInAnyOrderGiveTheSameAnswers) {
    const std::string source = "one\ntwo \xc3\xa9\nthree";
    std::vector<SourcePosition> forward;
    PositionFinder a(source.data(), source.size());
    for (size_t i = 0; i <= source.size(); i++) forward.push_back(a.at(i));
    PositionFinder b(source.data(), source.size());
    for (size_t i = source.size() + 1; i-- > 0;) {
        SourcePosition p = b.at(i);
        EXPECT_EQ(p.line, forward[i].line) << i;
        EXPECT_EQ(p.column, forward[i].column) << i;
    }
}

TEST(NearestName, TyposWithinReachOnly) {
    const char* const names[] = {"upper", "lower", "endfor", "endif", "e", "d", nullptr};
    struct {
        const char* typo;
        const char* expected;  // null: none offered
    } cases[] = {
        {"uppper", "upper"}, {"uper", "upper"}, {"endfo", "endfor"}, {"edif", "endif"},
        {"lowr", "lower"},   {"xyz", nullptr},  {"upper", nullptr},  // an exact name is no typo
        {"f", nullptr},      // one letter: everything is one edit away
        {"enfdor", "endfor"},
    };
    for (const auto& c : cases) {
        const char* got = nearest_name(c.typo, std::strlen(c.typo), names);
        if (c.expected)
            EXPECT_STREQ(got, c.expected) << c.typo;
        else
            EXPECT_EQ(got, nullptr) << c.typo << " gave " << (got ? got : "");
    }
    std::vector<std::string> mine = {"shout"};
    EXPECT_STREQ(nearest_name("shuot", 5, names, &mine), "shout");
}

TEST(QuoteSource, ShortQuotedNeverCutInsideACharacter) {
    EXPECT_EQ(quote_source("a\nb", 3), "'a\\nb'");
    std::string longer(39, 'x');
    longer += "\xc3\xa9\xc3\xa9";  // the 40-byte cut falls inside the first é
    EXPECT_EQ(quote_source(longer.data(), longer.size()), "'" + std::string(39, 'x') + "...'");
}

}  // namespace
