// The sandbox and the budgets of a render (see limits.h).
#include "render/limits.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include "problems.h"
#include "pyref.h"

namespace velmo {

PyObject* sandbox_builtins_dict = nullptr;  // strong, made once
PyObject* sandbox_builtins_key = nullptr;   // interned, made once

namespace {

PyObject* limit_error_type = nullptr;  // strong, made once

struct SettingKeys {
    PyObject* autoescape = nullptr;
    PyObject* sandboxed = nullptr;
    PyObject* max_output = nullptr;
    PyObject* max_iterations = nullptr;
    PyObject* max_seconds = nullptr;
    PyObject* report_problem = nullptr;
    PyObject* report_undefined = nullptr;
};
SettingKeys keys;

bool keys_ready() {
    if (sandbox_builtins_dict) return true;
    keys.autoescape = PyUnicode_InternFromString("autoescape");
    keys.sandboxed = PyUnicode_InternFromString("sandboxed");
    keys.max_output = PyUnicode_InternFromString("max_output");
    keys.max_iterations = PyUnicode_InternFromString("max_iterations");
    keys.max_seconds = PyUnicode_InternFromString("max_seconds");
    keys.report_problem = PyUnicode_InternFromString("_report_problem");
    keys.report_undefined = PyUnicode_InternFromString("report_undefined");
    sandbox_builtins_key = PyUnicode_InternFromString("__builtins__");
    if (!keys.autoescape || !keys.sandboxed || !keys.max_output || !keys.max_iterations || !keys.max_seconds ||
        !keys.report_problem || !keys.report_undefined || !sandbox_builtins_key)
        return false;
    PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return false;
    PyObject* dict = PyModule_GetDict(builtins.get());  // borrowed
    if (!dict) return false;
    sandbox_builtins_dict = Py_NewRef(dict);
    return true;
}

// The clock of the time budgets, in nanoseconds: a coarse one where the
// system has it. It is read at the start of every render with a time budget,
// where the exact clock costs a good part of a small render, and its ticks
// (a few milliseconds) are fine for budgets of seconds. It counts from the
// same start as the exact clock, which stands in if it ever fails.
int budget_clock(PyTime_t* now) {
#ifdef CLOCK_MONOTONIC_COARSE
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0) {
        *now = static_cast<PyTime_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        return 0;
    }
#endif
    return PyTime_Monotonic(now);
}

const char* limit_name(LimitKind kind) {
    switch (kind) {
        case LIMIT_OUTPUT: return "max_output";
        case LIMIT_ITERATIONS: return "max_iterations";
        case LIMIT_SECONDS: return "max_seconds";
        case LIMIT_INT_BITS: return "int_bits";
    }
    return "unknown";
}

// A budget attribute whose reading raised: under the failure rule it is
// taken as absent, but an interrupt is the caller's.
int unreadable() {
    PyObject* exc = PyErr_GetRaisedException();
    if (PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        Py_DECREF(exc);
        return 0;
    }
    PyErr_SetRaisedException(exc);
    return -1;
}

// A non-negative integer setting; `*present` false for a missing attribute
// or None. -1 with an error set for anything else.
int read_count(PyObject* env, const EnvAttributes& attrs, EnvKey key, const char* name,
               unsigned long long* value, bool* present) {
    *present = false;
    PyObject* obj = nullptr;
    if (env_attribute(env, attrs, key, &obj) < 0) return unreadable();
    PyRef held = PyRef::steal(obj);
    if (!obj || obj == Py_None) return 0;
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "env.%s must be an int or None, not %.100s", name,
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        PyErr_Format(PyExc_ValueError, "env.%s must not be negative", name);
        return -1;
    }
    *value = overflow > 0 ? ULLONG_MAX : static_cast<unsigned long long>(v);
    *present = true;
    return 0;
}

