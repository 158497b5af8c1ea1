// Placeholder until the text transforms land: the body passes through unchanged.
#include "velmo.h"

namespace velmo {

const EmojiEntry emoji_map[] = {{nullptr, nullptr}};

const EmojiEntry* emoji_lookup(const char*, size_t) { return nullptr; }

void apply_emoji(const char* input, size_t length, StringBuilder* out) { sb_append(out, input, length); }

}  // namespace velmo
