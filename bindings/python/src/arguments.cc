/*
 * Reads a method's single text parameter from either Python calling convention and copies it out
 * as UTF-8. Both text_argument overloads drive a Binder in the same order: the positional count,
 * then each keyword, then finish, which reports a missing value or converts the bound object.
 * Every step sets a TypeError and returns false or nullopt on failure, and the callers stop at the
 * first one. Only conversion failures get a note naming the parameter.
 */
#include "arguments.h"

#include <string>
#include <string_view>

#include "text/concat.h"

namespace corvane::python {
namespace {

void type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

// Adds "while processing '{name}'" to the pending error. An interpreter
// without `add_note` (before 3.11), or a failure to add it, leaves the error
// as it was.
void add_note(const Parameter& parameter) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // PyErr_Fetch may hand back an unnormalized value or a null one; normalizing turns it into the
  // exception instance whose add_note is called.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    std::string note = text::concat("while processing '", parameter.name, "'");
    PyObject* done = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (done == nullptr) {
      PyErr_Clear();
    } else {
      Py_DECREF(done);
    }
  }
  PyErr_Restore(type, value, traceback);
}

std::optional<std::string> convert(const Parameter& parameter, PyObject* value) {
  if (!PyUnicode_Check(value)) {
    if (value == Py_None) {
      type_error("'None' is not an instance of 'str'");
    } else {
      // A non-str value is reported by its type name, so passing 5 sets "'int' object is not an
      // instance of 'str'".
      Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"));
      Py_ssize_t size = 0;
      const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
      // If the type's name cannot be read, the error from that lookup stays set and no note is
      // added.
      if (text == nullptr) return std::nullopt;
      type_error(text::concat("'", std::string_view(text, static_cast<std::size_t>(size)),
                              "' object is not an instance of 'str'"));
    }
    add_note(parameter);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // A str holding lone surrogates cannot be encoded, and the resulting UnicodeEncodeError gets the
  // note.
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) {
    add_note(parameter);
    return std::nullopt;
  }
  // The UTF-8 buffer belongs to the str object, so it is copied before the caller can drop that
  // object.
  return std::string(text, static_cast<std::size_t>(size));
}

// A keyword name that is not a str or cannot be encoded shows as '?', and its error is cleared so
// that only the caller's TypeError remains.
std::string_view keyword_text(PyObject* keyword) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(keyword) ? PyUnicode_AsUTF8AndSize(keyword, &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return {text, static_cast<std::size_t>(size)};
}

// Places the positional values and the keywords, checked in the order the
// interpreter checks a Python function's: surplus positionals, then each
// keyword, then what is missing.
class Binder {
 public:
  explicit Binder(const Parameter& parameter) : parameter_(parameter) {}

  // A count of zero leaves the value to a keyword, and a count of one binds `first`.
  bool positional(Py_ssize_t count, PyObject* first) {
    if (count > 1) {
      type_error(text::concat(parameter_.function, " takes 1 positional arguments but ", std::to_string(count),
                              count == 1 ? " was" : " were", " given"));
      return false;
    }
    if (count == 1) value_ = first;
    return true;
  }

  bool keyword(PyObject* name, PyObject* value) {
    std::string_view text = keyword_text(name);
    if (text != parameter_.name) {
      type_error(text::concat(parameter_.function, " got an unexpected keyword argument '", text, "'"));
      return false;
    }
    // The value is already bound by the positional argument or by an earlier keyword.
    if (value_ != nullptr) {
      type_error(text::concat(parameter_.function, " got multiple values for argument '", parameter_.name, "'"));
      return false;
    }
    value_ = value;
    return true;
  }

  std::optional<std::string> finish() {
    if (value_ == nullptr) {
      type_error(text::concat(parameter_.function, " missing 1 required positional argument: '", parameter_.name,
                              "'"));
      return std::nullopt;
    }
    return convert(parameter_, value_);
  }

 private:
  const Parameter& parameter_;
  // Borrowed from the call's arguments; it stays null until a positional or keyword binds it.
  PyObject* value_ = nullptr;
};

}  // namespace

std::optional<std::string> text_argument(const Parameter& parameter, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  Binder binder(parameter);
  if (!binder.positional(nargs, nargs > 0 ? args[0] : nullptr)) return std::nullopt;
  // A null kwnames means the call passed no keywords.
  Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t i = 0; i < keywords; ++i) {
    // In this convention the keyword values follow the positionals in args, in kwnames order: for
    // f('a', name='b'), nargs is 1 and the value for 'name' is args[1].
    if (!binder.keyword(PyTuple_GetItem(kwnames, i), args[nargs + i])) return std::nullopt;
  }
  return binder.finish();
}

std::optional<std::string> text_argument(const Parameter& parameter, PyObject* args, PyObject* kwargs) {
  Binder binder(parameter);
  Py_ssize_t count = PyTuple_Size(args);
  if (!binder.positional(count, count > 0 ? PyTuple_GetItem(args, 0) : nullptr)) return std::nullopt;
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &name, &value)) {
      if (!binder.keyword(name, value)) return std::nullopt;
    }
  }
  return binder.finish();
}

}  // namespace corvane::python