int read_seconds(PyObject* env, const EnvAttributes& attrs, double* value, bool* present) {
    *present = false;
    PyObject* obj = nullptr;
    if (env_attribute(env, attrs, ENV_MAX_SECONDS, &obj) < 0) return unreadable();
    PyRef held = PyRef::steal(obj);
    if (!obj || obj == Py_None) return 0;
    if (PyBool_Check(obj) || !(PyLong_Check(obj) || PyFloat_Check(obj))) {
        PyErr_Format(PyExc_TypeError, "env.max_seconds must be a number or None, not %.100s",
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return -1;
    if (std::isnan(v) || v < 0) {
        PyErr_SetString(PyExc_ValueError, "env.max_seconds must be a number of seconds, not negative");
        return -1;
    }
    *value = v;
    *present = true;
    return 0;
}

// The 1-based line and column (in characters) of `offset` in `source`.
void position_of(const char* source, size_t offset, long* line, long* column) {
    *line = 1;
    *column = 1;
    for (size_t i = 0; i < offset && source[i]; i++) {
        unsigned char c = static_cast<unsigned char>(source[i]);
        if (c == '\n') {
            ++*line;
            *column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++*column;
        }
    }
}

void locate_at(RenderState* st, size_t offset);

PyObject* limit_message(const RenderLimits* rec, LimitKind kind) {
    switch (kind) {
        case LIMIT_OUTPUT:
            return PyUnicode_FromFormat("the output would exceed max_output (%zu characters)",
                                        rec->output_setting);
        case LIMIT_ITERATIONS:
            return PyUnicode_FromFormat("the loops ran more than max_iterations (%lu iterations)",
                                        rec->iterations_setting);
        case LIMIT_SECONDS: {
            PyRef s = PyRef::steal(PyFloat_FromDouble(rec->seconds_setting));
            if (!s) return nullptr;
            return PyUnicode_FromFormat("the render ran longer than max_seconds (%R seconds)",
                                        s.get());
        }
        case LIMIT_INT_BITS:
            return PyUnicode_FromFormat(
                "an integer of more than %zu bits was refused (a sandboxed render makes none)",
                kSandboxMaxIntBits);
    }
    return nullptr;
}

PyObject* limit_value(const RenderLimits* rec, LimitKind kind) {
    switch (kind) {
        case LIMIT_OUTPUT: return PyLong_FromSize_t(rec->output_setting);
        case LIMIT_ITERATIONS: return PyLong_FromUnsignedLong(rec->iterations_setting);
        case LIMIT_SECONDS: return PyFloat_FromDouble(rec->seconds_setting);
        case LIMIT_INT_BITS: return PyLong_FromSize_t(kSandboxMaxIntBits);
    }
    return nullptr;
}

// The error for `kind`, its position still unknown (line and column None).
PyObject* make_limit_error(const RenderLimits* rec, LimitKind kind) {
    PyObject* type = render_limit_error_type();
    if (!type) return nullptr;
    PyRef message = PyRef::steal(limit_message(rec, kind));
    if (!message) return nullptr;
    PyRef exc = PyRef::steal(PyObject_CallOneArg(type, message.get()));
    if (!exc) return nullptr;
    PyRef value = PyRef::steal(limit_value(rec, kind));
    PyRef name = PyRef::steal(PyUnicode_FromString(limit_name(kind)));
    if (!value || !name || PyObject_SetAttrString(exc.get(), "limit", name.get()) < 0 ||
        PyObject_SetAttrString(exc.get(), "value", value.get()) < 0 ||
        PyObject_SetAttrString(exc.get(), "line", Py_None) < 0 ||
        PyObject_SetAttrString(exc.get(), "column", Py_None) < 0 ||
        PyObject_SetAttrString(exc.get(), "message", message.get()) < 0)
        return nullptr;
    return exc.release();
}


// The length of a builtin sequence (no Python code runs), or -1.
Py_ssize_t sequence_length(PyObject* o) {
    if (PyUnicode_Check(o)) return PyUnicode_GET_LENGTH(o);
    if (PyBytes_Check(o)) return PyBytes_GET_SIZE(o);
    if (PyList_Check(o)) return PyList_GET_SIZE(o);
    if (PyTuple_Check(o)) return PyTuple_GET_SIZE(o);
    if (PyByteArray_Check(o)) return PyByteArray_GET_SIZE(o);
    return -1;
}

// The widest field a %-format asks for: its largest width or precision,
// including those taken from a tuple of arguments by "*". Saturates at
// SIZE_MAX.
size_t widest_format_field(PyObject* format, PyObject* args) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(format);
    int kind = PyUnicode_KIND(format);
    const void* data = PyUnicode_DATA(format);
    size_t widest = 0;
    bool star = false;
    for (Py_ssize_t i = 0; i < n; i++) {
        if (PyUnicode_READ(kind, data, i) != '%') continue;
        i++;
        if (i < n && PyUnicode_READ(kind, data, i) == '(') {
            while (i < n && PyUnicode_READ(kind, data, i) != ')') i++;
            i++;
        }
        for (; i < n; i++) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c == '*') {
                star = true;
                continue;
            }
            if (c >= '0' && c <= '9') {
                size_t v = 0;
                while (i < n && (c = PyUnicode_READ(kind, data, i)) >= '0' && c <= '9') {
                    v = v > (SIZE_MAX - 9) / 10 ? SIZE_MAX : v * 10 + (c - '0');
                    i++;
                }
                if (v > widest) widest = v;
                i--;
                continue;
            }
            if (c == '-' || c == '+' || c == ' ' || c == '#' || c == '.' || c == 'h' || c == 'l' ||
                c == 'L')
                continue;
            break;  // the conversion character
        }
    }
    if (star && PyTuple_Check(args)) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(args); k++) {
            PyObject* a = PyTuple_GET_ITEM(args, k);
            if (!PyLong_Check(a)) continue;
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(a, &overflow);
            if (overflow) return SIZE_MAX;
            if (v < 0) v = -v;
            if (static_cast<unsigned long long>(v) > widest) widest = static_cast<size_t>(v);
        }
    }
    return widest;
}

const char* kind_of_refused(PyObject* v) {
    if (PyModule_Check(v)) return "a module";
    if (PyFrame_Check(v)) return "a frame";
    if (PyCode_Check(v)) return "a code object";
    if (PyTraceBack_Check(v)) return "a traceback";
    if (v == sandbox_builtins_dict) return "the builtins";
    return "a globals mapping";
}

}  // namespace

