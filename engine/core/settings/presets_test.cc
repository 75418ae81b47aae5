/*
 * Tests the presets at two levels: the presets.json of the source tree, checked as content, and
 * small files written to a scratch folder, checked for how loading behaves. The content tests hold
 * the rules a preset author must keep, such as which settings a preset may not touch. Adding a
 * preset, an entry engine or a setting that must survive a change of preset can mean updating the
 * lists here.
 */
#include "engine/core/settings/presets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "engine/core/errors.h"
#include "engine/core/settings/record.h"
#include "engine/core/settings/schema.h"
#include "common/testing/temp_dir.h"

namespace qm::settings {
namespace {

namespace fs = std::filesystem;

// Read from the source tree, so these checks do not depend on the copy the build places beside the
// program.
const fs::path REPO_PRESETS = fs::path(QM_SOURCE_DIR) / "presets.json";

// A scratch folder for preset files.
class PresetFiles : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is returned. Writing the same name again replaces the old content.
  fs::path write(const std::string& name, const std::string& body) {
    fs::path p = tmp_.path() / name;
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  // Returns the refusal's message, or an empty text when the file loads, in which case the
  // callers' find() checks fail. An exception of another type is not caught and fails the test.
  std::string load_error(const fs::path& p) {
    try {
      load_presets(p);
      return "";
    } catch (const ValueError& e) {
      return e.what();
    }
  }
  // gtest builds a new fixture for each test, so files are not shared between tests.
  testing::TempDir tmp_;
};

TEST(Presets, ShippedFileHasTheNamedPresetsAndCardTexts) {
  const Json presets = load_presets(REPO_PRESETS);
  for (const char* key : {"trend_rider", "custom", "dip_buyer", "range_grid"})
    EXPECT_TRUE(presets.contains(key)) << key;
  EXPECT_EQ(presets["trend_rider"]["fields"]["entry_engine"], "trend");
  // With no overrides, this preset merges to the plain defaults, which the from_preset test below
  // relies on.
  EXPECT_EQ(presets["custom"]["fields"], Json::object());
  for (auto it = presets.begin(); it != presets.end(); ++it)
    for (const char* member : {"name", "style", "sub", "needs"})
      EXPECT_TRUE(it.value().contains(member) && it.value()[member].is_string() &&
                  !it.value()[member].get<std::string>().empty())
          << it.key() << " " << member;
}

TEST(Presets, EveryPresetMergesAndFixesOnlyItsStyle) {
  // Picking a preset keeps these (it also patches a live bot), so no preset may set them.
  const std::set<std::string> kept = {"pairs",         "sim_start_balance", "live_budget_usd",
                                      "fee_tier",      "maker_fee_pct",     "taker_fee_pct",
                                      "market_mode",   "quick_size",        "quick_picky",
                                      "quick_stop",    "quick_profit",      "quick_brakes",
                                      "quick_base"};
  const Json presets = load_presets(REPO_PRESETS);
  std::set<std::string> engines;
  for (auto it = presets.begin(); it != presets.end(); ++it) {
    SCOPED_TRACE(it.key());
    const Json& fields = it.value()["fields"];
    Json cfg;
    // ASSERT rather than EXPECT: after a throw, cfg would be null and the checks below would have
    // nothing to read.
    ASSERT_NO_THROW(cfg = merged(fields));
    EXPECT_TRUE(validate(cfg).empty());
    EXPECT_EQ(text::dump(from_preset(it.key(), Json::object(), REPO_PRESETS)), text::dump(cfg));
    engines.insert(cfg["entry_engine"].get<std::string>());
    for (auto f = fields.begin(); f != fields.end(); ++f) {
      // No schema row means the preset names a setting that does not exist, such as a misspelt
      // key.
      EXPECT_NE(schema_row(f.key()), nullptr) << f.key();
      EXPECT_FALSE(kept.count(f.key())) << f.key();
      // Stored as written, so the page recognises the preset in the saved settings.
      EXPECT_EQ(text::dump(cfg[f.key()]), text::dump(f.value())) << f.key();
    }
  }
  // Equality works both ways: each of these engines needs at least one preset, and a preset with
  // an engine outside the list fails too.
  EXPECT_EQ(engines, (std::set<std::string>{"trend", "breakout", "dip", "grid", "dca", "rules"}));
}

TEST(Presets, DefaultPathIsTheCopyBesideTheProgram) {
  // The build places presets.json beside every program; the copy must match the source.
  EXPECT_EQ(default_presets_path().filename(), "presets.json");
  EXPECT_EQ(text::dump(load_presets()), text::dump(load_presets(REPO_PRESETS)));
}

TEST(Presets, FromPresetLaysFurtherSettingsOver) {
  // The inner braces make a JSON list with one pair, not a plain text.
  Json cfg = from_preset("dip_buyer", {{"pairs", {"SOL/USD"}}, {"sl_pct", 0.05}}, REPO_PRESETS);
  EXPECT_EQ(cfg["entry_engine"], "dip");
  EXPECT_EQ(cfg["pairs"], Json({"SOL/USD"}));
  EXPECT_EQ(cfg["sl_pct"], 0.05);
  // Null extra settings are accepted and change nothing.
  EXPECT_EQ(from_preset("custom", nullptr, REPO_PRESETS), merged());
  try {
    from_preset("nope", Json::object(), REPO_PRESETS);
    // Reached only when nothing was thrown.
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown preset 'nope'");
  }
  try {
    // The value 2 is laid over the preset without complaint and refused only when the merged
    // record is validated, so the message is the validator's.
    from_preset("range_grid", {{"grid_levels", 2}}, REPO_PRESETS);
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "bad config: grid_levels=2 below minimum 4");
  }
  EXPECT_THROW(from_preset("custom", Json::array(), REPO_PRESETS), ConfigError);
  // A list holds no keys, so this takes the unknown-preset path.
  EXPECT_THROW(preset_fields(Json::array(), "custom"), ValueError);
}

TEST_F(PresetFiles, KeepsFileOrderAndReadsAfresh) {
  fs::path p = write("p.json", R"({"b": {"name": "B", "fields": {}, "extra": [1]},
                                   "a": {"name": "A", "fields": {"timeframe": "1h"}}})");
  Json presets = load_presets(p);
  // "b" is written before "a", so sorted keys would put "a" first and fail here.
  EXPECT_EQ(presets.begin().key(), "b");
  EXPECT_EQ(presets["b"]["extra"], Json({1}));
  write("p.json", R"({"c": {"name": "C", "fields": {}}})");
  // The path is the same but its content is new; a cached result would still hold two presets.
  EXPECT_EQ(load_presets(p).size(), 1u);
}

