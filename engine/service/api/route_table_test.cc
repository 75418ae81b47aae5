/*
 * Checks the route table through its three public functions: the text of the list, the matching of
 * requests and the set of slow routes. The expectations are written out in full, so adding, moving
 * or rewording a route can require a change here too.
 */
#include "engine/service/api/route_table.h"

#include <gtest/gtest.h>

#include <set>

namespace qm {
namespace {

TEST(RouteTable, ThePublicListHasOneAlignedLinePerRoute) {
  const auto& lines = route_lines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], "GET    /status                                  loop health, money, positions and trade counts");
  EXPECT_EQ(lines[2], "PATCH  /config                                  {key: value,…} change settings");
  EXPECT_EQ(lines[10], "GET    /candles?pair=BTC/USD&limit=500          stored candles of a pair");
  EXPECT_EQ(lines[11], "POST   /pause /resume                           stop or allow new entries");
  EXPECT_EQ(lines[17], "DELETE /credentials                             forget the exchange key");
  EXPECT_EQ(lines[19], "POST   /shutdown                                stop this engine");
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
}

TEST(RouteTable, MatchesExactPathsByMethodAndThePresetPattern) {
  // An empty id means that no route may match. The two refused POST preset paths cover an empty
  // name and a head and tail that would share a slash.
  struct Case {
    const char* method;
    const char* path;
    std::optional<RouteId> id;
    const char* name;
  } cases[] = {
      {"GET", "/config", RouteId::get_config, ""},
      {"PATCH", "/config", RouteId::patch_config, ""},
      {"POST", "/resume", RouteId::resume, ""},
      {"DELETE", "/credentials", RouteId::clear_credentials, ""},
      {"POST", "/presets/steady/apply", RouteId::apply_preset, "steady"},
      {"POST", "/presets/a/b/apply", RouteId::apply_preset, "a/b"},  // refused later as unknown
      {"POST", "/presets//apply", std::nullopt, ""},
      {"POST", "/presets/apply", std::nullopt, ""},
      {"GET", "/presets/steady/apply", std::nullopt, ""},
      {"POST", "/status", std::nullopt, ""},
      {"GET", "/status/", std::nullopt, ""},
      {"PUT", "/config", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto m = match_route(c.method, c.path);
    // Stops the test on a mismatch, so past the next line both optionals hold a value.
    ASSERT_EQ(m.has_value(), c.id.has_value()) << c.method << " " << c.path;
    if (!m) continue;
    EXPECT_EQ(m->route->id, *c.id) << c.path;
    EXPECT_EQ(m->name, c.name) << c.path;
  }
}

TEST(RouteTable, OnlyCommandsBacktestsAndKeyChecksAreSlow) {
  std::set<std::string> slow;
  for (const Route& r : routes())
    if (r.slow) slow.insert(std::string(r.method) + " " + std::string(r.path));
  // Comparing whole sets catches a route wrongly marked slow as well as one that lost its mark.
  EXPECT_EQ(slow, (std::set<std::string>{"PATCH /config", "POST /presets/{name}/apply", "POST /pause",
                                         "POST /resume", "POST /tick-now", "POST /reset", "POST /backtest",
                                         "POST /credentials"}));
}

}  // namespace
}  // namespace qm