PyObject* render_limit_error_type() {
    if (!limit_error_type) {
        limit_error_type = PyErr_NewExceptionWithDoc(
            "_velmo.RenderLimitError",
            "A render ran out of one of its budgets (env.max_output, env.max_iterations,\n"
            "env.max_seconds) or made an integer too large for a sandboxed render.\n\n"
            "`limit` names the limit ('max_output', 'max_iterations', 'max_seconds',\n"
            "'int_bits'), `value` is its setting, `line` and `column` the template\n"
            "position where it was met (None when unknown). The render returns no output.",
            PyExc_RuntimeError, nullptr);
    }
    return limit_error_type;
}

bool is_render_limit_error(PyObject* exc) {
    return limit_error_type &&
           PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(limit_error_type));
}

namespace {

// Whether a type, its bases included, defines none of the names of
// EnvKey, for the last type asked about. A type's version tag changes
// whenever the type or one of its bases changes, and is never given to
// another type, so the answer holds for as long as the type keeps the tag
// it had.
struct TypeAnswer {
    PyTypeObject* type;
    unsigned int version;
    bool lacks_names;
};
TypeAnswer last_type{nullptr, 0, false};

bool type_lacks_names(PyTypeObject* t) {
    if (t == last_type.type && last_type.version != 0 && t->tp_version_tag == last_type.version)
        return last_type.lacks_names;
    // _PyType_Lookup neither raises nor runs Python code.
    bool lacks = !_PyType_Lookup(t, keys.autoescape) && !_PyType_Lookup(t, keys.sandboxed) &&
                 !_PyType_Lookup(t, keys.max_output) && !_PyType_Lookup(t, keys.max_iterations) &&
                 !_PyType_Lookup(t, keys.max_seconds) && !_PyType_Lookup(t, keys.report_problem) &&
                 !_PyType_Lookup(t, keys.report_undefined);
    if (PyUnstable_Type_AssignVersionTag(t)) last_type = {t, t->tp_version_tag, lacks};
    return lacks;
}

// The EnvKey an exact str names, or -1 (all the names are ASCII). The keys
// of an instance dictionary are mostly the interned names themselves.
inline int env_key_is(PyObject* key, const char* text, PyObject* name, const char* spelled,
                      size_t n, int k) {
    return key == name || std::memcmp(text, spelled, n) == 0 ? k : -1;
}

inline int env_key_of(PyObject* key) {
    // Attribute names are interned, and so are the names: the same object.
    if (key == keys.autoescape) return ENV_AUTOESCAPE;
    if (key == keys.sandboxed) return ENV_SANDBOXED;
    if (key == keys.max_output) return ENV_MAX_OUTPUT;
    if (key == keys.max_iterations) return ENV_MAX_ITERATIONS;
    if (key == keys.max_seconds) return ENV_MAX_SECONDS;
    if (key == keys.report_problem) return ENV_REPORT_PROBLEM;
    if (key == keys.report_undefined) return ENV_REPORT_UNDEFINED;
    // An interned str of a name's text would be the name itself: another
    // one names none. Any other str (a key stored through the dictionary)
    // is compared by its text.
    if (PyUnicode_CHECK_INTERNED(key) || !PyUnicode_IS_ASCII(key)) return -1;
    const char* text = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(key));
    switch (PyUnicode_GET_LENGTH(key)) {
        case 9: return env_key_is(key, text, keys.sandboxed, "sandboxed", 9, ENV_SANDBOXED);
        case 10:
            if (key == keys.autoescape) return ENV_AUTOESCAPE;
            if (key == keys.max_output) return ENV_MAX_OUTPUT;
            if (std::memcmp(text, "autoescape", 10) == 0) return ENV_AUTOESCAPE;
            return std::memcmp(text, "max_output", 10) == 0 ? ENV_MAX_OUTPUT : -1;
        case 11: return env_key_is(key, text, keys.max_seconds, "max_seconds", 11, ENV_MAX_SECONDS);
        case 14:
            return env_key_is(key, text, keys.max_iterations, "max_iterations", 14,
                              ENV_MAX_ITERATIONS);
        case 15:
            return env_key_is(key, text, keys.report_problem, "_report_problem", 15,
                              ENV_REPORT_PROBLEM);
        case 16:
            return env_key_is(key, text, keys.report_undefined, "report_undefined", 16,
                              ENV_REPORT_UNDEFINED);
        default: return -1;
    }
}

PyObject* env_key_name(EnvKey key) {
    switch (key) {
        case ENV_AUTOESCAPE: return keys.autoescape;
        case ENV_SANDBOXED: return keys.sandboxed;
        case ENV_MAX_OUTPUT: return keys.max_output;
        case ENV_MAX_ITERATIONS: return keys.max_iterations;
        case ENV_MAX_SECONDS: return keys.max_seconds;
        case ENV_REPORT_PROBLEM: return keys.report_problem;
        default: return keys.report_undefined;
    }
}

// The largest instance dictionary that is walked rather than asked.
constexpr Py_ssize_t kEnvWalkLimit = 16;

