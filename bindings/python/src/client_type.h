// The Python class Client: a handle over one native client.
#pragma once

#include "python.h"

#include <memory>

namespace corvane {
class Client;
}  // namespace corvane

namespace corvane::python {

struct ClientObject {
  PyObject_HEAD;
  std::shared_ptr<const Client> inner;

  // The type, created once per process; null with an error set on failure.
  static PyObject* type();
};

}  // namespace corvane::python
