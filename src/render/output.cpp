// Turning values into output bytes: the text of a value, and its HTML
// escape, byte-for-byte identical to markupsafe's (& < > " ' become &amp;
// &lt; &gt; &#34; &#39;).
#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>

#include "engine_objects.h"
#include "fast_paths.h"
#include "pyref.h"
#include "render/render_state.h"
#include "velmo.h"

namespace velmo {

namespace {

// 0 for bytes that are copied as they are, else the index + 1 of the entity.
struct EscapeTable {
    unsigned char index[256];
    constexpr EscapeTable() : index() {
        index[static_cast<unsigned char>('&')] = 1;
        index[static_cast<unsigned char>('<')] = 2;
        index[static_cast<unsigned char>('>')] = 3;
        index[static_cast<unsigned char>('"')] = 4;
        index[static_cast<unsigned char>('\'')] = 5;
    }
};
constexpr EscapeTable kEscapes;

struct Entity {
    const char* text;
    size_t length;
};
constexpr Entity kEntities[] = {
    {"", 0}, {"&amp;", 5}, {"&lt;", 4}, {"&gt;", 4}, {"&#34;", 5}, {"&#39;", 5},
};

// The str that a markup object's __html__ gives, or null (error set) when it
// has none or it fails. `*found` tells whether the object has the method.
PyObject* call_html(PyObject* value, bool* found) {
    *found = false;
    PyObject* name = interned(NAME_HTML);
    if (!name) return nullptr;
    PyObject* method = nullptr;
    if (PyObject_GetOptionalAttr(value, name, &method) < 0) return nullptr;
    if (!method) return nullptr;
    *found = true;
    PyRef m = PyRef::steal(method);
    PyRef result = PyRef::steal(PyObject_CallNoArgs(m.get()));
    if (!result) return nullptr;
    return PyObject_Str(result.get());
}

// The native escape of a value's text as a new str.
PyObject* escape_to_str(PyObject* text) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &len);
    if (!utf8) return nullptr;
    StringBuilder sb;
    sb_init(&sb);
    if (!sb.buffer) return PyErr_NoMemory();
    append_escaped(&sb, utf8, static_cast<size_t>(len), PyUnicode_IS_ASCII(text));
    PyObject* result = sb_to_str(&sb);
    sb_free(&sb);
    return result;
}

// Appends the bytes of a str, or of what str() gives for an object whose
// str() is not its own text. False (error swallowed) when that fails.
bool append_text_of(StringBuilder* sb, PyObject* obj) {
    if (PyUnicode_CheckExact(obj)) return append_str(sb, obj);
    PyRef text = PyRef::steal(PyObject_Str(obj));
    if (!text) {
        swallow_error();
        return false;
    }
    return append_str(sb, text.get());
}

}  // namespace

PyObject* sb_to_str(const StringBuilder* sb) {
    if (!sb->buffer || sb->length == 0) return PyUnicode_New(0, 0);
    Py_ssize_t len = static_cast<Py_ssize_t>(sb->length);
    if (kFastPaths && sb->ascii) {
        PyObject* str = PyUnicode_New(len, 127);
        if (str) std::memcpy(PyUnicode_DATA(str), sb->buffer, sb->length);
        return str;
    }
    return utf8_to_str(sb->buffer, sb->length);
}

bool append_str(StringBuilder* sb, PyObject* str) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(str, &len);
    if (!utf8) {
        swallow_error();
        return false;
    }
    sb_append_maybe_ascii(sb, utf8, static_cast<size_t>(len), PyUnicode_IS_ASCII(str));
    return true;
}

bool append_value(StringBuilder* sb, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) return append_str(sb, value);
    if (type == &PyBool_Type) {
        if (value == Py_True)
            sb_append_ascii(sb, "True", 4);
        else
            sb_append_ascii(sb, "False", 5);
        return true;
    }
    if (type == &PyLong_Type) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) {
            char digits[24];
            auto res = std::to_chars(digits, digits + sizeof digits, v);
            sb_append_ascii(sb, digits, static_cast<size_t>(res.ptr - digits));
            return true;
        }
        PyErr_Clear();  // too big for 64 bits: str() below
    }
    PyRef text = PyRef::steal(PyObject_Str(value));
    if (!text) {
        swallow_error();
        return false;
    }
    return append_str(sb, text.get());
}