// The next iteration count at which the loop check is due: past the
// iteration budget, or at the next look at the clock.
void schedule_loop_check(RenderLimits* rec) {
    unsigned long next = rec->max_iterations == ULONG_MAX ? ULONG_MAX : rec->max_iterations + 1;
    if (rec->deadline && rec->next_clock_check < next) next = rec->next_clock_check;
    rec->next_check = next;
}

}  // namespace

namespace {

// What the walk found in the dictionaries of the last few environments whose
// dictionary is combined (one of its own, not the attributes kept in the
// object): such a dictionary tells a watcher of every change, attribute
// stores included, and each entry is forgotten at the first change or when
// the dictionary is freed. The values are borrowed from the dictionary,
// which holds them for as long as it does not change.
struct EnvDictEntry {
    PyObject* dict;  // borrowed, watched; null for a free entry
    PyObject* values[ENV_KEY_COUNT];
};
constexpr int kEnvDictEntries = 4;
EnvDictEntry env_dicts[kEnvDictEntries] = {};
int env_dict_next = 0;        // the entry taken next
int env_dict_watcher = -1;    // -2 when there is none

int on_env_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    for (EnvDictEntry& entry : env_dicts)
        if (entry.dict == dict) entry.dict = nullptr;
    if (event != PyDict_EVENT_DEALLOCATED && PyDict_Unwatch(env_dict_watcher, dict) < 0)
        PyErr_Clear();
    return 0;
}

const EnvDictEntry* known_env_dict(PyObject* dict) {
    for (const EnvDictEntry& entry : env_dicts)
        if (entry.dict == dict) return &entry;
    return nullptr;
}

// Remembers what the walk of a combined dictionary found.
void remember_env_dict(PyObject* dict, const EnvAttributes& found) {
    if (env_dict_watcher == -2 || reinterpret_cast<PyDictObject*>(dict)->ma_values) return;
    if (env_dict_watcher == -1) {
        env_dict_watcher = PyDict_AddWatcher(on_env_dict_event);
        if (env_dict_watcher < 0) {
            PyErr_Clear();
            env_dict_watcher = -2;
            return;
        }
    }
    EnvDictEntry& entry = env_dicts[env_dict_next];
    if (entry.dict && PyDict_Unwatch(env_dict_watcher, entry.dict) < 0) PyErr_Clear();
    entry.dict = nullptr;
    if (PyDict_Watch(env_dict_watcher, dict) < 0) {
        PyErr_Clear();
        return;
    }
    entry.dict = dict;
    for (int k = 0; k < ENV_KEY_COUNT; k++) entry.values[k] = found.values[k];
    env_dict_next = (env_dict_next + 1) % kEnvDictEntries;
}

}  // namespace

bool read_env_attributes(PyObject* env, EnvAttributes* out) {
    if (!keys_ready()) return false;
    PyTypeObject* t = Py_TYPE(env);
    if (t->tp_getattro != PyObject_GenericGetAttr || !type_lacks_names(t)) return true;
    PyObject** slot = _PyObject_GetDictPtr(env);
    if (!slot) {
        // No instance dictionary (every name is absent); or one that could
        // not be made (no memory): asked for each then.
        out->plain = !(t->tp_flags & Py_TPFLAGS_MANAGED_DICT) && t->tp_dictoffset == 0;
        return true;
    }
    PyObject* dict = *slot;
    if (!dict) {
        out->plain = true;
        return true;
    }
    if (const EnvDictEntry* known = known_env_dict(dict)) {
        for (int k = 0; k < ENV_KEY_COUNT; k++) out->values[k] = Py_XNewRef(known->values[k]);
        out->plain = true;
        return true;
    }
    if (!PyDict_CheckExact(dict) || PyDict_GET_SIZE(dict) > kEnvWalkLimit) return true;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            // Asked for one by one after all (no Python code ran: nothing
            // taken so far has changed).
            for (PyObject*& v : out->values) Py_CLEAR(v);
            return true;
        }
        // Each name is at most one key of the dictionary.
        int k = env_key_of(key);
        if (k >= 0) out->values[k] = Py_NewRef(value);
    }
    out->plain = true;
    remember_env_dict(dict, *out);
    return true;
}

int env_attribute(PyObject* env, const EnvAttributes& attrs, EnvKey key, PyObject** out) {
    if (attrs.plain) {
        *out = Py_XNewRef(attrs.values[key]);
        return *out ? 1 : 0;
    }
    return PyObject_GetOptionalAttr(env, env_key_name(key), out);
}

