// libcurl, opened the first time one of its functions is called. The functions
// below stand in for libcurl's own (the add-on does not link it): each forwards
// to the real one, found when the library is first needed. Where libcurl cannot
// be loaded, the functions that make handles return none and the error texts
// say why, so every request fails with that cause instead of the process.
#include <curl/curl.h>

#include <cstdarg>
#include <string>
#include <type_traits>

#include "util/shared_library.hpp"

#ifndef KESTRUNE_LIBCURL_SONAME
#define KESTRUNE_LIBCURL_SONAME "libcurl.so.4"
#endif

namespace {

// The real functions, looked up once. Members are initialized in the order they are declared: the
// library first, then the pointers taken from it, then usable, which reads them all, so that order
// must stay. A further libcurl function needs three things: a line in the list, a term in usable
// and a forwarding function below.
struct Curl {
  kestrune::util::SharedLibrary library{KESTRUNE_LIBCURL_SONAME};
// Declares a pointer member named like the function, typed from the declaration in curl.h, so a
// changed signature follows the header. The leading :: picks libcurl's global declaration instead
// of the member being declared, and #name supplies the symbol text to look up.
#define KESTRUNE_CURL_FN(name) decltype(&(::name)) name = library.function<std::remove_pointer_t<decltype(&(::name))>>(#name)
  KESTRUNE_CURL_FN(curl_global_init);
  KESTRUNE_CURL_FN(curl_free);
  KESTRUNE_CURL_FN(curl_slist_append);
  KESTRUNE_CURL_FN(curl_slist_free_all);
  KESTRUNE_CURL_FN(curl_easy_init);
  KESTRUNE_CURL_FN(curl_easy_setopt);
  KESTRUNE_CURL_FN(curl_easy_getinfo);
  KESTRUNE_CURL_FN(curl_easy_cleanup);
  KESTRUNE_CURL_FN(curl_easy_strerror);
  KESTRUNE_CURL_FN(curl_multi_init);
  KESTRUNE_CURL_FN(curl_multi_setopt);
  KESTRUNE_CURL_FN(curl_multi_add_handle);
  KESTRUNE_CURL_FN(curl_multi_remove_handle);
  KESTRUNE_CURL_FN(curl_multi_info_read);
  KESTRUNE_CURL_FN(curl_multi_socket_action);
  KESTRUNE_CURL_FN(curl_multi_cleanup);
  KESTRUNE_CURL_FN(curl_share_init);
  KESTRUNE_CURL_FN(curl_share_setopt);
  KESTRUNE_CURL_FN(curl_share_cleanup);
  KESTRUNE_CURL_FN(curl_url);
  KESTRUNE_CURL_FN(curl_url_dup);
  KESTRUNE_CURL_FN(curl_url_set);
  KESTRUNE_CURL_FN(curl_url_get);
  KESTRUNE_CURL_FN(curl_url_cleanup);
  KESTRUNE_CURL_FN(curl_url_strerror);
#undef KESTRUNE_CURL_FN
  // Usable only with every function found: a partial libcurl is not used at all.
  bool usable = library.loaded() && curl_global_init && curl_free && curl_slist_append &&
                curl_slist_free_all && curl_easy_init && curl_easy_setopt && curl_easy_getinfo &&
                curl_easy_cleanup && curl_easy_strerror && curl_multi_init && curl_multi_setopt &&
                curl_multi_add_handle && curl_multi_remove_handle && curl_multi_info_read &&
                curl_multi_socket_action && curl_multi_cleanup && curl_share_init && curl_share_setopt &&
                curl_share_cleanup && curl_url && curl_url_dup && curl_url_set && curl_url_get &&
                curl_url_cleanup && curl_url_strerror;
  // Only meaningful while usable is false: with everything found it still holds the "lacks a
  // function" text. The soname is joined to the message at compile time, so an override of the
  // macro must be a string literal.
  std::string why = library.loaded() ? std::string(KESTRUNE_LIBCURL_SONAME " lacks a function the HTTP client needs")
                                     : library.error();
};

// The first call loads the library, and C++ makes other threads wait until that is done. The
// outcome is kept for the life of the process, so a failed load is not tried again.
const Curl& curl() {
  static const Curl loaded;
  return loaded;
}

// The one argument every setopt call passes, read with the type its option
// number says (libcurl numbers its options by the type of their argument).
template <class Fn, class Handle, class Option>
auto forward_typed_option(Fn fn, Handle* handle, Option option, std::va_list args) {
  // The type groups start at 0, 10000, 20000, 30000 and 40000, so the tests must run upwards.
  // CURLOPT_URL is 10002: not below 10000 but below 20000, so its argument is read as a pointer.
  // Reading a variadic argument with the wrong type is undefined behavior, which is why the type
  // is settled before va_arg.
  long number = static_cast<long>(option);
  if (number < CURLOPTTYPE_OBJECTPOINT) return fn(handle, option, va_arg(args, long));
  if (number < CURLOPTTYPE_FUNCTIONPOINT) return fn(handle, option, va_arg(args, void*));
  if (number < CURLOPTTYPE_OFF_T) return fn(handle, option, va_arg(args, void (*)()));
  if (number < CURLOPTTYPE_BLOB) return fn(handle, option, va_arg(args, curl_off_t));
  return fn(handle, option, va_arg(args, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  // The call through curl() reaches the pointer member, not this function again, so nothing
  // recurses. The same holds for every forwarder below.
  return curl().usable ? curl().curl_global_init(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* p) {
  if (curl().usable) curl().curl_free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  // Null is also libcurl's own sign of failure here, and the caller still owns the list it passed
  // in.
  return curl().usable ? curl().curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (curl().usable) curl().curl_slist_free_all(list);
}

CURL* curl_easy_init(void) { return curl().usable ? curl().curl_easy_init() : nullptr; }

// The parentheses around the name keep curl.h's function-like macro of the same name from
// expanding in this definition. There is no check of usable: the call needs a handle from
// curl_easy_init, which gives none when libcurl could not be loaded.
CURLcode(curl_easy_setopt)(CURL* easy, CURLoption option, ...) {
  std::va_list args;
  va_start(args, option);
  CURLcode code = forward_typed_option(curl().curl_easy_setopt, easy, option, args);
  // After the helper has read from args its value is indeterminate here, so it may only be ended,
  // not read again.
  va_end(args);
  return code;
}

CURLcode(curl_easy_getinfo)(CURL* easy, CURLINFO info, ...) {
  std::va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);  // every query writes through one pointer
  va_end(args);
  return curl().curl_easy_getinfo(easy, info, out);
}

// Handles only exist once libcurl is usable; the clean-ups also take none.
void curl_easy_cleanup(CURL* easy) {
  if (easy) curl().curl_easy_cleanup(easy);
}

const char* curl_easy_strerror(CURLcode code) {
  // Without libcurl the code is ignored and every one of them gives the load failure. That text
  // belongs to the static object, so the caller must not free it.
  return curl().usable ? curl().curl_easy_strerror(code) : curl().why.c_str();
}

CURLM* curl_multi_init(void) { return curl().usable ? curl().curl_multi_init() : nullptr; }

CURLMcode(curl_multi_setopt)(CURLM* multi, CURLMoption option, ...) {
  std::va_list args;
  va_start(args, option);
  // Multi options are numbered by argument type in the same way as easy options, so the same
  // helper serves both.
  CURLMcode code = forward_typed_option(curl().curl_multi_setopt, multi, option, args);
  va_end(args);
  return code;
}

// Like the other multi calls without a check, this relies on a handle that curl_multi_init really
// returned.
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return curl().curl_multi_add_handle(multi, easy);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  return curl().curl_multi_remove_handle(multi, easy);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return curl().curl_multi_info_read(multi, left);
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int mask, int* running) {
  return curl().curl_multi_socket_action(multi, socket, mask, running);
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  // None is answered here without calling into libcurl, so a clean-up after a failed
  // curl_multi_init is harmless.
  return multi ? curl().curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLSH* curl_share_init(void) { return curl().usable ? curl().curl_share_init() : nullptr; }

CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
  std::va_list args;
  va_start(args, option);
  CURLSHcode code;
  // Share options are numbered 1, 2, 3 and so on, without the type offsets, so
  // forward_typed_option would read every argument as a long. Each type is chosen by name instead,
  // and an option not listed is passed on as a pointer.
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      // The argument is a curl_lock_data enumerator, which is read as int.
      code = curl().curl_share_setopt(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      code = curl().curl_share_setopt(share, option, va_arg(args, void (*)()));
      break;
    default:
      code = curl().curl_share_setopt(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return code;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  return share ? curl().curl_share_cleanup(share) : CURLSHE_INVALID;
}

CURLU* curl_url(void) { return curl().usable ? curl().curl_url() : nullptr; }

// This and the set and get calls below need a handle from curl_url; none exists when libcurl is
// not usable, so they forward unchecked.
CURLU* curl_url_dup(CURLU* url) { return curl().curl_url_dup(url); }

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  return curl().curl_url_set(url, part, text, flags);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
  return curl().curl_url_get(url, part, text, flags);
}

void curl_url_cleanup(CURLU* url) {
  if (url) curl().curl_url_cleanup(url);
}

const char* curl_url_strerror(CURLUcode code) {
  return curl().usable ? curl().curl_url_strerror(code) : curl().why.c_str();
}

}  // extern "C"
