// The number, collection, default, JSON and date filters.
//
// Collections are taken through the interpreter's generic protocols (an
// iterator, a length, positional slicing), so any iterable, sized value or
// sequence works. A filter that fails releases everything it built: no
// partial result ever comes back.
#include "library/filters.h"

namespace velmo {

namespace {

constexpr long kJsonIndent = 4;

// a * b for non-negative sizes, saturating instead of overflowing.
Py_ssize_t saturating_mul(Py_ssize_t a, Py_ssize_t b) {
    if (b != 0 && a > PY_SSIZE_T_MAX / b) return PY_SSIZE_T_MAX;
    return a * b;
}

// A sized value's length, or 0 when it has none (that error is dropped).
// An interrupt (an error that is not an Exception) gives -1 and stays
// pending: the filter fails with it, rather than run more Python code with
// the interrupt handed off (see swallow_error).
Py_ssize_t length_or_zero(PyObject* val) {
    Py_ssize_t n = PyObject_Size(val);
    if (n >= 0) return n;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- numbers

PyObject* velmo_filter_abs(PyObject* val) { return PyNumber_Absolute(val); }
PyObject* velmo_filter_int(PyObject* val) { return PyNumber_Long(val); }
PyObject* velmo_filter_float(PyObject* val) { return PyNumber_Float(val); }

PyObject* velmo_filter_round(PyObject* val, PyObject* precision) {
    // The builtins of the running code, so a replaced `round` is honoured
    // as it would be in Python.
    PyObject* builtins = PyEval_GetBuiltins();
    if (!builtins) return nullptr;
    PyObject* name = interned(NAME_ROUND);
    if (!name) return nullptr;
    PyObject* func = nullptr;
    if (PyDict_GetItemRef(builtins, name, &func) < 0) return nullptr;
    if (!func) return PyErr_Format(PyExc_NameError, "name 'round' is not defined");
    PyRef round = PyRef::steal(func);
    PyObject* args[] = {val, precision};
    return PyObject_Vectorcall(round.get(), args, 2, nullptr);
}

// ------------------------------------------------------------ collections

PyObject* velmo_filter_length(PyObject* val) {
    Py_ssize_t n = length_or_zero(val);
    return n < 0 ? nullptr : PyLong_FromSsize_t(n);
}

PyObject* velmo_filter_first(PyObject* val) {
    PyRef it = PyRef::steal(PyObject_GetIter(val));
    if (!it) return nullptr;
    PyObject* item = PyIter_Next(it.get());
    if (item) return item;
    if (PyErr_Occurred()) return nullptr;  // the iterator raised: not an empty value
    return Py_NewRef(Py_None);
}

PyObject* velmo_filter_last(PyObject* val) {
    Py_ssize_t n = length_or_zero(val);
    if (n < 0) return nullptr;
    if (n == 0) return Py_NewRef(Py_None);
    // A sized value that cannot be indexed (a mapping, a set) fails here.
    return PySequence_GetItem(val, n - 1);
}

PyObject* velmo_filter_join(PyObject* val, PyObject* sep) {
    PyRef empty;
    if (!sep || sep == Py_None) {
        empty = PyRef::steal(PyUnicode_New(0, 0));
        if (!empty) return nullptr;
        sep = empty.get();
    }
    PyRef items = PyRef::steal(PySequence_List(val));
    if (!items) return nullptr;
    // str() of an item runs Python code, which can reach this copy (through
    // gc.get_referrers of an item) and change it: its size is read again on
    // every step, each item is held while it is converted, and the texts go
    // to a list of their own, made when all of them exist.
    std::vector<PyRef> texts;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(items.get(), i));
        if (PyUnicode_CheckExact(item.get())) {
            texts.push_back(std::move(item));
            continue;
        }
        PyRef text = PyRef::steal(PyObject_Str(item.get()));
        if (!text) return nullptr;
        texts.push_back(std::move(text));
    }
    PyRef joined = PyRef::steal(list_of(texts));
    if (!joined) return nullptr;
    // A separator that is not a str fails here with TypeError.
    return PyUnicode_Join(sep, joined.get());
}

PyObject* velmo_filter_sort(PyObject* val) {
    PyRef items = PyRef::steal(PySequence_List(val));
    if (!items) return nullptr;
    if (PyList_Sort(items.get()) < 0) return nullptr;
    return items.release();
}

PyObject* velmo_filter_unique(PyObject* val) {
    // Set order, not first-appearance order.
    PyRef set = PyRef::steal(PySet_New(val));
    if (!set) return nullptr;
    return PySequence_List(set.get());
}

PyObject* velmo_filter_reverse(PyObject* val) {
    if (PyUnicode_Check(val)) {
        // Code points, swapped in one flat array: no object per character.
        Py_ssize_t n = PyUnicode_GET_LENGTH(val);
        Py_UCS4* units = PyUnicode_AsUCS4Copy(val);
        if (!units) return nullptr;
        for (Py_ssize_t i = 0, j = n - 1; i < j; i++, j--) {
            Py_UCS4 tmp = units[i];
            units[i] = units[j];
            units[j] = tmp;
        }
        PyObject* result = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, units, n);
        PyMem_Free(units);
        return result;
    }
    PyRef items = PyRef::steal(PySequence_List(val));
    if (!items) return nullptr;
    if (PyList_Reverse(items.get()) < 0) return nullptr;
    return items.release();
}

PyObject* velmo_filter_random(PyObject* val) {
    PyObject* random = cached_module(MODULE_RANDOM);
    if (!random) return nullptr;
    // The value is passed whole (a tuple is one argument, not several).
    return call_method1(random, NAME_CHOICE, val);
}