namespace {

// The four settings as last read from an environment's dictionary, parsed,
// with the objects they were parsed from (strong references, null for
// absent). Those are kept only when all are of exact immutable kinds (None,
// bool, int, float): a render that finds the very same objects again has the
// very same settings, and skips their conversion.
struct ParsedSettings {
    bool valid = false;
    PyObject* from[4] = {};
    bool sandbox = false;
    bool has_output = false, has_iterations = false, has_seconds = false;
    unsigned long long output = 0, iterations = 0;
    double seconds = 0;
    // What a render not nested in another starts with under these
    // settings: `limited` false for nothing, else `start` (its deadline
    // then nonzero, the render's own set from the clock and `seconds_ns`).
    bool start_ready = false;
    bool limited = false;
    PyTime_t seconds_ns = 0;  // PyTime_MAX: beyond any clock
    RenderLimits start{};
};
ParsedSettings last_parsed;


constexpr EnvKey kSettingKeys[4] = {ENV_SANDBOXED, ENV_MAX_OUTPUT, ENV_MAX_ITERATIONS,
                                    ENV_MAX_SECONDS};

inline bool immutable_setting(PyObject* v) {
    return !v || v == Py_None || Py_IS_TYPE(v, &PyLong_Type) || Py_IS_TYPE(v, &PyBool_Type) ||
           Py_IS_TYPE(v, &PyFloat_Type);
}

inline bool same_as_parsed(const EnvAttributes& attrs) {
    return last_parsed.valid && attrs.values[ENV_SANDBOXED] == last_parsed.from[0] &&
           attrs.values[ENV_MAX_OUTPUT] == last_parsed.from[1] &&
           attrs.values[ENV_MAX_ITERATIONS] == last_parsed.from[2] &&
           attrs.values[ENV_MAX_SECONDS] == last_parsed.from[3];
}

// Whether a render's settings are those remembered in last_parsed.
inline bool begun_from_parsed(const EnvAttributes& attrs) {
    return attrs.plain && same_as_parsed(attrs);
}

void remember_parsed(const EnvAttributes& attrs, const ParsedSettings& parsed) {
    for (EnvKey k : kSettingKeys)
        if (!immutable_setting(attrs.values[k])) return;
    PyObject* old[4];
    for (int i = 0; i < 4; i++) old[i] = last_parsed.from[i];
    last_parsed = parsed;
    for (int i = 0; i < 4; i++) last_parsed.from[i] = Py_XNewRef(attrs.values[kSettingKeys[i]]);
    last_parsed.valid = true;
    for (PyObject* v : old) Py_XDECREF(v);
}

}  // namespace

namespace {

// limits_begin for settings other than those of the last render.
[[gnu::noinline]] int begin_from_settings(RenderLimits* rec, RenderState* st, PyObject* env,
                                          const EnvAttributes& attrs,
                                          const InheritedLimits* outer, const char* source) {
    if (!env && !outer) return 0;
    if (!keys_ready()) return -1;
    // Where the render's own settings are read (none: only what the
    // enclosing render passes on).
    PyObject* settings = env && !env_has_no_settings(attrs) ? env : nullptr;
    if (!settings && !outer) return 0;
    bool own_sandbox = false;
    unsigned long long own_output = 0, own_iterations = 0;
    double own_seconds = 0;
    bool has_output = false, has_iterations = false, has_seconds = false;
    if (settings && attrs.plain && same_as_parsed(attrs)) {
        own_sandbox = last_parsed.sandbox;
        has_output = last_parsed.has_output;
        own_output = last_parsed.output;
        has_iterations = last_parsed.has_iterations;
        own_iterations = last_parsed.iterations;
        has_seconds = last_parsed.has_seconds;
        own_seconds = last_parsed.seconds;
    } else if (settings) {
        PyObject* flag = nullptr;
        int found = env_attribute(settings, attrs, ENV_SANDBOXED, &flag);
        if (found > 0) {
            // A flag whose truth cannot be told counts as on.
            own_sandbox = PyObject_IsTrue(flag) != 0;
            Py_DECREF(flag);
            PyErr_Clear();
        } else if (found < 0) {
            // Present but unreadable: sandboxed, never less safe than asked.
            own_sandbox = true;
            PyErr_Clear();
        }
        if (read_count(settings, attrs, ENV_MAX_OUTPUT, "max_output", &own_output, &has_output) <
                0 ||
            read_count(settings, attrs, ENV_MAX_ITERATIONS, "max_iterations", &own_iterations,
                       &has_iterations) < 0 ||
            read_seconds(settings, attrs, &own_seconds, &has_seconds) < 0)
            return -1;
        if (attrs.plain) {
            ParsedSettings parsed;
            parsed.sandbox = own_sandbox;
            parsed.has_output = has_output;
            parsed.output = own_output;
            parsed.has_iterations = has_iterations;
            parsed.iterations = own_iterations;
            parsed.has_seconds = has_seconds;
            parsed.seconds = own_seconds;
            remember_parsed(attrs, parsed);
        }
    }
    if (!outer && !own_sandbox && !has_output && !has_iterations && !has_seconds) {
        if (settings && begun_from_parsed(attrs)) {
            last_parsed.limited = false;
            last_parsed.start_ready = true;
        }
        return 0;
    }

    std::memset(static_cast<void*>(rec), 0, sizeof *rec);
    rec->state = st;
    rec->source = source;
    rec->sandboxed = own_sandbox || (outer && outer->sandboxed);

    rec->max_output = SIZE_MAX;
    if (has_output) {
        rec->max_output = own_output > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(own_output);
        rec->output_setting = rec->max_output;
    }
    if (outer && outer->output_room != SIZE_MAX && outer->output_room <= rec->max_output) {
        rec->max_output = outer->output_room;
        rec->output_setting = outer->output_setting;
    }

    rec->max_iterations = ULONG_MAX;
    if (has_iterations) {
        rec->max_iterations =
            own_iterations > ULONG_MAX ? ULONG_MAX : static_cast<unsigned long>(own_iterations);
        rec->iterations_setting = rec->max_iterations;
    }
    if (outer && outer->iterations_left != ULONG_MAX &&
        outer->iterations_left <= rec->max_iterations) {
        rec->max_iterations = outer->iterations_left;
        rec->iterations_setting = outer->iterations_setting;
    }

    PyTime_t now = 0;
    bool outer_deadline = outer && outer->deadline;
    if ((has_seconds || outer_deadline) && budget_clock(&now) < 0) return -1;
    if (has_seconds) {
        rec->seconds_setting = own_seconds;
        double ns = own_seconds * 1e9;
        rec->deadline = ns >= 9e18 ? PyTime_MAX : now + static_cast<PyTime_t>(ns);
    }
    if (outer_deadline && (!rec->deadline || outer->deadline <= rec->deadline)) {
        rec->deadline = outer->deadline;
        rec->seconds_setting = outer->seconds_setting;
    }
    rec->next_clock_check = kDeadlineCheckInterval;
    schedule_loop_check(rec);
    if (!outer && settings && begun_from_parsed(attrs)) {
        last_parsed.start = *rec;
        last_parsed.start.state = nullptr;
        last_parsed.start.source = nullptr;
        last_parsed.seconds_ns = !has_seconds                   ? 0
                                 : rec->deadline == PyTime_MAX ? PyTime_MAX
                                                               : rec->deadline - now;
        last_parsed.limited = true;
        last_parsed.start_ready = true;
    }
    if (rec->deadline && now > rec->deadline) {
        // A render nested in one whose time is up does not start.
        PyObject* exc = make_limit_error(rec, LIMIT_SECONDS);
        if (exc) PyErr_SetRaisedException(exc);
        return -1;
    }
    return 1;
}

}  // namespace

