#pragma once
// libarchive is opened the first time the installer unpacks something (see
// archive_library.cpp).
#include <string>

namespace kestrune::install {

// Why libarchive cannot be used ("" when it can); loads it on the first call.
const std::string& archive_library_error();

}  // namespace kestrune::install
