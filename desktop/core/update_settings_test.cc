/*
 * Calls update_settings_from with literal values, so no result depends on the environment of the
 * machine that runs the tests.
 */
#include "desktop/core/update_settings.h"

#include <gtest/gtest.h>

namespace qm::desktop {
namespace {

TEST(UpdateSettings, OnlyADeveloperBuildTakesTheEnvironment) {
  // Environment values are passed here too, which shows that they are ignored and not merely
  // absent.
  UpdateSettings shipped = update_settings_from(false, "https://rel.example/latest.json", "KEY", "http://127.0.0.1:9/m",
                                                "OTHER", "0.1.0");
  EXPECT_EQ(shipped.endpoint, "https://rel.example/latest.json");
  EXPECT_EQ(shipped.public_key, "KEY");
  EXPECT_FALSE(shipped.fetch.allow_loopback_http);
  EXPECT_EQ(shipped.fetch.user_agent, "Quillmoor/0.1.0");

  UpdateSettings dev = update_settings_from(true, "https://rel.example/latest.json", "KEY", "http://127.0.0.1:9/m",
                                            "OTHER", "0.1.0");
  EXPECT_EQ(dev.endpoint, "http://127.0.0.1:9/m");
  EXPECT_EQ(dev.public_key, "OTHER");
  EXPECT_TRUE(dev.fetch.allow_loopback_http);

  // One variable is set but empty, the other is unset (null); both leave the built-in value in
  // place.
  UpdateSettings unset = update_settings_from(true, "", "", "", nullptr, "0.1.0");
  EXPECT_EQ(unset.endpoint, "");  // no updater
  EXPECT_EQ(unset.public_key, "");
}

}  // namespace
}  // namespace qm::desktop