int limits_begin(RenderLimits* rec, RenderState* st, PyObject* env, const EnvAttributes& attrs,
                 const InheritedLimits* outer, const char* source) {
    if (outer || !last_parsed.start_ready || !begun_from_parsed(attrs))
        return begin_from_settings(rec, st, env, attrs, outer, source);
    // The settings of the last render: no conversion, no checks.
    if (!last_parsed.limited) return 0;
    *rec = last_parsed.start;
    rec->state = st;
    rec->source = source;
    if (last_parsed.has_seconds) {
        PyTime_t now = 0;
        if (budget_clock(&now) < 0) return -1;
        rec->deadline =
            last_parsed.seconds_ns == PyTime_MAX ? PyTime_MAX : now + last_parsed.seconds_ns;
    }
    return 1;
}

void limits_pass_on(const RenderLimits* rec, StringBuilder* sb, InheritedLimits* out) {
    out->sandboxed = rec->sandboxed;
    // The included render's output goes into `sb`: it may take what `sb`
    // has left of the budget.
    out->output_room = rec->max_output == SIZE_MAX ? SIZE_MAX : limits_room(sb);
    out->output_setting = rec->output_setting;
    out->iterations_left = rec->max_iterations == ULONG_MAX ? ULONG_MAX
                           : rec->iterations >= rec->max_iterations
                               ? 0
                               : rec->max_iterations - rec->iterations;
    out->iterations_setting = rec->iterations_setting;
    out->deadline = rec->deadline;
    out->seconds_setting = rec->seconds_setting;
}

void limits_hand_back(const RenderLimits* rec, InheritedLimits* link) {
    if (link->iterations_left == ULONG_MAX) return;
    link->iterations_left =
        rec->iterations >= link->iterations_left ? 0 : link->iterations_left - rec->iterations;
}

void limits_take_back(RenderLimits* rec, const InheritedLimits* link, unsigned long given) {
    if (given == ULONG_MAX || link->iterations_left >= given) return;
    unsigned long ran = given - link->iterations_left;
    rec->iterations = rec->iterations > ULONG_MAX - ran ? ULONG_MAX : rec->iterations + ran;
}

void limits_exceeded_output(OutputLimit* limit) {
    limits_trip(static_cast<RenderState*>(limit->owner), LIMIT_OUTPUT);
}

size_t limits_room(StringBuilder* sb) {
    if (!sb->limit) return SIZE_MAX;
    size_t have = sb->ascii && !sb->str ? sb->length : sb_char_count(sb);
    return have >= sb->limit->max_chars ? 0 : sb->limit->max_chars - have;
}

void limits_trip(RenderState* st, LimitKind kind, const Expression* at) {
    RenderLimits* rec = st->limits;
    if (!rec) return;
    PyObject* pending = PyErr_GetRaisedException();  // the caller's, kept as it was
    PyObject* exc = make_limit_error(rec, kind);
    if (!exc) exc = PyErr_GetRaisedException();  // MemoryError, say: it stops the render too
    if (exc) keep_abort(st, exc);
    PyErr_SetRaisedException(pending);
    if (at) locate_at(st, at->offset);
}

