// The table of objects the engine makes once (see engine_objects.h).
#include "engine_objects.h"

namespace velmo {

constinit EngineObjects engine_objects{};

namespace {

constexpr const char* kNameTexts[kNameCount] = {
#define VELMO_NAME_TEXT(id, text) text,
    VELMO_NAME_ROWS(VELMO_NAME_TEXT)
#undef VELMO_NAME_TEXT
};

PyObject* make_constant(ConstantId id) {
    switch (id) {
#define VELMO_CONSTANT_MAKE(row, make) \
    case CONST_##row: return make;
        VELMO_CONSTANT_ROWS(VELMO_CONSTANT_MAKE)
#undef VELMO_CONSTANT_MAKE
        case kConstantCount: break;
    }
    return nullptr;  // not reached: every row is listed above
}

}  // namespace

bool make_engine_objects() {
    if (engine_objects.made) return true;
    for (int i = 0; i < kNameCount; i++) {
        PyObject*& slot = engine_objects.names[i];
        if (!slot) slot = PyUnicode_InternFromString(kNameTexts[i]);
        if (!slot) return false;
    }
    for (int i = 0; i < kConstantCount; i++) {
        PyObject*& slot = engine_objects.constants[i];
        if (!slot) slot = make_constant(static_cast<ConstantId>(i));
        if (!slot) return false;
    }
    engine_objects.made = true;
    return true;
}

}  // namespace velmo
