// One embedded interpreter for every test in the embedded test binary.
#include <gtest/gtest.h>

#include <Python.h>

namespace {

class PythonEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        PyConfig config;
        PyConfig_InitIsolatedConfig(&config);
        PyStatus status = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        ASSERT_FALSE(PyStatus_Exception(status)) << "the interpreter did not start";
    }
    void TearDown() override { Py_FinalizeEx(); }
};

::testing::Environment* const python_env =
    ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

}  // namespace
