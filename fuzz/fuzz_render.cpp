// libFuzzer target: compile and render arbitrary bytes through the module.
//
// The engine's sources are linked straight into this program together with
// an embedded interpreter, and `_velmo` is registered as a built-in module.
// The work per input is done by fuzz/harness.py (run_one), shared with the
// Python-level target and the regression test: a lenient decode of the bytes
// to a source, then compiled and one-shot renders with and without
// autoescape, through a plain and a hostile environment, against a context
// of awkward values. run_one raises for any outcome a render must never
// have; this program then prints the traceback and aborts, which libFuzzer
// records as a crash. Memory errors, leaks and undefined behaviour are
// caught by the sanitizers.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

PyMODINIT_FUNC PyInit__velmo(void);

#ifndef VELMO_FUZZ_DIR
#error "VELMO_FUZZ_DIR must name the directory of harness.py"
#endif
#ifndef VELMO_PYTHON_HOME
#error "VELMO_PYTHON_HOME must name the interpreter's prefix"
#endif

namespace {

PyObject* run_one = nullptr;
PyObject* render_timeout = nullptr;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_render: %s\n", what);
    if (PyErr_Occurred()) PyErr_Print();
    std::abort();
}

// Adds a directory to sys.path when it is set (the environment wins over the
// path compiled in, so the same binary works from another checkout).
void add_path(const char* env_name, const char* fallback) {
    const char* dir = std::getenv(env_name);
    if (!dir || !*dir) dir = fallback;
    if (!dir || !*dir) return;
    PyObject* sys_path = PySys_GetObject("path");  // borrowed
    PyObject* entry = PyUnicode_DecodeFSDefault(dir);
    if (!sys_path || !entry || PyList_Insert(sys_path, 0, entry) < 0) fail("cannot extend sys.path");
    Py_DECREF(entry);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Python's own allocator hides heap errors from AddressSanitizer; with
    // plain malloc a reference dropped once too often is a use after free.
    PyPreConfig pre;
    PyPreConfig_InitPythonConfig(&pre);
    pre.allocator = PYMEM_ALLOCATOR_MALLOC;
    PyStatus status = Py_PreInitialize(&pre);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);

    if (PyImport_AppendInittab("_velmo", PyInit__velmo) < 0) fail("cannot register _velmo");

    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // libFuzzer owns SIGINT; the harness installs the one handler it needs.
    config.install_signal_handlers = 0;
    config.site_import = 0;
    config.user_site_directory = 0;
    status = PyConfig_SetBytesString(&config, &config.home, VELMO_PYTHON_HOME);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);

    add_path("VELMO_SITE_PACKAGES",
#ifdef VELMO_SITE_PACKAGES
             VELMO_SITE_PACKAGES
#else
             nullptr
#endif
    );
    add_path("VELMO_FUZZ_DIR", VELMO_FUZZ_DIR);

    PyObject* harness = PyImport_ImportModule("harness");
    if (!harness) fail("cannot import harness.py");
    run_one = PyObject_GetAttrString(harness, "run_one");
    render_timeout = PyObject_GetAttrString(harness, "TIMEOUTS");
    PyObject* markup = PyObject_GetAttrString(harness, "Markup");
    if (!run_one || !render_timeout || !markup) fail("harness.py lacks its entry points");
    std::fprintf(stderr, "fuzz_render: markupsafe %s\n",
                 markup == Py_None ? "not importable (native escaping)" : "in use");
    Py_DECREF(markup);
    Py_DECREF(harness);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                                static_cast<Py_ssize_t>(size));
    if (!bytes) fail("cannot make the input bytes");
    PyObject* result = PyObject_CallOneArg(run_one, bytes);
    Py_DECREF(bytes);
    if (!result) {
        // The CPU timer may fire just outside a render; that is no finding.
        if (PyErr_ExceptionMatches(render_timeout)) {
            PyErr_Clear();
            return 0;
        }
        fail("finding");
    }
    Py_DECREF(result);
    if (PyErr_Occurred()) fail("an error is pending after run_one returned");
    return 0;
}
