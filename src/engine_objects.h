// The Python objects the engine makes once and keeps for the life of the
// process, all in one table: the interned names it looks things up or calls
// methods by, the constant ints and strs the filters take as default
// parameters, and the context variable of nested renders (with the type of
// the links it holds, readied with it).
// make_engine_objects() makes every one of them at once: the module's
// initialisation calls it, and so does the first use of the table when the
// engine's functions run without the module (the C++ tests). The
// modules the engine imports are kept here too, but each is imported on its
// first use, so that importing the engine costs no import it may not need.
#pragma once

#include "velmo.h"

namespace velmo {

// X(ID, text): NAME_<ID> is the interned str `text`.
#define VELMO_NAME_ROWS(X)                                                                         \
    X(AUTOESCAPE, "autoescape")                                                                    \
    X(RENDER_TEMPLATE, "_render_template")                                                         \
    X(REPORT_PROBLEM, "_report_problem")                                                           \
    X(HTML, "__html__")                                                                            \
    X(LOOP, "loop")                                                                                \
    X(INDEX, "index")                                                                              \
    X(INDEX0, "index0")                                                                            \
    X(FIRST, "first")                                                                              \
    X(LAST, "last")                                                                                \
    X(CAPITALIZE, "capitalize")                                                                    \
    X(LOWER, "lower")                                                                              \
    X(UPPER, "upper")                                                                              \
    X(TITLE, "title")                                                                              \
    X(STRIP, "strip")                                                                              \
    X(CENTER, "center")                                                                            \
    X(LJUST, "ljust")                                                                              \
    X(RJUST, "rjust")                                                                              \
    X(REPLACE, "replace")                                                                          \
    X(SPLITLINES, "splitlines")                                                                    \
    X(SPLIT, "split")                                                                              \
    X(QUOTE, "quote")                                                                              \
    X(ROUND, "round")                                                                              \
    X(CHOICE, "choice")                                                                            \
    X(DUMPS, "dumps")                                                                              \
    X(INDENT, "indent")                                                                            \
    X(ITEMS, "items")                                                                              \
    X(STRFTIME, "strftime")                                                                        \
    X(STRPTIME, "strptime")                                                                        \
    X(DATETIME, "datetime")                                                                        \
    X(ISLOWER, "islower")                                                                          \
    X(ISUPPER, "isupper")

// X(ID, expression): CONST_<ID> is the object the expression makes.
#define VELMO_CONSTANT_ROWS(X)                                                                     \
    X(INT_0, PyLong_FromLong(0))                                                                   \
    X(INT_3, PyLong_FromLong(3))                                                                   \
    X(INT_4, PyLong_FromLong(4))                                                                   \
    X(INT_80, PyLong_FromLong(80))                                                                 \
    X(INT_255, PyLong_FromLong(255))                                                               \
    X(EMPTY_STR, PyUnicode_New(0, 0))                                                              \
    X(DATE_FORMAT, PyUnicode_InternFromString("%Y-%m-%d"))                                         \
    X(DATETIME_FORMAT, PyUnicode_InternFromString("%Y-%m-%d %H:%M:%S"))

// X(ID, name): MODULE_<ID> is the module `name`, imported on first use.
#define VELMO_MODULE_ROWS(X)                                                                       \
    X(JSON, "json")                                                                                \
    X(RANDOM, "random")                                                                            \
    X(DATETIME, "datetime")                                                                        \
    X(URLLIB_PARSE, "urllib.parse")

enum NameId {
#define VELMO_NAME_ID(id, text) NAME_##id,
    VELMO_NAME_ROWS(VELMO_NAME_ID)
#undef VELMO_NAME_ID
    kNameCount,
};

enum ConstantId {
#define VELMO_CONSTANT_ID(id, make) CONST_##id,
    VELMO_CONSTANT_ROWS(VELMO_CONSTANT_ID)
#undef VELMO_CONSTANT_ID
    kConstantCount,
};

enum ModuleId {
#define VELMO_MODULE_ID(id, name) MODULE_##id,
    VELMO_MODULE_ROWS(VELMO_MODULE_ID)
#undef VELMO_MODULE_ID
    kModuleCount,
};

struct EngineObjects {
    bool made;
    PyObject* names[kNameCount];          // strong references
    PyObject* constants[kConstantCount];  // strong references
    // The render whose include is calling the environment, as seen from
    // the current context: a contextvars.ContextVar holding the include's
    // link (render/render_link.h).
    PyObject* current_render;
    // Imported on first use (strong references, null until then).
    PyObject* modules[kModuleCount];
    PyObject* markupsafe_escape;  // null when markupsafe is not importable
    bool markupsafe_tried;        // markupsafe_escape holds the answer
};
extern constinit EngineObjects engine_objects;

// Makes every object of the table, and readies the type of the links of
// nested renders (the first call only). False, with the error set (a
// MemoryError), when one cannot be made; a later call tries again.
bool make_engine_objects();

// True when the table is made (making it now if need be); false with the
// error set when it cannot be. Every way into the engine from outside a
// render asks this first.
inline bool engine_objects_ready() { return engine_objects.made || make_engine_objects(); }

// The interned str of a name (borrowed), or null with MemoryError set.
inline PyObject* interned(NameId id) {
    if (!engine_objects.made && !make_engine_objects()) return nullptr;
    return engine_objects.names[id];
}

// The same where the table is known to be made: inside a render (render_ast
// makes sure of it before the walk starts).
inline PyObject* name_of(NameId id) { return engine_objects.names[id]; }

// A constant (borrowed), or null with MemoryError set.
inline PyObject* constant(ConstantId id) {
    if (!engine_objects.made && !make_engine_objects()) return nullptr;
    return engine_objects.constants[id];
}

// A module of the table (borrowed), imported on its first use; null with
// the import error set.
PyObject* cached_module(ModuleId id);

// markupsafe.escape, imported once (borrowed; null when markupsafe is not
// importable, with no error pending; an interrupt of the import is handed
// off, see swallow_error).
PyObject* markupsafe_escape_func();

// obj.name() and obj.name(arg), looked up on the value itself.
inline PyObject* call_method0(PyObject* obj, NameId name) {
    PyObject* n = interned(name);
    return n ? PyObject_CallMethodNoArgs(obj, n) : nullptr;
}
inline PyObject* call_method1(PyObject* obj, NameId name, PyObject* arg) {
    PyObject* n = interned(name);
    return n ? PyObject_CallMethodOneArg(obj, n, arg) : nullptr;
}

}  // namespace velmo
