// The growable output buffer of a render.
#include <cstdlib>
#include <cstring>

#include "velmo.h"

namespace velmo {

void sb_init(StringBuilder* sb) {
    sb->capacity = kBuilderInitialCapacity;
    sb->length = 0;
    sb->buffer = static_cast<char*>(std::malloc(sb->capacity));
    if (sb->buffer) sb->buffer[0] = '\0';
}

void sb_append(StringBuilder* sb, const char* text, size_t len) {
    if (!sb->buffer || !text || len == 0) return;
    size_t need = sb->length + len + 1;
    if (need < len) return;  // size overflow: nothing sensible to grow to
    if (sb->capacity < need) {
        size_t cap = sb->capacity ? sb->capacity : kBuilderInitialCapacity;
        while (cap < need) {
            if (cap > SIZE_MAX / 2) {
                cap = need;
                break;
            }
            cap *= 2;
        }
        char* grown = static_cast<char*>(std::realloc(sb->buffer, cap));
        if (!grown) return;  // the old block stays valid; the text is dropped
        sb->buffer = grown;
        sb->capacity = cap;
    }
    std::memcpy(sb->buffer + sb->length, text, len);
    sb->length += len;
    sb->buffer[sb->length] = '\0';
}

void sb_free(StringBuilder* sb) {
    std::free(sb->buffer);
    sb->buffer = nullptr;
    sb->length = 0;
    sb->capacity = 0;
}

}  // namespace velmo
