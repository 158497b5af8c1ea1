// The pieces the problems of a parse are made of: positions from offsets,
// the nearest known name for a typo, and excerpts of source for messages.
#include <algorithm>
#include <array>
#include <cstring>

#include "library/dispatch.h"
#include "problems.h"

namespace velmo {

SourcePosition PositionFinder::at(size_t offset) {
    if (offset > length_) offset = length_;
    if (offset < offset_) {  // behind the last position: start over
        offset_ = 0;
        line_ = 1;
        column_ = 1;
    }
    for (; offset_ < offset; offset_++) {
        unsigned char c = static_cast<unsigned char>(source_[offset_]);
        if (c == '\n') {
            line_++;
            column_ = 1;
        } else if ((c & 0xC0) != 0x80) {
            column_++;  // a byte that begins a character (continuations add nothing)
        }
    }
    // An offset inside a multi-byte character counts as that character,
    // whose first byte has been counted already.
    if (offset < length_ && (static_cast<unsigned char>(source_[offset]) & 0xC0) == 0x80 &&
        column_ > 1)
        return SourcePosition{line_, column_ - 1};
    return SourcePosition{line_, column_};
}

void ParseProblems::sort() {
    std::stable_sort(items.begin(), items.end(),
                     [](const ParseProblem& a, const ParseProblem& b) { return a.offset < b.offset; });
}

// The names the dispatchers know, from their rows (library/dispatch.h): each
// filter's name and alias, and each test's name, null-terminated.
namespace {

constexpr auto filter_name_list() {
    struct Row {
        const char* name;
        const char* alias;
    };
    constexpr Row rows[] = {
#define VELMO_FILTER_NAMES(row, name, alias, dflt, call) {name, alias},
        VELMO_FILTER_ROWS(VELMO_FILTER_NAMES)
#undef VELMO_FILTER_NAMES
    };
    std::array<const char*, 2 * kFilterCount + 1> list{};
    size_t n = 0;
    for (const Row& row : rows) {
        list[n++] = row.name;
        if (row.alias) list[n++] = row.alias;
    }
    return list;  // the rest stays null
}
constexpr auto kFilterNameList = filter_name_list();

constexpr const char* kTestNameList[kTestCount + 1] = {
#define VELMO_TEST_NAMES(row, name, call) name,
    VELMO_TEST_ROWS(VELMO_TEST_NAMES)
#undef VELMO_TEST_NAMES
    nullptr,
};

}  // namespace

const char* const* const kBuiltinFilterNames = kFilterNameList.data();
const char* const* const kBuiltinTestNames = kTestNameList;

namespace {

// Levenshtein distance, giving up (returning limit + 1) once it exceeds
// `limit`.
size_t edit_distance(const char* a, size_t la, const char* b, size_t lb, size_t limit) {
    if ((la > lb ? la - lb : lb - la) > limit) return limit + 1;
    std::vector<size_t> row(lb + 1);
    for (size_t j = 0; j <= lb; j++) row[j] = j;
    for (size_t i = 1; i <= la; i++) {
        size_t diagonal = row[0];
        row[0] = i;
        size_t best = row[0];
        for (size_t j = 1; j <= lb; j++) {
            size_t above = row[j];
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
            diagonal = above;
            best = std::min(best, row[j]);
        }
        if (best > limit) return limit + 1;
    }
    return row[lb];
}

}  // namespace

const char* nearest_name(const char* name, size_t length, const char* const* candidates,
                         const std::vector<std::string>* more) {
    // One slip in a short name, two in a longer one; never a distance that
    // would rewrite most of the name.
    size_t limit = length <= 4 ? 1 : 2;
    if (limit >= length) limit = length ? length - 1 : 0;
    if (limit == 0) return nullptr;
    const char* best = nullptr;
    size_t best_distance = limit + 1;
    auto consider = [&](const char* candidate) {
        size_t d = edit_distance(name, length, candidate, std::strlen(candidate), limit);
        if (d > 0 && d < best_distance) {
            best = candidate;
            best_distance = d;
        }
    };
    for (const char* const* c = candidates; c && *c; c++) consider(*c);
    if (more)
        for (const std::string& m : *more) consider(m.c_str());
    return best;
}

std::string quote_source(const char* text, size_t length) {
    constexpr size_t kMaxBytes = 40;
    std::string out = "'";
    size_t n = length;
    bool cut = false;
    if (n > kMaxBytes) {
        n = kMaxBytes;
        // Cut before a UTF-8 continuation byte, never inside a character.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
        cut = true;
    }
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    out += cut ? "...'" : "'";
    return out;
}

}  // namespace velmo
