// The growable output buffer of a render.
#include <cstdlib>
#include <cstring>

#include "velmo.h"

namespace velmo {

void sb_init(StringBuilder* sb) {
    sb->capacity = kBuilderInitialCapacity;
    sb->length = 0;
    sb->ascii = true;
    sb->buffer = static_cast<char*>(std::malloc(sb->capacity));
    if (sb->buffer) sb->buffer[0] = '\0';
}

// Doubles the capacity until need fits, so repeated appends copy little on average: from 64 with a
// need of 200 it goes to 128, then 256. On failure the builder is unchanged.
bool sb_grow(StringBuilder* sb, size_t need) {
    size_t cap = sb->capacity ? sb->capacity : kBuilderInitialCapacity;
    while (cap < need) {
        // One more doubling could wrap around to a small value and never reach need, so the exact
        // need is taken.
        if (cap > SIZE_MAX / 2) {
            cap = need;
            break;
        }
        cap *= 2;
    }
    char* grown = static_cast<char*>(std::realloc(sb->buffer, cap));
    if (!grown) return false;  // the old block stays valid
    sb->buffer = grown;
    sb->capacity = cap;
    return true;
}

void sb_free(StringBuilder* sb) {
    std::free(sb->buffer);
    sb->buffer = nullptr;
    sb->length = 0;
    sb->capacity = 0;
}

}  // namespace velmo
