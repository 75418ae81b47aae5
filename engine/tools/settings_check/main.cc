// Developer check of the settings record: prints the defaults with the fee tier applied,
// their problems (none) and the break-even move at the default fee level.
#include <iostream>

#include "engine/core/settings/money.h"
#include "engine/core/settings/record.h"
#include "common/text/json.h"
#include "common/text/number_text.h"

int main() {
  using namespace qm;
  Json cfg = settings::defaults();
  settings::apply_fee_tier(cfg);
  Json problems = Json::array();
  for (const auto& p : settings::validate(cfg)) problems.push_back(p);
  std::cout << text::dump(cfg, 2, true) << "\n";
  std::cout << "problems: " << text::py_text(problems) << "\n";
  std::cout << "break-even move at tier1 limit: "
            << text::percent(settings::breakeven_move(cfg).value(), 2) << "\n";
  return 0;
}
