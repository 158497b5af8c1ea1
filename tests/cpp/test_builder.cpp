// The output buffer: growth by doubling, exact fills, NUL bytes kept.
#include <gtest/gtest.h>

#include <string>

#include "velmo.h"

using namespace velmo;

namespace {

struct Builder {
    StringBuilder sb;
    Builder() { sb_init(&sb); }
    ~Builder() { sb_free(&sb); }
};

}  // namespace

TEST(StringBuilder, StartsEmptyWith1024Bytes) {
    Builder b;
    ASSERT_NE(b.sb.buffer, nullptr);
    EXPECT_EQ(b.sb.length, 0u);
    EXPECT_EQ(b.sb.capacity, 1024u);
    EXPECT_EQ(b.sb.buffer[0], '\0');
}

TEST(StringBuilder, EmptyOrNullAppendChangesNothing) {
    Builder b;
    char* before = b.sb.buffer;
    sb_append(&b.sb, "abc", 0);
    sb_append(&b.sb, nullptr, 5);
    EXPECT_EQ(b.sb.buffer, before);
    EXPECT_EQ(b.sb.length, 0u);
    EXPECT_EQ(b.sb.capacity, 1024u);
}

TEST(StringBuilder, ExactFillDoesNotGrow) {
    Builder b;
    std::string text(1023, 'x');  // length + len + 1 == capacity
    sb_append(&b.sb, text.data(), text.size());
    EXPECT_EQ(b.sb.capacity, 1024u);
    EXPECT_EQ(b.sb.length, 1023u);
    EXPECT_EQ(b.sb.buffer[1023], '\0');
    sb_append(&b.sb, "y", 1);  // one more byte needs the next size
    EXPECT_EQ(b.sb.capacity, 2048u);
    EXPECT_EQ(std::string(b.sb.buffer, b.sb.length), text + "y");
}

TEST(StringBuilder, LargeAppendDoublesToFit) {
    Builder b;
    std::string text(5000, 'z');
    sb_append(&b.sb, text.data(), text.size());
    EXPECT_EQ(b.sb.capacity, 8192u);
    EXPECT_EQ(b.sb.length, 5000u);
    EXPECT_EQ(std::string(b.sb.buffer, b.sb.length), text);
}

TEST(StringBuilder, KeepsNulBytes) {
    Builder b;
    sb_append(&b.sb, "a\0b", 3);
    EXPECT_EQ(b.sb.length, 3u);
    EXPECT_EQ(std::string(b.sb.buffer, b.sb.length), std::string("a\0b", 3));
}

TEST(StringBuilder, FreeTwiceIsHarmlessAndAppendAfterFreeIsIgnored) {
    StringBuilder sb;
    sb_init(&sb);
    sb_free(&sb);
    EXPECT_EQ(sb.buffer, nullptr);
    EXPECT_EQ(sb.capacity, 0u);
    sb_append(&sb, "abc", 3);
    EXPECT_EQ(sb.length, 0u);
    sb_free(&sb);
}

// Past a megabyte the block is mapped and grown in place of a copy; the
// bytes must come through every move, from the heap and between mappings.
TEST(StringBuilder, LargeBlocksKeepTheirBytes) {
    Builder b;
    std::string expected;
    for (int i = 0; expected.size() < (size_t{5} << 20); i++) {
        std::string piece = std::to_string(i) + (i % 7 ? "," : std::string(3000, 'q'));
        sb_append(&b.sb, piece.data(), piece.size());
        expected += piece;
    }
    EXPECT_GE(b.sb.capacity, expected.size() + 1);
    ASSERT_EQ(b.sb.length, expected.size());
    EXPECT_EQ(std::string(b.sb.buffer, b.sb.length), expected);
    EXPECT_EQ(b.sb.buffer[b.sb.length], '\0');
    sb_free(&b.sb);
    EXPECT_EQ(b.sb.buffer, nullptr);
    sb_free(&b.sb);  // twice is harmless
}

// A released large block serves the thread's next large builder whole; one
// too small for it is replaced. Either way the bytes are the builder's own.
TEST(StringBuilder, ReleasedLargeBlocksServeLaterBuilders) {
    for (size_t megabytes : {3, 2, 20, 5}) {
        Builder b;
        std::string piece(4096, 'a');
        size_t pieces = megabytes * 256;
        for (size_t i = 0; i < pieces; i++) {
            piece[0] = static_cast<char>('a' + i % 26);
            sb_append(&b.sb, piece.data(), piece.size());
        }
        ASSERT_EQ(b.sb.length, pieces * 4096);
        for (size_t i = 0; i < pieces; i++)
            ASSERT_EQ(b.sb.buffer[i * 4096], static_cast<char>('a' + i % 26)) << megabytes;
        EXPECT_EQ(b.sb.buffer[b.sb.length], '\0');
    }
}
