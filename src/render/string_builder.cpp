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
    sb->buffer = static_cast<char*>(std::malloc(sb->capacity));
    if (sb->buffer) sb->buffer[0] = '\0';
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
}

}  // namespace velmo
