// The growable output buffer of a render.
#include <cstdlib>
#include <cstring>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "velmo.h"

namespace velmo {

namespace {

#if defined(__linux__)
// Blocks of at least this size are mapped from the system directly, and a
// block that is outgrown goes back to the system at once. The C heap may
// serve blocks this large from its own arena (it raises its threshold for
// mapping after large blocks are freed), where each outgrown block stays
// resident as free heap: for a large page, most of an extra output size at
// the peak of the render.
constexpr size_t kMappedCapacity = size_t{1} << 20;

// Each thread keeps the last mapped block it released, up to this size, for
// its next large render: its pages are already resident, where a fresh
// mapping would fault every page in again. It is released when the thread
// ends.
constexpr size_t kSpareLimit = size_t{16} << 20;

struct SpareBlock {
    void* block = nullptr;
    size_t size = 0;
    constexpr SpareBlock() = default;
    SpareBlock(const SpareBlock&) = delete;  // one owner of the mapping
    SpareBlock& operator=(const SpareBlock&) = delete;
    ~SpareBlock() {
        if (block) munmap(block, size);
    }
};
constinit thread_local SpareBlock spare_block __attribute__((tls_model("initial-exec")));

inline bool is_mapped(size_t capacity) { return capacity >= kMappedCapacity; }

// A mapped block of at least `*cap` bytes (its size goes to `*cap`): the
// spare one whole when it is large enough, else a new one.
void* take_mapping(size_t* cap) {
    SpareBlock& spare = spare_block;
    if (spare.block) {
        void* block = spare.block;
        size_t size = spare.size;
        spare.block = nullptr;
        spare.size = 0;
        if (size >= *cap) {
            *cap = size;
            return block;
        }
        munmap(block, size);
    }
    return mmap(nullptr, *cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

void release_mapping(void* block, size_t size) {
    SpareBlock& spare = spare_block;
    if (size <= kSpareLimit) {
        if (spare.block) munmap(spare.block, spare.size);
        spare.block = block;
        spare.size = size;
        return;
    }
    munmap(block, size);
}

// Moves the builder's bytes into a mapped block of at least `cap` bytes.
bool grow_mapped(StringBuilder* sb, size_t cap) {
    void* block = take_mapping(&cap);
    if (block == MAP_FAILED) return false;  // the old block stays valid
    if (sb->buffer) {
        std::memcpy(block, sb->buffer, sb->length + 1);
        if (is_mapped(sb->capacity))
            munmap(sb->buffer, sb->capacity);  // back to the system at once
        else
            std::free(sb->buffer);
    }
    sb->buffer = static_cast<char*>(block);
    sb->capacity = cap;
    return true;
}
#endif

}  // namespace

void sb_init(StringBuilder* sb) {
    *sb = StringBuilder{};
    sb->capacity = kBuilderInitialCapacity;
    sb->length = 0;
    sb->ascii = true;
    sb->limit = nullptr;
    sb->buffer = static_cast<char*>(std::malloc(sb->capacity));
    if (sb->buffer) sb->buffer[0] = '\0';
}

size_t utf8_char_count(const char* text, size_t len) {
    size_t continuations = 0;
    for (size_t i = 0; i < len; i++)
        continuations += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    return len - continuations;
}

size_t sb_char_count(StringBuilder* sb) {
    if (sb->str) return sb->chars;
    if (sb->ascii) return sb->length;
    OutputLimit* limit = sb->limit;
    if (!limit) return utf8_char_count(sb->buffer, sb->length);
    // Only the bytes appended since the last count are read.
    if (limit->counted_bytes > sb->length) {
        limit->counted_bytes = 0;
        limit->counted_chars = 0;
    }
    limit->counted_chars += utf8_char_count(sb->buffer + limit->counted_bytes,
                                            sb->length - limit->counted_bytes);
    limit->counted_bytes = sb->length;
    return limit->counted_chars;
}

bool sb_within_budget_slow(StringBuilder* sb) {
    OutputLimit* limit = sb->limit;
    if (!limit) return true;
    size_t max = limit->max_chars;
    if (sb->str) {
        if (sb->chars > max) {
            limit->exceeded(limit);
            return false;
        }
        // Room granted whole for the write counts only as far as the budget,
        // so that the next append past it comes to the check.
        if (sb->room > max) sb->room = max;
        return true;
    }
    size_t have = sb->length <= max ? sb->length : sb_char_count(sb);
    if (have > max) {
        limit->exceeded(limit);
        return false;
    }
    // The same for a heap block (a mapped one is released by its size).
    size_t enough = sb->length + (max - have) + 1;
    if (sb->capacity > enough) {
#if defined(__linux__)
        if (!is_mapped(sb->capacity))
#endif
            sb->capacity = enough;
    }
    return true;
}

bool sb_grow_for(StringBuilder* sb, const char* text, size_t len) {
    if (OutputLimit* limit = sb->limit) {
        // A text is never shorter in bytes than in characters: what fits the
        // budget in bytes needs no counting.
        size_t max = limit->max_chars;
        if (len > max || sb->length > max - len) {
            // An ASCII builder was given ASCII text (an append of anything
            // else clears the flag first).
            size_t adding = sb->ascii ? len : utf8_char_count(text, len);
            size_t have = sb_char_count(sb);
            if (have > max || adding > max - have) {
                limit->exceeded(limit);
                return false;
            }
        }
    }
    return sb_grow(sb, sb->length + len + 1);
}

bool sb_grow(StringBuilder* sb, size_t need) {
    size_t cap = sb->capacity ? sb->capacity : kBuilderInitialCapacity;
    while (cap < need) {
        if (cap > SIZE_MAX / 2) {
            cap = need;
            break;
        }
        cap *= 2;
    }
    if (OutputLimit* limit = sb->limit) {
        // A builder on a budget grows only as far as the budget could still
        // be filled with one-byte characters: its next append past that point
        // comes back here, and to sb_grow_for's exact check. A reservation
        // for writing in place (the escaper's) is granted whole, but text
        // that such a write took past the budget is caught here.
        // Characters are counted only once the bytes could be too many: until
        // then the byte count stands for them (it is never smaller).
        size_t have = sb->length <= limit->max_chars ? sb->length : sb_char_count(sb);
        if (have > limit->max_chars) {
            limit->exceeded(limit);
            return false;
        }
        size_t enough = sb->length + (limit->max_chars - have) + 1;
        if (cap > enough) cap = enough > need ? enough : need;
    }
#if defined(__linux__)
    if (is_mapped(cap)) return grow_mapped(sb, cap);
#endif
    char* grown = static_cast<char*>(std::realloc(sb->buffer, cap));
    if (!grown) return false;  // the old block stays valid
    sb->buffer = grown;
    sb->capacity = cap;
    return true;
}

void sb_free(StringBuilder* sb) {
    Py_CLEAR(sb->str);
    sb->data = nullptr;
    sb->chars = 0;
    sb->room = 0;
    sb->hint = nullptr;
#if defined(__linux__)
    if (sb->buffer && is_mapped(sb->capacity))
        release_mapping(sb->buffer, sb->capacity);
    else
#endif
        std::free(sb->buffer);
    sb->buffer = nullptr;
    sb->length = 0;
    sb->capacity = 0;
    sb->limit = nullptr;
}

}  // namespace velmo
