// The memory of a syntax tree: the arena its records live in, the
// allocators the parser takes them from, and the cache of interned names.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>

#include "compile/parse_state.h"
#include "velmo.h"

namespace velmo {

// The tree's memory. A parse puts every node, expression, name and list of
// a tree in one arena: blocks taken in order from a few large chunks and
// released together with the tree, instead of hundreds of small blocks made
// and freed one by one. A tokenizer without a parse state (the expression
// parser driven alone) takes its records from the interpreter's small-block
// allocator instead; records say which in their `pooled` field. Both run
// with the interpreter lock held.
struct TreeArena {
    struct Chunk {
        Chunk* previous;
    };
    Chunk* chunk;
    char* next;   // free space of the current chunk: [next, end)
    char* end;
    size_t chunk_size;  // of the next chunk
    // The Python references the tree holds (keys and literals), released
    // with the arena: a pooled tree is let go without walking it.
    PyObject** refs;
    size_t ref_count;
    size_t ref_capacity;
    OutputHint hint;  // what the tree's last render gave
};

// A new, empty arena for a tree parsed from `source_length` bytes; null
// when memory is exhausted (the parse then uses the heap).
TreeArena* arena_new(size_t source_length);
void arena_free(TreeArena* arena);
void* arena_alloc_slow(TreeArena* arena, size_t size);

inline void* arena_alloc(TreeArena* arena, size_t size) {
    size = (size + 7) & ~static_cast<size_t>(7);
    if (static_cast<size_t>(arena->end - arena->next) < size) return arena_alloc_slow(arena, size);
    void* p = arena->next;
    arena->next += size;
    return p;
}

inline TreeArena* arena_of(const Tokenizer* t) { return t->state ? t->state->arena : nullptr; }

// Zeroes `N` bytes with plain stores, unrolled at compile time: records are
// a few dozen bytes, where a string instruction or a call costs more than
// the stores (a loop here would be turned back into one).
template <size_t N>
inline void zero_bytes(char* p) {
#if defined(__SSE2__)
    if constexpr (N >= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_setzero_si128());
        zero_bytes<N - 16>(p + 16);
        return;
    }
#endif
    if constexpr (N >= 8) {
        uint64_t zero = 0;
        std::memcpy(p, &zero, 8);
        zero_bytes<N - 8>(p + 8);
    } else if constexpr (N > 0) {
        *p = 0;
        zero_bytes<N - 1>(p + 1);
    }
}

// A zeroed record of type T for the tree that `t` is parsing.
template <typename T>
inline T* tree_new(Tokenizer* t) {
    if (TreeArena* arena = arena_of(t)) {
        void* p = arena_alloc(arena, sizeof(T));
        if (p) zero_bytes<sizeof(T)>(static_cast<char*>(p));
        return static_cast<T*>(p);
    }
    return static_cast<T*>(PyMem_Calloc(1, sizeof(T)));
}

// A NUL-terminated copy of `n` bytes of `s` for the tree `t` is parsing.
char* tree_strndup(Tokenizer* t, const char* s, size_t n);
// The same of a token's text; null when memory is exhausted (noted).
char* tree_copy_token(Tokenizer* t, const Token& tok);

// A block of `new_size` bytes holding the first `old_size` of `p` (a block
// of the same tree, or null).
void* tree_grow(Tokenizer* t, void* p, size_t old_size, size_t new_size);

// Hands `obj` (a new reference, or null) to the tree `t` is parsing and
// returns it. A pooled tree's arena keeps it; when it cannot, the reference
// is dropped, the parse marked out of memory and null returned.
PyObject* tree_own(Tokenizer* t, PyObject* obj);

// A name for a record of the tree `t` is parsing: its interned str (owned
// by the tree, or null) in `*key`, and its text as a C string. A pooled
// record uses the interned str's own bytes for the text (they live as long
// as the tree holds the str). Null when memory is exhausted (noted).
char* tree_name(Tokenizer* t, const Token& tok, PyObject** key);
// The same with the name's hash, computed on the way by a scanner that read
// the name byte by byte: kNameHashSeed, then name_hash_step for each byte.
char* tree_name_hashed(Tokenizer* t, const Token& tok, uint64_t hash, PyObject** key);
constexpr uint64_t kNameHashSeed = 1469598103934665603ull;  // FNV-1a
constexpr uint64_t name_hash_step(uint64_t h, unsigned char c) { return (h ^ c) * 1099511628211ull; }
inline uint64_t name_hash(const char* s, size_t n) {
    uint64_t h = kNameHashSeed;
    for (size_t i = 0; i < n; i++) h = name_hash_step(h, static_cast<unsigned char>(s[i]));
    return h;
}

// Releases a heap block of a record that is not pooled.
inline void tree_free(void* p) { PyMem_Free(p); }

// A new NUL-terminated copy of the first `n` bytes of `s`; null when memory
// is exhausted (the parse then fails with MemoryError).
char* strndup_compat(const char* s, size_t n);

}  // namespace velmo
