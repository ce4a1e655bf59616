// Device metrics of a viewport and the engine's start-up wrapper.
#include <gtest/gtest.h>

#include "backend/page_helpers.hpp"
#include "util/json.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;

TEST(PageHelpers, DeviceMetricsOrientation) {
  struct Case {
    ViewportSpec v;
    int angle;
    const char* type;
  };
  // A mobile viewport turns to angle 90 when it is wider than high (915 by 412) or carries
  // is_landscape (500 by 800). A square counts as portrait. The desktop viewport keeps angle 0,
  // yet 1280 by 720 still reports landscapePrimary.
  for (const auto& c : std::vector<Case>{
           {{.width = 412, .height = 915, .is_mobile = true}, 0, "portraitPrimary"},
           {{.width = 915, .height = 412, .is_mobile = true}, 90, "landscapePrimary"},
           {{.width = 500, .height = 500, .is_mobile = true}, 0, "portraitPrimary"},
           {{.width = 500, .height = 800, .is_mobile = true, .is_landscape = true}, 90, "landscapePrimary"},
           {{.width = 1280, .height = 720}, 0, "landscapePrimary"},
       }) {
    Json p = device_metrics_params(c.v);
    EXPECT_EQ(p["screenOrientation"], (Json{{"angle", c.angle}, {"type", c.type}}));
    EXPECT_EQ(p["mobile"], c.v.is_mobile);
    EXPECT_EQ(p["screenWidth"], c.v.width);
    EXPECT_EQ(p["screenHeight"], c.v.height);
  }
  // Comparing the written text also pins the key order and the default scale being written as 1.0,
  // not 1.
  EXPECT_EQ(json::write(device_metrics_params(ViewportSpec{.width = 1280, .height = 720})),
            R"({"deviceScaleFactor":1.0,"height":720,"mobile":false,"screenHeight":720,)"
            R"("screenOrientation":{"angle":0,"type":"landscapePrimary"},"screenWidth":1280,"width":1280})");
  // JSON has no NaN. is_null() looks at the value itself, so the factor must already be null
  // before anything is written.
  EXPECT_TRUE(device_metrics_params(ViewportSpec{.device_scale_factor = std::nan("")})["deviceScaleFactor"].is_null());
}

}  // namespace KESTRUNE_TEST_FILE