namespace {

// Puts the position at `offset` of the render's source into its
// RenderLimitError, if it has none yet.
void locate_at(RenderState* st, size_t offset) {
    PyObject* exc = st->abort_exc;
    PyObject* type = limit_error_type;
    RenderLimits* rec = st->limits;
    if (!exc || !type || !rec || !rec->source ||
        !PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(type)))
        return;
    long line = 0, column = 0;
    position_of(rec->source, offset, &line, &column);
    PyObject* pending = PyErr_GetRaisedException();
    PyRef current = PyRef::steal(PyObject_GetAttrString(exc, "line"));
    if (current && current.get() == Py_None) {
        PyRef message = PyRef::steal(PyObject_GetAttrString(exc, "message"));
        PyRef l = PyRef::steal(PyLong_FromLong(line));
        PyRef c = PyRef::steal(PyLong_FromLong(column));
        PyRef text = PyRef::steal(
            message ? PyUnicode_FromFormat("%U (line %ld, column %ld)", message.get(), line, column)
                    : nullptr);
        PyRef args = PyRef::steal(text ? PyTuple_Pack(1, text.get()) : nullptr);
        if (l && c && args) {
            PyObject_SetAttrString(exc, "line", l.get());
            PyObject_SetAttrString(exc, "column", c.get());
            PyObject_SetAttrString(exc, "args", args.get());
        }
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

}  // namespace

void limits_locate(RenderState* st, const ASTNode* node) {
    RenderLimits* rec = st->limits;
    if (!rec || !rec->source || !node || !node->start || node->start < rec->source) return;
    locate_at(st, static_cast<size_t>(node->start - rec->source));
}

bool limits_loop_check(RenderState* st) {
    RenderLimits* rec = st->limits;
    if (rec->iterations > rec->max_iterations) {
        limits_trip(st, LIMIT_ITERATIONS);
        return false;
    }
    if (rec->deadline && rec->iterations >= rec->next_clock_check) {
        rec->next_clock_check = rec->iterations + kDeadlineCheckInterval;
        PyTime_t now = 0;
        if (budget_clock(&now) < 0) {
            PyErr_Clear();
        } else if (now > rec->deadline) {
            limits_trip(st, LIMIT_SECONDS);
            return false;
        }
    }
    schedule_loop_check(rec);
    return true;
}

PyObject* sandbox_clean_dicts[kCleanSets][2] = {};

namespace {

// Dictionaries that the sandbox looked at and found not to be namespaces,
// and that have not changed since: a dictionary watcher forgets each at its
// first change (any insertion, deletion, clearing) and when it is freed. A
// template that reads many entries of a few dictionaries (`{{ d.a }}{{ e.b
// }}{{ d.c }}`) has each looked at once, across renders too. Only a
// dictionary met again soon after it was last looked at is watched, so loops
// over many dictionaries pay nothing for it; and one that changes while it
// is watched (a loop's own `loop` entry, say) is let go and not watched
// again until another one is, so that its changes do not pay for the
// watching. It is watched before it is looked at, so a change made while
// the look runs Python code (a key's __eq__) is not missed. Only combined
// dictionaries are watched: one that keeps an object's attributes in the
// object (an instance's __dict__) is not told of every attribute store.
// Both tables are indexed by the dictionary's address: a dictionary has one
// set of two places in the clean table (limits.h), where it takes the newer
// place and the older one's dictionary is let go, and one place in `recent`.
int clean_watcher = -1;                       // the watcher's id; -2 when there is none
PyObject* candidate = nullptr;                // borrowed, watched: being looked at
const PyObject* recent[kCleanSets] = {};      // compared only, never read
const PyObject* changing_dict = nullptr;      // compared only, never read

void unwatch(PyObject* dict) {
    if (PyDict_Unwatch(clean_watcher, dict) < 0) PyErr_Clear();
}

// Takes `dict` out of the clean table; false when it was not there.
bool forget_clean(PyObject* dict) {
    PyObject** set = sandbox_clean_dicts[clean_set_of(dict)];
    if (set[0] == dict) {
        set[0] = set[1];
        set[1] = nullptr;
        return true;
    }
    if (set[1] == dict) {
        set[1] = nullptr;
        return true;
    }
    return false;
}

// Puts a watched dictionary into the clean table.
void keep_clean(PyObject* dict) {
    PyObject** set = sandbox_clean_dicts[clean_set_of(dict)];
    if (set[1]) unwatch(set[1]);
    set[1] = set[0];
    set[0] = dict;
}

int on_watched_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    bool ours = dict == candidate;
    if (ours) candidate = nullptr;
    if (forget_clean(dict)) ours = true;
    if (!ours || event == PyDict_EVENT_DEALLOCATED) return 0;
    // The watchers to notify were read before the first was called: this
    // one may stop watching here.
    unwatch(dict);
    changing_dict = dict;
    return 0;
}

// Starts watching `dict`; false when it cannot be.
bool watch(PyObject* dict) {
    if (clean_watcher == -2) return false;
    if (clean_watcher == -1) {
        clean_watcher = PyDict_AddWatcher(on_watched_dict_event);
        if (clean_watcher < 0) {
            PyErr_Clear();
            clean_watcher = -2;
            return false;
        }
    }
    if (PyDict_Watch(clean_watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    changing_dict = nullptr;
    return true;
}


// The builtins' namespace, or a module's: a function's globals carry their
// builtins under "__builtins__".
// Asked only about a dictionary that is not in the clean table (which
// sandbox_forbidden looks at first; only exact dictionaries are ever put in).
bool is_namespace(PyObject* dict) {
    size_t at = clean_set_of(dict);
    if (dict == sandbox_builtins_dict) return true;
    bool watching = false;
    if (recent[at] == dict && dict != changing_dict && PyDict_CheckExact(dict) &&
        !reinterpret_cast<PyDictObject*>(dict)->ma_values && watch(dict)) {
        candidate = dict;
        watching = true;
    } else {
        recent[at] = dict;
    }
    int has = PyDict_Contains(dict, sandbox_builtins_key);
    bool unchanged = watching && candidate == dict;
    candidate = nullptr;
    if (has != 0) {
        if (has < 0) PyErr_Clear();
        if (unchanged) unwatch(dict);
        return true;
    }
    if (unchanged) keep_clean(dict);
    return false;
}

}  // namespace

bool sandbox_forbidden_slow(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    // The kinds refused are told by their type, save a mapping: frames,
    // code objects and tracebacks are of final types, and a generator,
    // coroutine or async generator is given (its frame is refused).
    if (t == &PyDict_Type) return is_namespace(v);
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
        t == &PyList_Type || t == &PyTuple_Type || v == Py_None)
        return false;
    if (t == &PyFrame_Type || t == &PyCode_Type || t == &PyTraceBack_Type) return true;
    if (PyModule_Check(v)) return true;  // subclasses of module too
    if (PyDict_Check(v)) return is_namespace(v);
    return false;
}

PyObject* limits_check_result(RenderState* st, const Expression* e, PyObject* result) {
    RenderLimits* rec = st->limits;
    if (!result || !rec->sandboxed) return result;
    if (sandbox_forbidden(result)) {
        PyObject* pending = PyErr_GetRaisedException();
        PyRef message = PyRef::steal(PyUnicode_FromFormat(
            "%s was refused: a sandboxed template is never given one", kind_of_refused(result)));
        Py_DECREF(result);
        if (message) report_render_problem(st, e, "unsafe-attribute", message.release());
        PyErr_Clear();
        PyErr_SetRaisedException(pending);
        return Py_NewRef(Py_None);
    }
    if (PyLong_Check(result) &&
        !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(result))) {
        size_t bits = _PyLong_NumBits(result);
        if (bits == static_cast<size_t>(-1) && PyErr_Occurred()) PyErr_Clear();
        if (bits > kSandboxMaxIntBits) {
            Py_DECREF(result);
            limits_trip(st, LIMIT_INT_BITS, e);
            return Py_NewRef(Py_None);
        }
    }
    return result;
}

