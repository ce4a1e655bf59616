#pragma once
// Libraries opened on first use instead of at load time. The HTTP client and the
// installer are the only users of libcurl and libarchive, and those two pull in
// a few dozen more libraries (TLS stacks, Kerberos, LDAP, ICU, XML); a process
// that never fetches or unpacks anything should not map them.
#include <string>

namespace kestrune::util {

class SharedLibrary {
 public:
  // Opens `soname` with local symbol scope; the handle stays open for the life
  // of the process. A failure is kept and reported by `error()`.
  explicit SharedLibrary(const char* soname);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  // What went wrong, naming the library ("" once loaded).
  const std::string& error() const { return error_; }

  // The address of `name`, or nullptr when the library did not load or lacks it.
  void* symbol(const char* name) const;

  template <class Fn>
  Fn* function(const char* name) const {
    return reinterpret_cast<Fn*>(symbol(name));
  }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace kestrune::util
