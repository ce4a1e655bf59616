#pragma once
// The argument of an evaluation: a serialized value and the page objects that its Handle
// entries refer to by index.
#include <vector>

#include "values/serialized_value.hpp"

namespace kestrune {

struct SerializedArgument {
  SerializedValue value;
  std::vector<UtilityHandle> handles;
};

}  // namespace kestrune
