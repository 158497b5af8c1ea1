// The memory of a syntax tree: its arena, the tree_* allocators and the
// name cache.
#include <cstdint>
#include <cstring>

#include "compile/tree_memory.h"

namespace velmo {

char* strndup_compat(const char* s, size_t n) {
    char* copy = static_cast<char*>(PyMem_Malloc(n + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}

namespace {

// The arena's chunks. The first one is sized from the source
// (kArenaBytesPerSourceByte, within [kArenaFirstChunkMin,
// kArenaFirstChunkMax]); each further one is twice the last, up to
// kArenaChunkMax. The list of the tree's references starts at
// kArenaFirstRefs entries and doubles.
constexpr size_t kArenaBytesPerSourceByte = 3;
constexpr size_t kArenaFirstChunkMin = 2 * 1024;
constexpr size_t kArenaFirstChunkMax = 256 * 1024;
constexpr size_t kArenaChunkMax = 4 * 1024 * 1024;
constexpr size_t kArenaFirstRefs = 64;

}  // namespace

TreeArena* arena_new(size_t source_length) {
    auto* arena = static_cast<TreeArena*>(PyMem_Malloc(sizeof(TreeArena)));
    if (!arena) return nullptr;
    // The first chunk fits the tree of a typical template of this size; a
    // larger tree takes further chunks, each twice the last.
    size_t first = source_length * kArenaBytesPerSourceByte;
    if (first < kArenaFirstChunkMin) first = kArenaFirstChunkMin;
    if (first > kArenaFirstChunkMax) first = kArenaFirstChunkMax;
    *arena = TreeArena{nullptr,  nullptr, nullptr, first,
                       nullptr,  0,       0,
                       OutputHint{0, WIDTH_ASCII, false, false}};
    return arena;
}

void* arena_alloc_slow(TreeArena* arena, size_t size) {
    size_t room = arena->chunk_size;
    if (room < size) room = size;
    auto* chunk = static_cast<TreeArena::Chunk*>(PyMem_Malloc(sizeof(TreeArena::Chunk) + room));
    if (!chunk) return nullptr;
    chunk->previous = arena->chunk;
    arena->chunk = chunk;
    arena->next = reinterpret_cast<char*>(chunk + 1) + size;
    arena->end = reinterpret_cast<char*>(chunk + 1) + room;
    if (arena->chunk_size < kArenaChunkMax) arena->chunk_size *= 2;
    return chunk + 1;
}

void arena_free(TreeArena* arena) {
    if (!arena) return;
    for (size_t i = 0; i < arena->ref_count; i++) Py_DECREF(arena->refs[i]);
    PyMem_Free(arena->refs);
    for (TreeArena::Chunk* c = arena->chunk; c;) {
        TreeArena::Chunk* previous = c->previous;
        PyMem_Free(c);
        c = previous;
    }
    PyMem_Free(arena);
}

namespace {

// Names met before, so that a template's names (and the next template's,
// which tend to be the same) cost a hash probe instead of building a str
// and looking it up among the interned strings. Bounded: once half full,
// further names are interned without being remembered. Used with the
// interpreter lock held.
struct NameSlot {
    uint64_t hash;
    PyObject* str;  // interned, ASCII; a strong reference
};
constexpr size_t kNameCacheSlots = 4096;
NameSlot name_cache[kNameCacheSlots];
size_t name_cache_used = 0;

inline bool same_bytes(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// The interned str of a name: borrowed from the name cache when `*cached`
// comes back true (the cache keeps its strs for the life of the process),
// a new reference otherwise; null (no error pending) when it cannot be made.
PyObject* find_name(const char* name, size_t len, uint64_t h, bool* cached) {
    size_t i = h & (kNameCacheSlots - 1);
    for (; name_cache[i].str; i = (i + 1) & (kNameCacheSlots - 1)) {
        PyObject* str = name_cache[i].str;
        if (name_cache[i].hash == h && static_cast<size_t>(PyUnicode_GET_LENGTH(str)) == len &&
            same_bytes(static_cast<const char*>(PyUnicode_DATA(str)), name, len)) {
            *cached = true;
            return str;
        }
    }
    *cached = false;
    PyObject* key = PyUnicode_FromStringAndSize(name, static_cast<Py_ssize_t>(len));
    if (key) PyUnicode_InternInPlace(&key);
    if (!key) {
        PyErr_Clear();  // the lookups then build the key from the C name
        return nullptr;
    }
    if (PyUnicode_IS_ASCII(key) && name_cache_used < kNameCacheSlots / 2) {
        name_cache[i] = NameSlot{h, key};
        name_cache_used++;
        *cached = true;
    }
    return key;
}

}  // namespace

PyObject* tree_own(Tokenizer* t, PyObject* obj) {
    TreeArena* arena = arena_of(t);
    if (!arena || !obj) return obj;
    if (arena->ref_count == arena->ref_capacity) {
        size_t capacity = arena->ref_capacity ? arena->ref_capacity * 2 : kArenaFirstRefs;
        auto* grown =
            static_cast<PyObject**>(PyMem_Realloc(arena->refs, capacity * sizeof(PyObject*)));
        if (!grown) {
            Py_DECREF(obj);
            note_out_of_memory(t);
            return nullptr;
        }
        arena->refs = grown;
        arena->ref_capacity = capacity;
    }
    arena->refs[arena->ref_count++] = obj;
    return obj;
}

char* tree_name(Tokenizer* t, const Token& tok, PyObject** key) {
    return tree_name_hashed(t, tok, name_hash(tok.start, tok.length), key);
}

char* tree_name_hashed(Tokenizer* t, const Token& tok, uint64_t hash, PyObject** key) {
    bool cached;
    PyObject* found = find_name(tok.start, tok.length, hash, &cached);
    bool pooled = arena_of(t) != nullptr;
    if (!pooled)
        *key = cached ? Py_NewRef(found) : found;
    else  // a pooled tree may hold the cache's strs without a reference of its own
        *key = cached ? found : tree_own(t, found);
    if (*key && pooled && PyUnicode_IS_COMPACT_ASCII(*key))
        return static_cast<char*>(PyUnicode_DATA(*key));  // NUL-terminated
    return tree_copy_token(t, tok);
}

char* tree_copy_token(Tokenizer* t, const Token& tok) {
    char* copy = tree_strndup(t, tok.start, tok.length);
    if (!copy) note_out_of_memory(t);
    return copy;
}

char* tree_strndup(Tokenizer* t, const char* s, size_t n) {
    TreeArena* arena = arena_of(t);
    char* copy = arena ? static_cast<char*>(arena_alloc(arena, n + 1)) : strndup_compat(s, n);
    if (!copy) return nullptr;
    if (arena) {
        std::memcpy(copy, s, n);
        copy[n] = '\0';
    }
    return copy;
}

void* tree_grow(Tokenizer* t, void* p, size_t old_size, size_t new_size) {
    TreeArena* arena = arena_of(t);
    if (!arena) return PyMem_Realloc(p, new_size);
    void* grown = arena_alloc(arena, new_size);
    if (grown && old_size) std::memcpy(grown, p, old_size);
    return grown;  // the old block stays in the arena until the tree goes
}

}  // namespace velmo
