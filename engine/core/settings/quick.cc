#include "engine/core/settings/quick.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "engine/core/errors.h"
#include "engine/core/settings/schema.h"
#include "engine/core/settings/show_rules.h"
#include "common/text/number_text.h"

namespace qm::settings {
namespace {

constexpr int NOTCH_MIN = QUICK_NOTCHES.front();
constexpr int NOTCH_MAX = QUICK_NOTCHES.back();

struct Tables {
  std::vector<QuickSlider> sliders;
  std::vector<QuickOwner> owners;
};

const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    for (const Json& rec : QUICK_SLIDERS()) {
      QuickSlider s{rec["key"].get<std::string>(), &rec, {}};
      for (const Json& target : rec["targets"])
        s.targets.push_back({target["key"].get<std::string>(), target["factor"].get<double>(),
                             target.value("from1", false)});
      t.sliders.push_back(std::move(s));
    }
    // Owners point into the finished slider list, so they are taken only once it is whole.
    for (size_t i = 0; i < t.sliders.size(); ++i)
      for (const QuickTarget& target : t.sliders[i].targets)
        t.owners.push_back({&t.sliders[i], i, &target});
    return t;
  }();
  return t;
}

bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

double num(const Json& v) { return v.get<double>(); }

// A member's value, null when absent.
Json member(const Json& cfg, std::string_view key) {
  auto it = cfg.find(std::string(key));
  return it == cfg.end() ? Json(nullptr) : *it;
}

// A whole double as a JSON whole number where it fits one exactly.
Json whole(double v) {
  if (std::fabs(v) < 9007199254740992.0) return static_cast<std::int64_t>(v);
  return v;
}

double power(const QuickTarget& t, int p) { return std::pow(t.factor, p); }

double forward(const QuickTarget& t, double base, int p) {
  return t.from1 ? 1 + (base - 1) * power(t, p) : base * power(t, p);
}

double inverse(const QuickTarget& t, double v, int p) {
  return t.from1 ? 1 + (v - 1) / power(t, p) : v / power(t, p);
}

// A slider's position as kept in the record: absent or null is 0, a number loses its
// fraction toward zero. Anything else, or a position past the notches, is refused: the
// arithmetic is only meant for the notches, and far past them it overflows.
int recorded_position(const Json& cfg, const std::string& key) {
  const Json v = member(cfg, key);
  if (v.is_null()) return 0;
  if (finite_number(v)) {
    double p = std::trunc(num(v));
    if (p >= NOTCH_MIN && p <= NOTCH_MAX) return static_cast<int>(p);
  }
  throw ValueError(key + " in the settings must be a slider position from -2 to 2, not " +
                   text::value_text(v));
}

// A requested position: a JSON whole number among the notches.
int requested_position(const std::string& key, const Json& v) {
  bool ok = false;
  std::int64_t p = 0;
  if (v.is_number_unsigned()) {
    ok = v.get<std::uint64_t>() <= static_cast<std::uint64_t>(NOTCH_MAX);
    if (ok) p = static_cast<std::int64_t>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    p = v.get<std::int64_t>();
    ok = p >= NOTCH_MIN && p <= NOTCH_MAX;
  }
  if (!ok) throw ValueError(key + " must be a whole number from -2 to 2");
  return static_cast<int>(p);
}

// Numbers compared by value (12 equals 12.0).
bool same_number(const Json& a, const Json& b) {
  return a.is_number() && b.is_number() && num(a) == num(b);
}

}  // namespace

const std::vector<QuickSlider>& QUICK() { return tables().sliders; }

const QuickSlider* quick_slider(std::string_view key) {
  for (const QuickSlider& s : QUICK())
    if (s.key == key) return &s;
  return nullptr;
}

const std::vector<QuickOwner>& QUICK_OWNER() { return tables().owners; }

const QuickOwner* quick_owner(std::string_view setting_key) {
  for (const QuickOwner& o : QUICK_OWNER())
    if (o.target->key == setting_key) return &o;
  return nullptr;
}

