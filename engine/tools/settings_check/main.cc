// quillmoor-settings-check: checks a settings record built the way the engine builds one
// from its command line (--preset, --config, --pairs, --set; the defaults when none is
// given) and prints it with the fee tier applied, its problems and the break-even move.
// Settings that fail the check end with their "bad config: ..." text and status 1.
#include <iostream>

#include "common/cli.h"
#include "common/text/json.h"
#include "common/text/number_text.h"
#include "engine/core/errors.h"
#include "engine/core/settings/money.h"
#include "engine/core/settings/record.h"
#include "engine/service/program/build_cfg.h"

int main(int argc, char** argv) {
  using namespace qm;
  CLI::App app{"Quillmoor settings check: builds and checks a settings record", "quillmoor-settings-check"};
  SettingsOptions so;
  std::string preset, config, pairs;
  app.add_option("--preset", preset, "start from this preset of presets.json");
  app.add_option("--config", config, "setting overrides from a JSON file");
  app.add_option("--pairs", pairs, "the pairs, joined by commas");
  app.add_option("--set", so.set, "one setting override key=value (repeatable)")->allow_extra_args(false);
  cli::add_version(app);
  if (auto status = cli::parse(app, argc, argv, std::cout, std::cerr)) return *status;
  if (app.count("--preset")) so.preset = preset;
  if (app.count("--config")) so.config = config;
  if (app.count("--pairs")) so.pairs = pairs;

  try {
    Json cfg = build_cfg(so, std::nullopt).value_or(settings::defaults());
    settings::apply_fee_tier(cfg);
    Json problems = Json::array();
    for (const auto& p : settings::validate(cfg)) problems.push_back(p);
    std::cout << text::dump(cfg, 2, true) << "\n";
    std::cout << "problems: " << text::py_text(problems) << "\n";
    auto breakeven = settings::breakeven_move(cfg);
    std::cout << "break-even move at " << cfg.value("fee_tier", std::string("tier1")) << " limit: "
              << (breakeven ? text::percent(*breakeven, 2) : std::string("none")) << "\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
