#include <dlfcn.h>

#include <string>

#include "boundary.h"
#include "chat_stream.h"
#include "client_type.h"
#include "core_entry.h"
#include "native_error.h"

namespace corvane::python {
namespace {

const CoreEntry* g_core = nullptr;  // set once, under the interpreter lock

// The core's path: beside the file this code was loaded from.
std::string core_path() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&core_path), &info) == 0 || info.dli_fname == nullptr) return kCoreFile;
  std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  path.erase(slash == std::string::npos ? 0 : slash + 1);
  return path + kCoreFile;
}

}  // namespace

const CoreEntry* core() {
  if (g_core != nullptr) return g_core;
  FrontObjects front{ClientObject::type(), ChatStream::type(), native_error_type(), internal_failure_type(),
                     task_failure_type()};
  if (!front.client_type || !front.chat_stream_type || !front.native_error_type || !front.internal_failure_type ||
      !front.task_failure_type) {
    return nullptr;
  }
  const std::string path = core_path();
  // Never closed: its types' objects and runtime threads live until the process ends.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* entry = handle != nullptr ? dlsym(handle, kCoreEntrySymbol) : nullptr;
  if (entry == nullptr) {
    const char* why = dlerror();
    PyErr_Format(PyExc_ImportError, "corvane could not load its core %s: %s; reinstall the package", path.c_str(),
                 why != nullptr ? why : "no entry point");
    return nullptr;
  }
  g_core = reinterpret_cast<CoreEntryFunction>(entry)(&front);
  return g_core;
}

const CoreEntry& loaded_core() noexcept { return *g_core; }

}  // namespace corvane::python
