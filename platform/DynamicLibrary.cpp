#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

namespace brimlow::platform {

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const std::string& name, std::string* error) {
  // dlerror() keeps its text per thread, so reading it right after the failed call is safe.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) {
      const char* text = ::dlerror();
      *error = text != nullptr ? text : "cannot open " + name;
    }
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle, name));
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::openFirst(const std::vector<std::string>& names,
                                                          std::string* error) {
  if (error != nullptr) error->clear();
  for (const std::string& name : names) {
    std::unique_ptr<DynamicLibrary> library = open(name, error);
    if (library) {
      if (error != nullptr) error->clear();
      return library;
    }
  }
  return nullptr;
}

DynamicLibrary::~DynamicLibrary() { ::dlclose(handle_); }

void* DynamicLibrary::symbol(const char* name) const {
  // dlsym may legitimately return null for a symbol whose value is null; for the functions we
  // look up that never happens, so null simply means "not there".
  return ::dlsym(handle_, name);
}

}  // namespace brimlow::platform
