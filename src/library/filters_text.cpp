// The text filters: case changes, trimming, alignment, indentation,
// truncation, word counting and URL quoting. (`escape` lives with the output
// escaper in render/output.cpp.)
//
// The method filters look the method up on the value itself, so any object
// with a method of that name works (bytes included); a value without it
// fails with the interpreter's AttributeError.
#include "fast_paths.h"
#include "library/filters.h"

namespace velmo {

namespace {

constexpr long kDefaultIndent = 4;


// The case methods of an exact str that is all ASCII, computed here: the
// same characters as the methods give (on ASCII text the case mappings are
// the ASCII ones, and a character is cased exactly when it is a letter),
// without a method lookup or the full case tables.
enum class AsciiCase { Lower, Upper, Title, Capitalize };

inline bool is_plain_ascii(PyObject* val) {
    if (!kFastPaths) return false;  // the str methods do all the work
    return PyUnicode_CheckExact(val) && PyUnicode_IS_ASCII(val);
}

inline bool ascii_is_upper(Py_UCS1 c) { return c >= 'A' && c <= 'Z'; }
inline bool ascii_is_lower(Py_UCS1 c) { return c >= 'a' && c <= 'z'; }
inline Py_UCS1 ascii_to_upper(Py_UCS1 c) { return ascii_is_lower(c) ? c - 32 : c; }
inline Py_UCS1 ascii_to_lower(Py_UCS1 c) { return ascii_is_upper(c) ? c + 32 : c; }

PyObject* ascii_case(PyObject* val, AsciiCase mode) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(val);
    if (n == 0 && mode == AsciiCase::Capitalize) return Py_NewRef(val);  // as str.capitalize
    PyObject* result = PyUnicode_New(n, 127);
    if (!result) return nullptr;
    const Py_UCS1* in = PyUnicode_1BYTE_DATA(val);
    Py_UCS1* out = PyUnicode_1BYTE_DATA(result);
    switch (mode) {
        case AsciiCase::Lower:
            for (Py_ssize_t i = 0; i < n; ++i) out[i] = ascii_to_lower(in[i]);
            break;
        case AsciiCase::Upper:
            for (Py_ssize_t i = 0; i < n; ++i) out[i] = ascii_to_upper(in[i]);
            break;
        case AsciiCase::Title: {
            // Upper case after an uncased character, lower case after a cased one.
            bool after_cased = false;
            for (Py_ssize_t i = 0; i < n; ++i) {
                Py_UCS1 c = in[i];
                out[i] = after_cased ? ascii_to_lower(c) : ascii_to_upper(c);
                after_cased = ascii_is_upper(c) || ascii_is_lower(c);
            }
            break;
        }
        case AsciiCase::Capitalize:
            out[0] = ascii_to_upper(in[0]);
            for (Py_ssize_t i = 1; i < n; ++i) out[i] = ascii_to_lower(in[i]);
            break;
    }
    return result;
}

// The whitespace str.strip removes from ASCII text: tab to carriage return,
// the four separators 0x1C-0x1F, and space.
inline bool ascii_is_space(Py_UCS1 c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

PyObject* ascii_strip(PyObject* val) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(val);
    const Py_UCS1* s = PyUnicode_1BYTE_DATA(val);
    Py_ssize_t i = 0;
    while (i < n && ascii_is_space(s[i])) ++i;
    Py_ssize_t j = n;
    while (j > i && ascii_is_space(s[j - 1])) --j;
    if (i == 0 && j == n) return Py_NewRef(val);  // str.strip gives the str itself
    return PyUnicode_Substring(val, i, j);
}

}  // namespace

PyObject* velmo_filter_capitalize(PyObject* val) {
    if (is_plain_ascii(val)) return ascii_case(val, AsciiCase::Capitalize);
    if (PyUnicode_Check(val)) return call_method0(val, NAME_CAPITALIZE);
    // Any other value is capitalized as its text: 5 gives "5", None "None".
    PyRef text = PyRef::steal(PyObject_Str(val));
    if (!text) return nullptr;
    if (is_plain_ascii(text.get())) return ascii_case(text.get(), AsciiCase::Capitalize);
    return call_method0(text.get(), NAME_CAPITALIZE);
}

PyObject* velmo_filter_lower(PyObject* val) {
    if (is_plain_ascii(val)) return ascii_case(val, AsciiCase::Lower);
    return call_method0(val, NAME_LOWER);
}

PyObject* velmo_filter_upper(PyObject* val) {
    if (is_plain_ascii(val)) return ascii_case(val, AsciiCase::Upper);
    return call_method0(val, NAME_UPPER);
}