QuickFit _quick_fit(std::string_view key, double raw, double was) {
  const Json* row = schema_row(key);
  if (!row) throw ValueError("unknown setting '" + std::string(key) + "'");
  const bool is_int = (*row)["type"] == "int";
  const bool has_min = row->contains("min"), has_max = row->contains("max");
  double value, floor;
  if (is_int) {
    value = std::nearbyint(raw);
    floor = has_min ? std::max(1.0, num((*row)["min"])) : 1.0;
  } else if (row->contains("step")) {
    double step = num((*row)["step"]);
    value = text::round_to(std::nearbyint(raw / step) * step, 10);
    floor = has_min ? std::max(step, num((*row)["min"])) : step;
  } else {
    value = text::round_to(raw, 2);
    floor = 0.01;
  }
  if (was > 0 && value < floor) value = floor;
  bool capped = false;
  if (has_max && value > num((*row)["max"])) {
    value = num((*row)["max"]);
    capped = true;
  }
  if (has_min && value < num((*row)["min"])) {
    value = num((*row)["min"]);
    capped = true;
  }
  return {is_int ? whole(value) : Json(value), capped};
}

void _quick_order(Json& values) {
  auto both = [&](const char* a, const char* b) {
    return values.contains(a) && values.contains(b) && finite_number(values[a]) &&
           finite_number(values[b]);
  };
  if (both("ema_fast", "ema_slow") && !(num(values["ema_fast"]) < num(values["ema_slow"]))) {
    const Json& slow = values["ema_slow"];
    // The larger of 5 (the minimum) and one under the slow average, kept whole when it is.
    if (num(slow) - 1 > 5)
      values["ema_fast"] = slow.is_number_float() ? Json(num(slow) - 1) : whole(num(slow) - 1);
    else
      values["ema_fast"] = 5;
  }
  if (both("donchian_exit", "donchian_entry") &&
      num(values["donchian_exit"]) > num(values["donchian_entry"]))
    values["donchian_exit"] = values["donchian_entry"];
}

bool _quick_relevant(std::string_view key, const Json& cfg) {
  const Json engine = member(cfg, "entry_engine");
  if (const Json* row = schema_row(key); row && row->contains("engines")) {
    const Json& engines = (*row)["engines"];
    if (std::find(engines.begin(), engines.end(), engine) == engines.end()) return false;
  }
  return setting_shown(key, cfg, /*live=*/false);  // no slider moves the live budget
}

