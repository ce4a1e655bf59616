/*
 * Opens a shared library in the constructor, keeps either its handle or the loader's error text,
 * and looks up symbols through that handle.
 */
#include "util/shared_library.hpp"

#include <dlfcn.h>

namespace kestrune::util {

SharedLibrary::SharedLibrary(const char* soname) {
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    error_ = std::string("cannot load ") + soname + ": " + (why ? why : "unknown error");
  }
}

void* SharedLibrary::symbol(const char* name) const {
  return handle_ ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace kestrune::util