bool sandbox_refuses_attribute(RenderState* st, const Expression* e, const char* name) {
    if (!name || name[0] != '_') return false;
    PyObject* message = PyUnicode_FromFormat(
        "attribute '%s' was refused: a sandboxed template reads no attribute whose name "
        "starts with '_'",
        name);
    if (message)
        report_render_problem(st, e, "unsafe-attribute", message);
    else
        PyErr_Clear();
    return true;
}

bool limits_admit_operator_slow(RenderState* st, const Expression* e, int op, PyObject* left,
                                PyObject* right) {
    size_t max = st->limits->max_output;  // a budget (limits_admit_operator looked)
    bool too_long = false;
    if (op == OP_MUL) {
        PyObject* seq = left;
        PyObject* count = right;
        Py_ssize_t len = sequence_length(seq);
        if (len < 0) {
            seq = right;
            count = left;
            len = sequence_length(seq);
        }
        if (len > 0 && PyLong_Check(count)) {
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(count, &overflow);
            if (n == -1 && PyErr_Occurred()) PyErr_Clear();
            too_long = overflow > 0 ||
                       (n > 0 && static_cast<unsigned long long>(len) >
                                     static_cast<unsigned long long>(max) /
                                         static_cast<unsigned long long>(n));
        }
    } else if (op == OP_ADD) {
        Py_ssize_t a = sequence_length(left);
        Py_ssize_t b = sequence_length(right);
        too_long = a >= 0 && b >= 0 && static_cast<size_t>(a) + static_cast<size_t>(b) > max;
    } else if (op == OP_MOD && PyUnicode_Check(left)) {
        too_long = widest_format_field(left, right) > max;
    }
    if (too_long) limits_trip(st, LIMIT_OUTPUT, e);
    return !too_long;
}

bool limits_admit_concat(RenderState* st, const Expression* e, PyObject* left, PyObject* right) {
    size_t max = st->limits->max_output;
    if (max == SIZE_MAX) return true;
    size_t total = static_cast<size_t>(PyUnicode_GET_LENGTH(left)) +
                   static_cast<size_t>(PyUnicode_GET_LENGTH(right));
    if (total <= max) return true;
    limits_trip(st, LIMIT_OUTPUT, e);
    return false;
}

void report_render_problem(RenderState* st, const Expression* e, const char* code,
                           PyObject* message) {
    // Through the render's reporter, at the expression, when the
    // environment asks for problems.
    if (ProblemSink* sink = st->problems)
        report_problem(sink, e ? e->offset : 0, code, message, nullptr);
    else
        Py_XDECREF(message);
}

}  // namespace velmo
