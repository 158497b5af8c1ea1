// Deferred loop writes: a for loop whose body only reads, and reads only
// what runs no Python code, puts off its writes into the context (the loop
// variable and the loop entry) for as long as nothing could look at the
// context.
//
// Which loops may defer. The body may hold text, output tags and if chains
// whose expressions are variables, their attributes, and the case and trim
// filters over them; the loop needs a named variable other than "loop".
#include <cstring>

#include "fast_paths.h"
#include "library/dispatch.h"
#include "render/loop.h"

namespace velmo {

bool filter_can_defer(int id) {
    return id == FILTER_UPPER || id == FILTER_LOWER || id == FILTER_TITLE || id == FILTER_TRIM ||
           id == FILTER_CAPITALIZE;
}

namespace {

// An expression a deferred loop may read before it has made its writes:
// a variable, its attribute, and a few case filters over them (the deferred
// reader goes through filters by recursion, so a longer run of filters is
// evaluated the usual way).
bool expr_can_defer(const Expression* e) {
    constexpr int kMaxDeferredFilters = 8;
    for (int filters = 0; e && e->key; e = e->data.filter.target) {
        switch (e->type) {
            case EXPR_VARIABLE:
                return true;
            case EXPR_GETATTR:
                return e->data.getattr.target && e->data.getattr.target->type == EXPR_VARIABLE &&
                       e->data.getattr.target->key;
            case EXPR_FILTER:
                if (e->data.filter.args || !filter_can_defer(e->builtin_id) ||
                    ++filters > kMaxDeferredFilters)
                    return false;
                break;
            default:
                return false;
        }
    }
    return false;
}

// A list of text, output tags and if chains over such expressions. An elif
// chain (each elif the lone node of the alternate list before it) is walked
// as a loop: its length costs no stack.
bool list_can_defer(const ASTNode* n) {
    for (; n; n = n->next) {
        switch (n->type) {
            case NODE_TEXT:
                break;
            case NODE_VARIABLE:
                if (!expr_can_defer(n->expr)) return false;
                break;
            case NODE_IF:
                for (const ASTNode* arm = n;;) {
                    if (!expr_can_defer(arm->expr) || !list_can_defer(arm->child)) return false;
                    const ASTNode* alt = arm->alternate;
                    if (alt && alt->type == NODE_IF && !alt->next) {
                        arm = alt;
                        continue;
                    }
                    if (!list_can_defer(alt)) return false;
                    break;
                }
                break;
            default:
                return false;
        }
    }
    return true;
}

}  // namespace

bool loop_can_defer(const ASTNode* loop) {
    if (!kFastPaths) return false;  // every loop writes as it goes
    if (!loop->name || !loop->name_key || std::strcmp(loop->name, "loop") == 0) return false;
    return list_can_defer(loop->child);
}

}  // namespace velmo
