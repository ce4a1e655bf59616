// libarchive, opened the first time the installer unpacks an archive. The
// functions below stand in for libarchive's own (the add-on does not link it)
// and forward to the real ones. Where libarchive cannot be loaded,
// `archive_read_new` makes no reader and `archive_library_error` says why.
#include "install/archive_library.hpp"

#include <archive.h>
#include <archive_entry.h>

#include "util/shared_library.hpp"

#ifndef KESTRUNE_LIBARCHIVE_SONAME
// A build may define another name beforehand. It must stay a string literal, because the error
// text below is joined to it by the preprocessor's literal concatenation.
#define KESTRUNE_LIBARCHIVE_SONAME "libarchive.so.13"
#endif

namespace {

// Members are initialised in the order they are declared, and this order matters: the library
// opens first, the pointers are looked up in it, `usable` tests them and `why` words the outcome.
// Keeping the library as a member also keeps it alongside the pointers into it.
struct Archive {
  kestrune::util::SharedLibrary library{KESTRUNE_LIBARCHIVE_SONAME};
// Declares a pointer with the same name as the libarchive function. Its type is taken from the
// header's declaration and its symbol name from the same word, so the two cannot drift apart. A
// function added here must also be added to the `usable` test and given a forwarder below.
#define KESTRUNE_ARCHIVE_FN(name) decltype(&::name) name = library.function<std::remove_pointer_t<decltype(&::name)>>(#name)
  KESTRUNE_ARCHIVE_FN(archive_entry_filetype);
  KESTRUNE_ARCHIVE_FN(archive_entry_hardlink);
  KESTRUNE_ARCHIVE_FN(archive_entry_is_encrypted);
  KESTRUNE_ARCHIVE_FN(archive_entry_mode);
  KESTRUNE_ARCHIVE_FN(archive_entry_mtime);
  KESTRUNE_ARCHIVE_FN(archive_entry_mtime_is_set);
  KESTRUNE_ARCHIVE_FN(archive_entry_mtime_nsec);
  KESTRUNE_ARCHIVE_FN(archive_entry_pathname);
  KESTRUNE_ARCHIVE_FN(archive_entry_perm);
  KESTRUNE_ARCHIVE_FN(archive_entry_symlink);
  KESTRUNE_ARCHIVE_FN(archive_error_string);
  KESTRUNE_ARCHIVE_FN(archive_read_data);
  KESTRUNE_ARCHIVE_FN(archive_read_data_block);
  KESTRUNE_ARCHIVE_FN(archive_read_free);
  KESTRUNE_ARCHIVE_FN(archive_read_new);
  KESTRUNE_ARCHIVE_FN(archive_read_next_header);
  KESTRUNE_ARCHIVE_FN(archive_read_open_fd);
  KESTRUNE_ARCHIVE_FN(archive_read_support_filter_bzip2);
  KESTRUNE_ARCHIVE_FN(archive_read_support_filter_xz);
  KESTRUNE_ARCHIVE_FN(archive_read_support_format_gnutar);
  KESTRUNE_ARCHIVE_FN(archive_read_support_format_tar);
  KESTRUNE_ARCHIVE_FN(archive_read_support_format_zip_seekable);
#undef KESTRUNE_ARCHIVE_FN
  // Usable only with every function found: a partial libarchive is not used at all.
  bool usable = library.loaded() &&
                archive_entry_filetype != nullptr &&
                archive_entry_hardlink != nullptr &&
                archive_entry_is_encrypted != nullptr &&
                archive_entry_mode != nullptr &&
                archive_entry_mtime != nullptr &&
                archive_entry_mtime_is_set != nullptr &&
                archive_entry_mtime_nsec != nullptr &&
                archive_entry_pathname != nullptr &&
                archive_entry_perm != nullptr &&
                archive_entry_symlink != nullptr &&
                archive_error_string != nullptr &&
                archive_read_data != nullptr &&
                archive_read_data_block != nullptr &&
                archive_read_free != nullptr &&
                archive_read_new != nullptr &&
                archive_read_next_header != nullptr &&
                archive_read_open_fd != nullptr &&
                archive_read_support_filter_bzip2 != nullptr &&
                archive_read_support_filter_xz != nullptr &&
                archive_read_support_format_gnutar != nullptr &&
                archive_read_support_format_tar != nullptr &&
                archive_read_support_format_zip_seekable != nullptr;
  // Three outcomes: empty when usable, a fixed text when the library opened but a function is
  // missing, and the loader's own error when it did not open.
  std::string why = usable ? std::string()
                    : library.loaded() ? std::string(KESTRUNE_LIBARCHIVE_SONAME " lacks a function the installer needs")
                                       : library.error();
};

// The first call does the loading, and C++ lets only one thread run it while others wait. A
// failure is remembered just as a success is: later calls do not try again.
const Archive& lib() {
  static const Archive loaded;
  return loaded;
}

}  // namespace

