// The extension module `corvane._corvane`, built for CPython's stable ABI.
//
// Multi-phase initialisation without module state: the three types are made
// once per process and shared by every module object, so a Client made under
// one import works with the ChatStream of another. Hence the main interpreter
// alone loads it: another interpreter would share those types and caches, and
// the runtime's threads complete asyncio Futures in the main interpreter.
#include "python.h"

#include "boundary.h"
#include "chat_stream.h"
#include "client_type.h"
#include "native_error.h"
#include "text/concat.h"

namespace corvane::python {
namespace {

constexpr const char* kVersion = "0.6.1";

PyObject* version(PyObject* /*module*/, PyObject* /*unused*/) { return to_str(kVersion); }

PyMethodDef version_def = {"version", version, METH_NOARGS, "version()\n--\n\n"};

// Appends `name` to __all__ (made when missing) before setting the attribute,
// so __all__ never names something that is not there.
int add_public(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  Ref text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) {
    raise_internal_failure(text::concat("could not append `", name, "` to __all__"));
    return -1;
  }
  return PyObject_SetAttrString(module, name, value);
}

int init_module(PyObject* module) {
  return guarded(
      [&]() -> int {
        if (!PyModule_Check(module)) {
          PyErr_BadArgument();
          return -1;
        }
        // The main interpreter's id is 0.
        if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
          PyErr_SetString(PyExc_ImportError,
                          "corvane runs only in the main interpreter, not in a subinterpreter; import and call it "
                          "from the main interpreter");
          return -1;
        }
        // Named as the module definition names it, as CorvaneNativeError's module is.
        Ref name(PyUnicode_FromString("_corvane"));
        if (!name) return -1;
        Ref version_fn(PyCFunction_NewEx(&version_def, module, name.get()));
        if (add_public(module, "version", version_fn.get()) < 0) return -1;
        if (add_public(module, "Client", ClientObject::type()) < 0) return -1;
        if (add_public(module, "ChatStream", ChatStream::type()) < 0) return -1;
        if (add_public(module, "CorvaneNativeError", native_error_type()) < 0) return -1;
        return 0;
      },
      -1);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(init_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_corvane", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace corvane::python

PyMODINIT_FUNC PyInit__corvane() { return PyModuleDef_Init(&corvane::python::module_def); }