TEST_F(PresetFiles, RefusesFilesItCannotUse) {
  EXPECT_NE(load_error(tmp_.path() / "missing.json").find("cannot read the presets file"), std::string::npos);
  // A folder exists but is not a regular file, so it is refused like a missing one.
  EXPECT_NE(load_error(tmp_.path()).find("cannot read the presets file"), std::string::npos);
  EXPECT_NE(load_error(write("bad.json", "{\"a\": ")).find("is not valid JSON"), std::string::npos);
  // The byte 0xff cannot occur in UTF-8, so the parser rejects the text although its brackets and
  // quotes are balanced.
  EXPECT_NE(load_error(write("bad8.json", "{\"a\xff\": {}}")).find("is not valid JSON"), std::string::npos);
  EXPECT_NE(load_error(write("list.json", "[]")).find("must hold an object of presets"), std::string::npos);
  // One body for each way a preset can be malformed: not an object, no fields, fields as a list,
  // and a name that is not text. The message must name the preset, so a user can find the entry.
  for (const char* body : {R"({"x": 1})", R"({"x": {"name": "X"}})", R"({"x": {"name": "X", "fields": []}})",
                           R"({"x": {"name": 3, "fields": {}}})"})
    EXPECT_NE(load_error(write("x.json", body)).find("preset 'x'"), std::string::npos) << body;
}

}  // namespace
}  // namespace qm::settings