QuickResult quick_apply(const Json& cfg, const Json& positions) {
  if (!cfg.is_object()) throw ValueError("settings must be a set of named values");
  const std::vector<QuickSlider>& sliders = QUICK();

  // 1. Memory: the kept design values of target settings.
  Json memory = Json::object();
  if (const Json kept = member(cfg, "quick_base"); !kept.is_null()) {
    if (!kept.is_object()) throw ValueError("quick_base must be a set of named values");
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (quick_owner(it.key())) memory[it.key()] = it.value();
  }

  // 2 and 3. Old positions from the record, new ones from the request.
  std::vector<int> old_pos, new_pos;
  for (const QuickSlider& s : sliders) old_pos.push_back(recorded_position(cfg, s.key));
  new_pos = old_pos;
  if (!positions.is_null()) {
    if (!positions.is_object()) throw ValueError("slider positions must be a set of named values");
    for (auto it = positions.begin(); it != positions.end(); ++it) {
      const QuickSlider* s = quick_slider(it.key());
      if (!s) throw ValueError("unknown quick slider " + text::py_text(Json(it.key())));
      new_pos[static_cast<size_t>(s - sliders.data())] = requested_position(it.key(), it.value());
    }
  }

  // 4. Live settings: relevant, a number other than 0 (above 1 for from1 targets).
  struct Live {
    const QuickOwner* owner;
    const Json* current;
    Json base;
  };
  std::vector<Live> live;
  for (const QuickOwner& o : QUICK_OWNER()) {
    const std::string& key = o.target->key;
    auto it = cfg.find(key);
    if (it == cfg.end() || !finite_number(*it) || num(*it) == 0) continue;
    if (o.target->from1 && !(num(*it) > 1)) continue;
    if (!_quick_relevant(key, cfg)) continue;
    live.push_back({&o, &*it, nullptr});
  }
  auto has_memory = [&](const std::string& key) { return memory.contains(key); };
  auto numeric_memory = [&](const std::string& key) {
    return has_memory(key) && finite_number(memory[key]);
  };

  // 5. Expected values: what each remembered design gives at the old position, then the
  // partner order over the current values.
  Json expected = Json::object();
  for (const Live& l : live) {
    const std::string& key = l.owner->target->key;
    if (!numeric_memory(key)) continue;
    double raw = forward(*l.owner->target, num(memory[key]), old_pos[l.owner->slider_index]);
    expected[key] = _quick_fit(key, raw, num(*l.current)).value;
  }
  Json partners = Json::object();
  for (const char* key : {"ema_fast", "ema_slow", "donchian_exit", "donchian_entry"}) {
    if (expected.contains(key)) partners[key] = expected[key];
    else if (cfg.contains(key)) partners[key] = cfg[key];
  }
  _quick_order(partners);
  for (auto it = partners.begin(); it != partners.end(); ++it)
    if (expected.contains(it.key())) expected[it.key()] = it.value();

  // 6. Base of each live setting.
  for (Live& l : live) {
    const std::string& key = l.owner->target->key;
    const int old_p = old_pos[l.owner->slider_index];
    if (numeric_memory(key) && same_number(expected[key], *l.current))
      l.base = memory[key];
    else if (old_p != 0 && !has_memory(key))
      l.base = *l.current;
    else
      l.base = inverse(*l.owner->target, num(*l.current), old_p);
  }

  // 7. New values where the slider moves or a design value is kept.
  Json out = cfg;
  std::set<std::string> capped;
  for (const Live& l : live) {
    const std::string& key = l.owner->target->key;
    const size_t si = l.owner->slider_index;
    const bool moved = new_pos[si] != old_pos[si];
    if (!moved && !has_memory(key)) continue;
    QuickFit fit = _quick_fit(key, forward(*l.owner->target, num(l.base), new_pos[si]), num(*l.current));
    out[key] = fit.value;
    if (fit.capped && moved) capped.insert(key);
  }

  // 8. Partner order on the result.
  _quick_order(out);

  // 9. New memory: what is not live stays; a live setting keeps its base while its slider
  // is off the middle or its value no longer follows from the base.
  Json new_memory = Json::object();
  for (auto it = memory.begin(); it != memory.end(); ++it) {
    bool is_live = std::any_of(live.begin(), live.end(),
                               [&](const Live& l) { return l.owner->target->key == it.key(); });
    if (!is_live) new_memory[it.key()] = it.value();
  }
  for (const Live& l : live) {
    const std::string& key = l.owner->target->key;
    const Json designed = _quick_fit(key, num(l.base), num(*l.current)).value;
    if (new_pos[l.owner->slider_index] != 0 || !same_number(out[key], designed))
      new_memory[key] = l.base;
  }

  // 10. Positions and memory into the record.
  for (size_t i = 0; i < sliders.size(); ++i) out[sliders[i].key] = new_pos[i];
  out["quick_base"] = std::move(new_memory);
  return {std::move(out), std::vector<std::string>(capped.begin(), capped.end())};
}

Json quick_design(const Json& cfg) {
  Json centre = Json::object();
  for (const QuickSlider& s : QUICK()) centre[s.key] = 0;
  return quick_apply(cfg, centre).cfg;
}

const Json& quick_description() {
  static const Json description = [] {
    Json sliders = Json::array();
    for (const QuickSlider& s : QUICK()) {
      Json rec = Json::object();
      for (auto it = s.record->begin(); it != s.record->end(); ++it)
        if (it.key() != "targets") rec[it.key()] = it.value();
      Json keys = Json::array();
      for (const QuickTarget& t : s.targets) keys.push_back(t.key);
      rec["keys"] = std::move(keys);
      sliders.push_back(std::move(rec));
    }
    Json notches = Json::array();
    for (int n : QUICK_NOTCHES) notches.push_back(n);
    Json out = Json::object();
    out["sliders"] = std::move(sliders);
    out["notches"] = std::move(notches);
    out["text"] = QUICK_TEXT();
    return out;
  }();
  return description;
}

}  // namespace qm::settings
