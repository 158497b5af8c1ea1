// The switch of the fast paths.
//
// Each fast path restates a piece of the general semantics for speed: the
// output tag and condition that read a variable in place (peek_variable, and
// its comparison with a literal), the loops that put off their context
// writes, the reuse of the loop dictionary, the name-chain reader of the
// expression parser, the ASCII case and trim filters, and the one-pass UTF-8
// to str conversion. Building with VELMO_FAST_PATHS=0 (the CMake option
// VELMO_FAST_PATHS=OFF) turns every one of them off at its entry, so the
// general code does all the work; `make test` runs the whole Python suite
// against that build too, and a fast path is kept only while both builds
// give the same results.
#pragma once

#ifndef VELMO_FAST_PATHS
#define VELMO_FAST_PATHS 1
#endif

namespace velmo {

inline constexpr bool kFastPaths = VELMO_FAST_PATHS != 0;

}  // namespace velmo
