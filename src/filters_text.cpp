// The text filters: case changes, trimming, alignment, indentation,
// truncation, word counting and URL quoting. (`escape` lives with the output
// escaper in output.cpp.)
//
// The method filters look the method up on the value itself, so any object
// with a method of that name works (bytes included); a value without it
// fails with the interpreter's AttributeError.
#include "filters.h"

namespace velmo {

namespace {

InternedName kCapitalize("capitalize");
InternedName kLower("lower");
InternedName kUpper("upper");
InternedName kTitle("title");
InternedName kStrip("strip");
InternedName kCenter("center");
InternedName kLjust("ljust");
InternedName kRjust("rjust");
InternedName kReplace("replace");
InternedName kSplitlines("splitlines");
InternedName kSplit("split");
InternedName kQuote("quote");

constexpr long kDefaultIndent = 4;

}  // namespace

PyObject* velmo_filter_capitalize(PyObject* val) {
    if (PyUnicode_Check(val)) return call_method0(val, kCapitalize);
    // Any other value is capitalized as its text: 5 gives "5", None "None".
    PyRef text = PyRef::steal(PyObject_Str(val));
    if (!text) return nullptr;
    return call_method0(text.get(), kCapitalize);
}

PyObject* velmo_filter_lower(PyObject* val) { return call_method0(val, kLower); }
PyObject* velmo_filter_upper(PyObject* val) { return call_method0(val, kUpper); }
PyObject* velmo_filter_title(PyObject* val) { return call_method0(val, kTitle); }
PyObject* velmo_filter_trim(PyObject* val) { return call_method0(val, kStrip); }

PyObject* velmo_filter_center(PyObject* val, PyObject* width) {
    return call_method1(val, kCenter, width);
}
PyObject* velmo_filter_ljust(PyObject* val, PyObject* width) {
    return call_method1(val, kLjust, width);
}
PyObject* velmo_filter_rjust(PyObject* val, PyObject* width) {
    return call_method1(val, kRjust, width);
}

PyObject* velmo_filter_replace(PyObject* val, PyObject* old_str, PyObject* new_str) {
    PyObject* name = kReplace.get();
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
    PyRef split = PyRef::steal(call_method1(val, kSplitlines, keepends.get()));
    if (!split) return nullptr;
    PyRef lines = PyRef::steal(PySequence_List(split.get()));
    if (!lines) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(lines.get());
    for (Py_ssize_t i = 0; i < n; i++) {
        // The list is ours: each line is replaced by its indented form.
        PyObject* indented = PyUnicode_Concat(prefix.get(), PyList_GET_ITEM(lines.get(), i));
        if (!indented) return nullptr;  // a line that is not a str (bytes)
        PyList_SetItem(lines.get(), i, indented);
    }
    PyRef empty = PyRef::steal(PyUnicode_New(0, 0));
    if (!empty) return nullptr;
    return PyUnicode_Join(empty.get(), lines.get());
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
    PyRef words = PyRef::steal(call_method0(val, kSplit));
    if (!words) return nullptr;
    Py_ssize_t n = PyObject_Size(words.get());
    if (n < 0) return nullptr;
    return PyLong_FromSsize_t(n);
}

PyObject* velmo_filter_urlencode(PyObject* val) {
    PyObject* parse = cached_module("urllib.parse");
    if (!parse) return nullptr;
    return call_method1(parse, kQuote, val);
}

}  // namespace velmo