PyObject* velmo_filter_title(PyObject* val) {
    if (is_plain_ascii(val)) return ascii_case(val, AsciiCase::Title);
    return call_method0(val, NAME_TITLE);
}

PyObject* velmo_filter_trim(PyObject* val) {
    if (is_plain_ascii(val)) return ascii_strip(val);
    return call_method0(val, NAME_STRIP);
}

PyObject* velmo_filter_center(PyObject* val, PyObject* width) {
    return call_method1(val, NAME_CENTER, width);
}
PyObject* velmo_filter_ljust(PyObject* val, PyObject* width) {
    return call_method1(val, NAME_LJUST, width);
}
PyObject* velmo_filter_rjust(PyObject* val, PyObject* width) {
    return call_method1(val, NAME_RJUST, width);
}

PyObject* velmo_filter_replace(PyObject* val, PyObject* old_str, PyObject* new_str) {
    PyObject* name = interned(NAME_REPLACE);
    if (!name) return nullptr;
    return PyObject_CallMethodObjArgs(val, name, old_str, new_str, nullptr);
}

PyObject* velmo_filter_indent(PyObject* val, PyObject* width) {
    // A width that is not an integer fails (TypeError), as it would for
    // str.center; a negative one means the default.
    long spaces = PyLong_AsLong(width);
    if (spaces == -1 && PyErr_Occurred()) return nullptr;
    if (spaces < 0) spaces = kDefaultIndent;

    PyRef prefix = PyRef::steal(PyUnicode_New(spaces, ' '));
    if (!prefix) return nullptr;
    if (spaces > 0) PyUnicode_Fill(prefix.get(), 0, spaces, ' ');

    // Every line gets the prefix, blank ones and the first included; the
    // line ends stay where they were, so nothing follows a final line end.
    PyRef keepends = PyRef::steal(PyLong_FromLong(1));
    if (!keepends) return nullptr;
    PyRef split = PyRef::steal(call_method1(val, NAME_SPLITLINES, keepends.get()));
    if (!split) return nullptr;
    PyRef lines = PyRef::steal(PySequence_List(split.get()));
    if (!lines) return nullptr;
    // The copy is reachable from any Python code (gc.get_objects()), and
    // replacing its lines in place would release them mid-walk, running a
    // line's __del__. So it is left as it is, read by a size taken on every
    // step with each line held while it is used, and the indented lines go
    // to a list of their own, made when all of them exist.
    std::vector<PyRef> indented;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); i++) {
        PyRef line = PyRef::borrow(PyList_GET_ITEM(lines.get(), i));
        PyRef text = PyRef::steal(PyUnicode_Concat(prefix.get(), line.get()));
        if (!text) return nullptr;  // a line that is not a str (bytes)
        indented.push_back(std::move(text));
    }
    PyRef joined = PyRef::steal(list_of(indented));
    if (!joined) return nullptr;
    PyRef empty = PyRef::steal(PyUnicode_New(0, 0));
    if (!empty) return nullptr;
    return PyUnicode_Join(empty.get(), joined.get());
}

PyObject* velmo_filter_truncate(PyObject* val, PyObject* length) {
    // Only text has a length in code points; anything else passes through.
    if (!PyUnicode_Check(val)) return Py_NewRef(val);
    int overflow = 0;
    long long limit = PyLong_AsLongLongAndOverflow(length, &overflow);
    if (limit == -1 && PyErr_Occurred()) return nullptr;  // not an integer
    if (overflow > 0) return Py_NewRef(val);  // longer than any string
    if (overflow < 0) limit = -1;             // negative: fails below
    Py_ssize_t size = PyUnicode_GET_LENGTH(val);
    if (size <= limit) return Py_NewRef(val);
    // A cut string is a plain str even when the value was markup: its end
    // may now lie inside an entity, so it is no longer known to be safe.
    // A negative limit makes the cut fail with IndexError.
    return PyUnicode_Substring(val, 0, static_cast<Py_ssize_t>(limit));
}

PyObject* velmo_filter_wordcount(PyObject* val) {
    PyRef words = PyRef::steal(call_method0(val, NAME_SPLIT));
    if (!words) return nullptr;
    Py_ssize_t n = PyObject_Size(words.get());
    if (n < 0) return nullptr;
    return PyLong_FromSsize_t(n);
}

PyObject* velmo_filter_urlencode(PyObject* val) {
    PyObject* parse = cached_module(MODULE_URLLIB_PARSE);
    if (!parse) return nullptr;
    return call_method1(parse, NAME_QUOTE, val);
}

}  // namespace velmo
