// The extension module `corvane._corvane`, built for CPython's stable ABI.
//
// Multi-phase initialisation with per-module state, so that each interpreter
// (and each re-import) gets its own types and exception objects.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

constexpr const char* kVersion = "0.6.1";

struct ModuleState {
  PyObject* all = nullptr;  // the module's __all__, names appended as they are added
};

ModuleState* state_of(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

PyObject* version(PyObject* /*module*/, PyObject* /*unused*/) { return PyUnicode_FromString(kVersion); }

PyMethodDef version_def = {"version", version, METH_NOARGS, "version()\n--\n\nThe library's version text."};

// Appends `name` to __all__ before the attribute is set, so __all__ never names
// something missing.
int add_public(PyObject* module, const char* name, PyObject* value) {
  PyObject* text = PyUnicode_FromString(name);
  if (text == nullptr) return -1;
  int rc = PyList_Append(state_of(module)->all, text);
  Py_DECREF(text);
  if (rc < 0) return -1;
  return PyModule_AddObjectRef(module, name, value);
}

int exec_module(PyObject* module) {
  ModuleState* st = state_of(module);
  st->all = PyList_New(0);
  if (st->all == nullptr || PyModule_AddObjectRef(module, "__all__", st->all) < 0) return -1;

  PyObject* version_fn = PyCFunction_NewEx(&version_def, module, nullptr);
  if (version_fn == nullptr) return -1;
  int rc = add_public(module, "version", version_fn);
  Py_DECREF(version_fn);
  return rc;
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
  ModuleState* st = state_of(module);
  if (st != nullptr) Py_VISIT(st->all);
  return 0;
}

int clear_module(PyObject* module) {
  ModuleState* st = state_of(module);
  if (st != nullptr) Py_CLEAR(st->all);
  return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_corvane",
    "Native core of corvane: chat completions routed across LLM providers.",
    sizeof(ModuleState),
    nullptr,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace

PyMODINIT_FUNC PyInit__corvane() { return PyModuleDef_Init(&module_def); }
