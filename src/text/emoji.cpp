// The emoji transform and its shortcode table.
//
// A shortcode is a colon, a name with no colon in it, and a colon. So at a
// ':' in the text the only name that can match is the one that ends at the
// next ':', and the lookup is a single hash probe of exactly those bytes
// instead of a walk over the whole table. This gives the same answers as
// trying every row in order, because no two names are equal and no name is
// a prefix of another (both follow from the shape, which is checked below
// at compile time).
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "velmo.h"

namespace velmo {

// External linkage comes from the declaration in the header.
#define EMOJI_ROW(name, value) {name, value},
const EmojiEntry emoji_map[] = {
#include "emoji_table.inc"
    {nullptr, nullptr},
};
#undef EMOJI_ROW

static_assert(sizeof(emoji_map) / sizeof(emoji_map[0]) == kEmojiCount + 1,
              "the emoji table has 877 rows and a terminating row");

namespace {

// The names again, as constant views, so the index can be built by the
// compiler, and the value lengths, so a replacement needs no strlen. Each
// array expands the same file, so index i is the same row in all of them.
#define EMOJI_ROW(name, value) std::string_view(name),
constexpr std::string_view kNames[] = {
#include "emoji_table.inc"
};
#undef EMOJI_ROW

#define EMOJI_ROW(name, value) sizeof(value) - 1,
constexpr size_t kValueLengths[] = {
#include "emoji_table.inc"
};
#undef EMOJI_ROW

static_assert(std::size(kNames) == kEmojiCount && std::size(kValueLengths) == kEmojiCount);

constexpr bool name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
}

// Every name is ":" + one or more name bytes + ":".
constexpr bool names_well_formed() {
    for (std::string_view n : kNames) {
        if (n.size() < 3 || n.front() != ':' || n.back() != ':') return false;
        for (size_t i = 1; i + 1 < n.size(); ++i)
            if (!name_byte(n[i])) return false;
    }
    return true;
}
static_assert(names_well_formed(), "every shortcode is a colon, a name without colons, a colon");

constexpr size_t longest_name() {
    size_t longest = 0;
    for (std::string_view n : kNames) longest = n.size() > longest ? n.size() : longest;
    return longest;
}
constexpr size_t kLongestName = longest_name();

// FNV-1a over the name bytes.
constexpr uint32_t hash_name(const char* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 16777619u;
    }
    return h;
}

// Open addressing with linear probing; a slot holds row index + 1, 0 is
// empty. 2048 slots keep the load under one half.
constexpr size_t kSlots = 2048;
static_assert((kSlots & (kSlots - 1)) == 0 && kSlots > 2 * kEmojiCount);

struct Index {
    std::array<uint16_t, kSlots> slots{};
    bool unique = true;  // no name occurs twice
};

constexpr Index build_index() {
    Index index;
    for (size_t row = 0; row < std::size(kNames); ++row) {
        std::string_view n = kNames[row];
        size_t slot = hash_name(n.data(), n.size()) & (kSlots - 1);
        while (index.slots[slot]) {
            if (kNames[index.slots[slot] - 1] == n) index.unique = false;
            slot = (slot + 1) & (kSlots - 1);
        }
        index.slots[slot] = static_cast<uint16_t>(row + 1);
    }
    return index;
}

constexpr Index kIndex = build_index();
static_assert(kIndex.unique, "no two shortcodes share a name");

}  // namespace

const EmojiEntry* emoji_lookup(const char* name, size_t length) {
    if (!name || length < 3 || length > kLongestName) return nullptr;
    size_t slot = hash_name(name, length) & (kSlots - 1);
    while (uint16_t entry = kIndex.slots[slot]) {
        std::string_view candidate = kNames[entry - 1];
        if (candidate.size() == length && std::memcmp(candidate.data(), name, length) == 0)
            return &emoji_map[entry - 1];
        slot = (slot + 1) & (kSlots - 1);
    }
    return nullptr;
}

void apply_emoji(const char* input, size_t length, StringBuilder* out) {
    if (!input) return;  // the body could not be rendered: nothing to add
    const char* p = input;
    const char* const end = input + length;
    const char* run = p;

    while (p < end) {
        const char* colon = static_cast<const char*>(std::memchr(p, ':', end - p));
        if (!colon) break;
        const char* next = colon + 1 < end
                               ? static_cast<const char*>(std::memchr(colon + 1, ':', end - colon - 1))
                               : nullptr;
        // Without a second colon no shortcode can follow anywhere.
        if (!next) break;
        const EmojiEntry* row = emoji_lookup(colon, next - colon + 1);
        if (!row) {
            // The closing colon of an unknown name may open the next one.
            p = next;
            continue;
        }
        sb_append(out, run, colon - run);
        sb_append(out, row->unicode, kValueLengths[row - emoji_map]);
        // The closing colon is consumed: it never opens another shortcode.
        p = next + 1;
        run = p;
    }
    sb_append(out, run, end - run);
}

}  // namespace velmo