PyObject* velmo_filter_default(PyObject* val, PyObject* def_val) {
    // Only None (or a failed value) is missing: False, 0 and "" are values.
    if (val && val != Py_None) return Py_NewRef(val);
    if (!def_val) return PyUnicode_New(0, 0);
    return Py_NewRef(def_val);
}

PyObject* velmo_filter_dictsort(PyObject* val) {
    PyRef pairs = PyRef::steal(call_method0(val, NAME_ITEMS));
    if (!pairs) return nullptr;
    PyRef items = PyRef::steal(PySequence_List(pairs.get()));
    if (!items) return nullptr;
    if (PyList_Sort(items.get()) < 0) return nullptr;
    return items.release();
}

// ------------------------------------------------------------------- JSON

PyObject* velmo_filter_tojson(PyObject* val) {
    PyObject* json = cached_module(MODULE_JSON);
    if (!json) return nullptr;
    return call_method1(json, NAME_DUMPS, val);
}

PyObject* velmo_filter_tojsonindent(PyObject* val) {
    PyObject* json = cached_module(MODULE_JSON);
    if (!json) return nullptr;
    // The keyword names of the call, made once: ("indent",).
    static PyObject* kwnames = nullptr;
    if (!kwnames) {
        PyObject* indent_name = interned(NAME_INDENT);
        if (!indent_name) return nullptr;
        kwnames = PyTuple_Pack(1, indent_name);
        if (!kwnames) return nullptr;
    }
    PyObject* dumps_name = interned(NAME_DUMPS);
    if (!dumps_name) return nullptr;
    PyRef dumps = PyRef::steal(PyObject_GetAttr(json, dumps_name));
    if (!dumps) return nullptr;
    PyRef indent = PyRef::steal(PyLong_FromLong(kJsonIndent));
    if (!indent) return nullptr;
    // dumps(val, indent=4)
    PyObject* args[] = {val, indent.get()};
    return PyObject_Vectorcall(dumps.get(), args, 1, kwnames);
}

// ------------------------------------------------------------------ dates

PyObject* velmo_filter_strftime(PyObject* val, PyObject* format) {
    return call_method1(val, NAME_STRFTIME, format);
}
PyObject* velmo_filter_dateformat(PyObject* val, PyObject* format) {
    return velmo_filter_strftime(val, format);
}
PyObject* velmo_filter_datetimeformat(PyObject* val, PyObject* format) {
    return velmo_filter_strftime(val, format);
}

PyObject* velmo_filter_strptime(PyObject* val, PyObject* format) {
    PyObject* datetime = cached_module(MODULE_DATETIME);
    if (!datetime) return nullptr;
    PyObject* class_name = interned(NAME_DATETIME);
    PyObject* method_name = interned(NAME_STRPTIME);
    if (!class_name || !method_name) return nullptr;
    PyRef cls = PyRef::steal(PyObject_GetAttr(datetime, class_name));
    if (!cls) return nullptr;
    return PyObject_CallMethodObjArgs(cls.get(), method_name, val, format, nullptr);
}

// ---------------------------------------------------------------- chunking

PyObject* velmo_filter_batch(PyObject* val, PyObject* line_size) {
    long size = PyLong_AsLong(line_size);
    if (size == -1 && PyErr_Occurred()) return nullptr;  // not an integer
    PyRef result = PyRef::steal(PyList_New(0));
    if (!result) return nullptr;
    if (size <= 0) return result.release();

    PyRef it = PyRef::steal(PyObject_GetIter(val));
    if (!it) return nullptr;
    PyRef batch;
    while (PyObject* raw = PyIter_Next(it.get())) {
        PyRef item = PyRef::steal(raw);
        if (!batch) {
            batch = PyRef::steal(PyList_New(0));
            if (!batch) return nullptr;
        }
        if (PyList_Append(batch.get(), item.get()) < 0) return nullptr;
        if (PyList_GET_SIZE(batch.get()) == size) {
            if (PyList_Append(result.get(), batch.get()) < 0) return nullptr;
            batch.reset();
        }
    }
    // An iterator that raises part-way fails the filter: its items so far
    // are not the whole value.
    if (PyErr_Occurred()) return nullptr;
    // The last batch keeps whatever is left over; it is not padded.
    if (batch && PyList_Append(result.get(), batch.get()) < 0) return nullptr;
    return result.release();
}

PyObject* velmo_filter_slice(PyObject* val, PyObject* slices) {
    Py_ssize_t chunks = PyLong_AsSsize_t(slices);
    if (chunks == -1 && PyErr_Occurred()) return nullptr;  // not an integer
    if (chunks <= 0) chunks = 1;
    Py_ssize_t n = length_or_zero(val);
    if (n < 0) return nullptr;
    // The chunk size is rounded up, so trailing chunks may be short or empty.
    Py_ssize_t size = n / chunks + (n % chunks != 0 ? 1 : 0);

    // Taking a chunk may run Python code (a sequence's own __getitem__): the
    // chunks are kept apart and the result made once all of them exist.
    std::vector<PyRef> parts;
    parts.reserve(static_cast<size_t>(chunks < 1024 ? chunks : 1024));
    for (Py_ssize_t i = 0; i < chunks; i++) {
        Py_ssize_t start = saturating_mul(i, size);
        Py_ssize_t stop = saturating_mul(i + 1, size);
        // A value that cannot be sliced by position (a number, a set, a
        // mapping) fails the filter rather than giving fewer chunks.
        PyRef chunk = PyRef::steal(PySequence_GetSlice(val, start, stop));
        if (!chunk) return nullptr;
        parts.push_back(std::move(chunk));
    }
    return list_of(parts);
}

}  // namespace velmo
