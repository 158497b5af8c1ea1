// The extension module `_velmo`: compile(), render() and the Template type.
#include <cstdlib>
#include <cstring>
#include <new>

#include "compile/parse_state.h"
#include "engine_objects.h"
#include "problems.h"
#include "pyref.h"
#include "render/limits.h"
#include "stack_limit.h"
#include "velmo.h"

// The package version, given by the build from pyproject.toml.
#ifndef VELMO_VERSION
#error "VELMO_VERSION must be defined to the package version"
#endif

namespace velmo {

struct VelmoTemplate {
    PyObject_HEAD
    ASTNode* ast;
    char* source;
};

namespace {

// The type of the error for a source that gives no template (no node could
// be built from it): a subclass of RuntimeError, so the error keeps its
// type and message, and callers can tell it from other failures without
// reading the message. Made once, at the first initialisation.
PyObject* parse_error_type = nullptr;

// Raises the error for a parse that gave no tree.
void raise_parse_failure(const ParseState& state) {
    if (state.too_deep)
        raise_too_deep(TooDeep::kNesting);
    else if (state.out_of_memory)
        PyErr_NoMemory();
    else
        PyErr_SetString(parse_error_type, "Failed to parse template");
}

}  // namespace

extern PyTypeObject VelmoTemplateType;

void VelmoTemplate_dealloc(VelmoTemplate* self) {
    free_ast(self->ast);
    self->ast = nullptr;
    std::free(self->source);
    self->source = nullptr;
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

PyObject* VelmoTemplate_render(VelmoTemplate* self, PyObject* args) {
    PyObject* context = nullptr;
    PyObject* filters = nullptr;
    PyObject* tests = nullptr;
    PyObject* env = nullptr;
    // "O|OOO" takes any objects: one to four of them are unpacked directly,
    // the conversion (and its exact error) runs only for other counts.
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n >= 1 && n <= 4) {
        PyObject** items = &PyTuple_GET_ITEM(args, 0);
        context = items[0];
        if (n > 1) filters = items[1];
        if (n > 2) tests = items[2];
        if (n > 3) env = items[3];
    } else if (!PyArg_ParseTuple(args, "O|OOO", &context, &filters, &tests, &env)) {
        return nullptr;
    }
    if (!self->ast) {
        PyErr_SetString(PyExc_RuntimeError, "Template not compiled");
        return nullptr;
    }
    try {
        return render_ast(self->ast, context, filters, tests, env, self->source);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* velmo_compile(PyObject*, PyObject* args) {
    const char* source = nullptr;
    if (!PyArg_ParseTuple(args, "s", &source)) return nullptr;
    if (!ensure_stack_headroom()) return nullptr;
    PyRef obj = PyRef::steal(
        reinterpret_cast<PyObject*>(PyObject_New(VelmoTemplate, &VelmoTemplateType)));
    if (!obj) return nullptr;
    auto* tmpl = reinterpret_cast<VelmoTemplate*>(obj.get());
    tmpl->ast = nullptr;
    tmpl->source = nullptr;
    size_t len = std::strlen(source);
    tmpl->source = static_cast<char*>(std::malloc(len + 1));
    if (!tmpl->source) return PyErr_NoMemory();
    std::memcpy(tmpl->source, source, len + 1);
    ParseState state{};
    try {
        tmpl->ast = parse(tmpl->source, &state);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (!tmpl->ast) {
        raise_parse_failure(state);
        return nullptr;
    }
    tree_measure_output(tmpl->ast);  // its first render starts at its text's size and width
    return obj.release();
}

PyObject* velmo_render_simple(PyObject*, PyObject* args) {
    const char* source = nullptr;
    PyObject* context = nullptr;
    PyObject* filters = nullptr;
    PyObject* tests = nullptr;
    PyObject* env = nullptr;
    if (!PyArg_ParseTuple(args, "sO|OOO", &source, &context, &filters, &tests, &env))
        return nullptr;
    if (!ensure_stack_headroom()) return nullptr;
    ASTNode* tree = nullptr;
    try {
        ParseState state{};
        // The argument's own buffer: it outlives the tree, freed below.
        tree = parse(source, &state);
        if (!tree) {
            raise_parse_failure(state);
            return nullptr;
        }
        PyObject* result = render_ast(tree, context, filters, tests, env, source);
        free_ast(tree);
        return result;
    } catch (const std::bad_alloc&) {
        free_ast(tree);
        return PyErr_NoMemory();
    }
}

namespace {

// The names of an iterable of str (a dict gives its keys) into `out`;
// None gives none. False with an error set for anything else.
bool read_names(PyObject* names, const char* what, std::vector<std::string>* out) {
    if (!names || names == Py_None) return true;
    PyRef iterator = PyRef::steal(PyObject_GetIter(names));
    if (!iterator) {
        PyErr_Format(PyExc_TypeError, "check() %s must be an iterable of names, not %.100s", what,
                     Py_TYPE(names)->tp_name);
        return false;
    }
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (!PyUnicode_Check(item.get())) {
            PyErr_Format(PyExc_TypeError, "check() %s must be names (str), not %.100s", what,
                         Py_TYPE(item.get())->tp_name);
            return false;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
        if (!text) return false;
        out->emplace_back(text, static_cast<size_t>(size));
    }
    return !PyErr_Occurred();
}

}  // namespace

// check(source, filters=None, tests=None): the problems the parser finds in
// a source, as (line, column, code, message) tuples in source order.
// `filters` and `tests` name the filters and tests the caller provides
// besides the builtin ones.
PyObject* velmo_check(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"source", "filters", "tests", nullptr};
    const char* source = nullptr;
    Py_ssize_t length = 0;
    PyObject* filters = nullptr;
    PyObject* tests = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s#|OO:check", const_cast<char**>(keywords),
                                     &source, &length, &filters, &tests))
        return nullptr;
    if (std::strlen(source) != static_cast<size_t>(length)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    if (!ensure_stack_headroom()) return nullptr;
    try {
        ParseProblems problems;
        if (!read_names(filters, "filters", &problems.user_filters) ||
            !read_names(tests, "tests", &problems.user_tests))
            return nullptr;
        ParseState state{};
        ASTNode* tree = parse(source, &state, &problems);
        free_ast(tree);
        if (state.too_deep || state.out_of_memory) {
            raise_parse_failure(state);
            return nullptr;
        }
        problems.sort();
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list) return nullptr;
        PositionFinder positions(source, static_cast<size_t>(length));
        for (const ParseProblem& p : problems.items) {
            SourcePosition pos = positions.at(p.offset);
            PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(
                p.message.data(), static_cast<Py_ssize_t>(p.message.size()), "replace"));
            if (!message) return nullptr;
            PyRef row = PyRef::steal(Py_BuildValue("(iisO)", pos.line, pos.column, p.code, message.get()));
            if (!row || PyList_Append(list.get(), row.get()) < 0) return nullptr;
        }
        return list.release();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

namespace {

// Appends (line, column, kind, name) for every include and extends of a
// literal name in the list `node` and its bodies.
bool collect_references(const ASTNode* node, const char* source, PositionFinder& positions,
                        PyObject* out) {
    for (; node; node = node->next) {
        if ((node->type == NODE_INCLUDE || node->type == NODE_EXTENDS) && node->expr &&
            node->expr->type == EXPR_LITERAL && node->expr->data.literal &&
            PyUnicode_Check(node->expr->data.literal)) {
            SourcePosition pos = positions.at(static_cast<size_t>(node->start - source));
            PyRef row = PyRef::steal(Py_BuildValue("(iisO)", pos.line, pos.column,
                                                   node->type == NODE_INCLUDE ? "include" : "extends",
                                                   node->expr->data.literal));
            if (!row || PyList_Append(out, row.get()) < 0) return false;
        }
        if (!collect_references(node->child, source, positions, out)) return false;
        // An elif chain hangs from `alternate`; bodies nest no deeper than
        // the parser allows.
        if (!collect_references(node->alternate, source, positions, out)) return false;
    }
    return true;
}

}  // namespace

// references(source): the templates a source includes or extends by a
// literal name, as (line, column, kind, name) tuples in source order (kind
// is "include" or "extends").
PyObject* velmo_references(PyObject*, PyObject* args) {
    const char* source = nullptr;
    if (!PyArg_ParseTuple(args, "s:references", &source)) return nullptr;
    if (!ensure_stack_headroom()) return nullptr;
    try {
        ParseState state{};
        ASTNode* tree = parse(source, &state);
        if (state.too_deep || state.out_of_memory) {
            raise_parse_failure(state);
            return nullptr;
        }
        PyRef list = PyRef::steal(PyList_New(0));
        PositionFinder positions(source, std::strlen(source));
        bool ok = list && collect_references(tree, source, positions, list.get());
        free_ast(tree);
        return ok ? list.release() : nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// Each docstring starts with the signature that inspect.signature() reports
// (the text up to "--"; __doc__ is what follows it).
PyMethodDef VelmoTemplate_methods[] = {
    {"render", reinterpret_cast<PyCFunction>(VelmoTemplate_render), METH_VARARGS,
     "render($self, context, filters=None, tests=None, env=None, /)\n--\n\nRender the template"},
    {nullptr, nullptr, 0, nullptr},
};

// The type's many unused slots stay zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject VelmoTemplateType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_velmo.Template",
    .tp_basicsize = sizeof(VelmoTemplate),
    .tp_itemsize = 0,
    .tp_dealloc = reinterpret_cast<destructor>(VelmoTemplate_dealloc),
    // No garbage-collector support: a template holds no references that
    // could form a cycle (only its own literal strings and numbers).
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Velmo Template objects",
    .tp_methods = VelmoTemplate_methods,
    .tp_new = PyType_GenericNew,
};
#pragma GCC diagnostic pop

PyMethodDef VelmoMethods[] = {
    {"render", velmo_render_simple, METH_VARARGS,
     "render($module, source, context, filters=None, tests=None, env=None, /)\n--\n\n"
     "Render a template string."},
    {"compile", velmo_compile, METH_VARARGS,
     "compile($module, source, /)\n--\n\nCompile a template string."},
    {"references", velmo_references, METH_VARARGS,
     "references($module, source, /)\n--\n\n"
     "The templates a source includes or extends by a literal name: a list of (line, column, "
     "kind, name) tuples, kind being 'include' or 'extends'."},
    {"check", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(velmo_check)),
     METH_VARARGS | METH_KEYWORDS,
     "check($module, /, source, filters=None, tests=None)\n--\n\n"
     "The problems the parser finds in a template source: a list of (line, column, code, "
     "message) tuples in source order, line and column 1-based, the column counted in "
     "characters. `filters` and `tests` name the filters and tests the caller provides."},
    {nullptr, nullptr, 0, nullptr},
};

// The engine keeps objects it makes or imports once (interned names, the
// default filter parameters, markupsafe.escape, json and the other standard
// modules) in process-wide variables, so every render finds them at no
// cost. Those objects belong to one interpreter; so the module serves the
// main interpreter only, and refuses to load in any other (an isolated
// subinterpreter refuses it through the slot below, one that shares the
// main interpreter's rules in velmo_exec).
int velmo_exec(PyObject* m) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "_velmo can be loaded in the main interpreter only, not in a "
                        "subinterpreter");
        return -1;
    }
    // The engine's objects made once (engine_objects.h): made here, so that
    // no render pays for them.
    if (!make_engine_objects()) return -1;
    if (PyType_Ready(&VelmoTemplateType) < 0 || PyType_Ready(&VelmoMarkupType) < 0) return -1;
    if (PyModule_AddType(m, &VelmoTemplateType) < 0) return -1;
    if (PyModule_AddType(m, &VelmoMarkupType) < 0) return -1;
    if (!parse_error_type) {
        parse_error_type = PyErr_NewExceptionWithDoc(
            "_velmo.ParseError",
            "The template source gives no template: no node could be built from it.",
            PyExc_RuntimeError, nullptr);
        if (!parse_error_type) return -1;
    }
    if (PyModule_AddObjectRef(m, "ParseError", parse_error_type) < 0) return -1;
    if (PyModule_AddStringConstant(m, "__version__", VELMO_VERSION) < 0) return -1;
    PyObject* limit_error = render_limit_error_type();
    if (!limit_error || PyModule_AddObjectRef(m, "RenderLimitError", limit_error) < 0) return -1;
    return 0;
}

PyModuleDef_Slot velmo_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(velmo_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef velmomodule = {
    PyModuleDef_HEAD_INIT,
    "_velmo",
    "Internal Velmo C extension",
    0,
    VelmoMethods,
    velmo_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace velmo

PyMODINIT_FUNC PyInit__velmo(void) { return PyModuleDef_Init(&velmo::velmomodule); }