namespace {

#if defined(__SSE2__)
// One bit per byte of `v` that needs an entity.
inline unsigned special_mask(__m128i v) {
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')), _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The offset of the first byte at or after `i` that needs an entity, or
// `len`. Sixteen bytes at a time where SSE2 is there (always on x86-64).
inline size_t next_special(const unsigned char* p, size_t i, size_t len) {
#if defined(__SSE2__)
    for (; i + 16 <= len; i += 16) {
        unsigned mask = special_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < len; i++)
        if (kEscapes.index[p[i]]) return i;
    return len;
}

}  // namespace

void append_escaped(StringBuilder* sb, const char* text, size_t len, bool ascii) {
    if (!sb->buffer || !text || len == 0) return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    // Short texts (most values) are written straight into room made for the
    // worst case, every byte an entity of five; longer ones piece by piece,
    // so that no block grows past what the output needs.
    constexpr size_t kDirectLimit = 4096;
    if (len <= kDirectLimit && len < (SIZE_MAX - sb->length) / 6 &&
        (sb->capacity >= sb->length + len * 5 + 1 || sb_grow(sb, sb->length + len * 5 + 1))) {
        char* out = sb->buffer + sb->length;
        size_t i = 0;
#if defined(__SSE2__)
        // Sixteen bytes at a time: each block is stored whole, and the output
        // moves on by the bytes before its first special one. The room for
        // the worst case leaves at least 4 * 16 bytes past any such store.
        while (len - i >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            unsigned mask = special_mask(v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
            if (!mask) {
                i += 16;
                out += 16;
                continue;
            }
            unsigned run = static_cast<unsigned>(__builtin_ctz(mask));
            out += run;
            i += run;
            const Entity& entity = kEntities[kEscapes.index[p[i]]];
            std::memcpy(out, entity.text, 5);  // every entity text has five bytes to read
            out += entity.length;
            i++;
        }
#endif
        for (; i < len; i++) {
            unsigned char c = p[i];
            if (unsigned index = kEscapes.index[c]) {
                const Entity& entity = kEntities[index];
                std::memcpy(out, entity.text, 5);
                out += entity.length;
            } else {
                *out++ = static_cast<char>(c);
            }
        }
        *out = '\0';
        sb->length = static_cast<size_t>(out - sb->buffer);
        if (!ascii) sb->ascii = false;
        return;
    }
    size_t run = 0;
    for (size_t i = next_special(p, 0, len); i < len; i = next_special(p, i, len)) {
        const Entity& entity = kEntities[kEscapes.index[p[i]]];
        sb_append_maybe_ascii(sb, text + run, i - run, ascii);
        sb_append_ascii(sb, entity.text, entity.length);
        run = ++i;
    }
    sb_append_maybe_ascii(sb, text + run, len - run, ascii);
}

bool append_value_escaped(StringBuilder* sb, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) {
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(value, &len);
        if (!utf8) {
            swallow_error();
            return false;
        }
        append_escaped(sb, utf8, static_cast<size_t>(len), PyUnicode_IS_ASCII(value));
        return true;
    }
    if (type == &PyLong_Type || type == &PyBool_Type || type == &PyFloat_Type) {
        // Their text is digits, signs, dots and letters: nothing to escape.
        return append_value(sb, value);
    }
    if (type == &VelmoMarkupType) return append_str(sb, value);  // escaped already
    if (PyObject* escape = markupsafe_escape_func()) {
        PyRef escaped = PyRef::steal(PyObject_CallOneArg(escape, value));
        if (!escaped) {
            swallow_error();
            return false;
        }
        // markupsafe gives a Markup (a str subclass whose str() is its text).
        if (PyUnicode_Check(escaped.get()) && Py_TYPE(escaped.get())->tp_str == PyUnicode_Type.tp_str)
            return append_str(sb, escaped.get());
        return append_text_of(sb, escaped.get());
    }
    if (interrupt_handed_off()) return false;  // the import was interrupted
    bool found = false;
    PyRef html = PyRef::steal(call_html(value, &found));
    if (found || PyErr_Occurred()) {
        if (!html) {
            swallow_error();
            return false;
        }
        return append_str(sb, html.get());
    }
    PyRef text = PyRef::steal(PyObject_Str(value));
    if (!text) {
        swallow_error();
        return false;
    }
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len);
    if (!utf8) {
        swallow_error();
        return false;
    }
    append_escaped(sb, utf8, static_cast<size_t>(len), PyUnicode_IS_ASCII(text.get()));
    return true;
}

namespace {

// Text marked as markup: a `_velmo.Markup` of the str `text` (a new
// reference, released here; null passes through).
PyObject* as_markup(PyObject* text) {
    if (!text) return nullptr;
    PyRef owned = PyRef::steal(text);
    // Readied by the module's initialisation; the engine's functions may
    // also run without the module (an embedding that links them).
    if (!PyType_HasFeature(&VelmoMarkupType, Py_TPFLAGS_READY) &&
        PyType_Ready(&VelmoMarkupType) < 0)
        return nullptr;
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&VelmoMarkupType), text);
}

PyObject* markup_html(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* markup_repr(PyObject* self) {
    // As markupsafe writes its own: Markup('text').
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return nullptr;
    PyRef text = PyRef::steal(PyUnicode_Type.tp_repr(self));
    if (!text) return nullptr;
    return PyUnicode_FromFormat("%U(%U)", name.get(), text.get());
}

PyMethodDef markup_methods[] = {
    {"__html__", markup_html, METH_NOARGS, "The text itself: it is already HTML."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* velmo_filter_escape(PyObject* val) {
    if (PyObject* escape = markupsafe_escape_func()) return PyObject_CallOneArg(escape, val);
    if (interrupt_handed_off()) {
        // The import of markupsafe was interrupted: fail, the render is stopping.
        PyErr_SetString(PyExc_RuntimeError, "render interrupted");
        return nullptr;
    }
    if (Py_IS_TYPE(val, &VelmoMarkupType)) return Py_NewRef(val);  // escaped already
    // Markup (anything with __html__) is taken as it is, the rest escaped;
    // either way the result is marked, so that autoescaping leaves it alone.
    bool found = false;
    PyObject* html = call_html(val, &found);
    if (found || PyErr_Occurred()) return as_markup(html);
    PyRef text = PyRef::steal(PyObject_Str(val));
    if (!text) return nullptr;
    return as_markup(escape_to_str(text.get()));
}

// The type's many unused slots stay zero; the rest come from str.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject VelmoMarkupType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_velmo.Markup",
    .tp_basicsize = 0,
    .tp_itemsize = 0,
    .tp_repr = markup_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Text that is already HTML: the escape filter's result when markupsafe is not "
              "installed. Autoescaping outputs it as it is.",
    .tp_methods = markup_methods,
    .tp_base = &PyUnicode_Type,
};
#pragma GCC diagnostic pop

}  // namespace velmo