namespace kestrune::install {

const std::string& archive_library_error() { return lib().why; }

}  // namespace kestrune::install

// Readers and entries only exist once libarchive is usable; a call without one
// (a reader that was never made) answers as a failed call would.
extern "C" {

// Inside the forwarders, `lib().name` picks the member pointer, not the global function being
// defined, so the call does not recurse.
mode_t archive_entry_filetype(archive_entry* e) {
  return e ? lib().archive_entry_filetype(e) : 0;
}

// Null is also the ordinary answer for an entry that is not a hard link.
const char* archive_entry_hardlink(archive_entry* e) {
  return e ? lib().archive_entry_hardlink(e) : nullptr;
}

int archive_entry_is_encrypted(archive_entry* e) {
  return e ? lib().archive_entry_is_encrypted(e) : 0;
}

mode_t archive_entry_mode(archive_entry* e) {
  return e ? lib().archive_entry_mode(e) : 0;
}

time_t archive_entry_mtime(archive_entry* e) {
  return e ? lib().archive_entry_mtime(e) : 0;
}

// Lets the caller tell a recorded time of 0 from none, which archive_entry_mtime alone cannot.
int archive_entry_mtime_is_set(archive_entry* e) {
  return e ? lib().archive_entry_mtime_is_set(e) : 0;
}

long archive_entry_mtime_nsec(archive_entry* e) {
  return e ? lib().archive_entry_mtime_nsec(e) : 0;
}

const char* archive_entry_pathname(archive_entry* e) {
  return e ? lib().archive_entry_pathname(e) : nullptr;
}

mode_t archive_entry_perm(archive_entry* e) {
  return e ? lib().archive_entry_perm(e) : 0;
}

const char* archive_entry_symlink(archive_entry* e) {
  return e ? lib().archive_entry_symlink(e) : nullptr;
}

// reader_text turns this null into "unknown archive error".
const char* archive_error_string(archive* a) {
  return a ? lib().archive_error_string(a) : nullptr;
}

// ARCHIVE_FATAL is negative, so a reading loop ends with an error here and does not take it for
// the end of the data, which is 0.
la_ssize_t archive_read_data(archive* a, void* buffer, size_t size) {
  return a ? lib().archive_read_data(a, buffer, size) : ARCHIVE_FATAL;
}

int archive_read_data_block(archive* a, const void** buffer, size_t* size, la_int64_t* offset) {
  return a ? lib().archive_read_data_block(a, buffer, size, offset) : ARCHIVE_FATAL;
}

// Freeing nothing counts as success.
int archive_read_free(archive* a) {
  return a ? lib().archive_read_free(a) : ARCHIVE_OK;
}

// The one place where `usable` is tested. Handles come only from here or from a reader made here,
// so a non-null handle means that the pointers used by the other forwarders are set.
archive* archive_read_new(void) { return lib().usable ? lib().archive_read_new() : nullptr; }

// The fatal result lies below ARCHIVE_WARN, so the extractors stop on it and do not go on with an
// entry that was never filled in.
int archive_read_next_header(archive* a, archive_entry** entry) {
  return a ? lib().archive_read_next_header(a, entry) : ARCHIVE_FATAL;
}

int archive_read_open_fd(archive* a, int fd, size_t block_size) {
  return a ? lib().archive_read_open_fd(a, fd, block_size) : ARCHIVE_FATAL;
}

int archive_read_support_filter_bzip2(archive* a) {
  return a ? lib().archive_read_support_filter_bzip2(a) : ARCHIVE_FATAL;
}

int archive_read_support_filter_xz(archive* a) {
  return a ? lib().archive_read_support_filter_xz(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_gnutar(archive* a) {
  return a ? lib().archive_read_support_format_gnutar(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_tar(archive* a) {
  return a ? lib().archive_read_support_format_tar(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_zip_seekable(archive* a) {
  return a ? lib().archive_read_support_format_zip_seekable(a) : ARCHIVE_FATAL;
}

}  // extern "C"
