// The Python modules the engine imports once, on first use.
#pragma once

#include "velmo.h"

namespace velmo {

// markupsafe.escape, imported once (borrowed; null when markupsafe is not
// importable, with no error pending; an interrupt of the import is handed
// off, see swallow_error).
PyObject* markupsafe_escape_func();
// A standard module imported once: "json", "random", "datetime",
// "urllib.parse". Borrowed reference, or null with the import error set.
PyObject* cached_module(const char* name);

}  // namespace velmo
