#pragma once
// A shared library opened at run time through the system's library search (dlopen), for optional
// dependencies the program must keep working without. The library stays loaded while its object
// lives and is closed by the destructor; an owner that hands out function addresses for the life
// of the process simply never destroys the object. Opening and symbol look-up are safe to call
// from any thread.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brimlow::platform {

class DynamicLibrary {
 public:
  // Opens `name` (a file name searched the usual way, or a path) with every symbol resolved at
  // once; nullptr when the loader refuses it, with the loader's text in `error` when given.
  static std::unique_ptr<DynamicLibrary> open(const std::string& name,
                                              std::string* error = nullptr);
  // Tries the names in order and returns the first library that opens; nullptr when none does,
  // with the loader's text of the last failure in `error` ("" for an empty list).
  static std::unique_ptr<DynamicLibrary> openFirst(const std::vector<std::string>& names,
                                                   std::string* error = nullptr);

  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The address of an exported symbol, or nullptr when the library has none by that name.
  void* symbol(const char* name) const;
  // The name the library was opened under.
  const std::string& name() const { return name_; }

 private:
  DynamicLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}

  void* handle_;
  std::string name_;
};

}  // namespace brimlow::platform
