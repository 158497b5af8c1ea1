// Placeholder until the text transforms land: the body passes through unchanged.
#include "velmo.h"

namespace velmo {

void apply_linkify(const char* input, size_t length, StringBuilder* out) { sb_append(out, input, length); }

}  // namespace velmo
