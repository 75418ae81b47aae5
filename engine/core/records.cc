/*
 * Turns the trading records into JSON objects and back, and their enums into words and back.
 * Reading a record goes through FieldReader, which refuses unknown keys at construction and then
 * checks each field's type as it is fetched. Order meta takes another path: check_meta enforces
 * what the purpose needs, then order_meta_from_json fills the details through the META_KEYS table
 * and keeps whatever does not fit in extra. Writing uses the same table, so both directions share
 * one list of keys. Bad input ends in a ValueError naming the field or the value's role.
 */
#include "engine/core/records.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "engine/core/errors.h"

namespace qm {
namespace {

// In these tables a word's index is its enumerator's value, so each must keep the order of its
// enum in records.h. Swapping two entries would silently change the meaning of saved records.
constexpr std::array<std::string_view, 2> SIDE_WORDS = {"long", "short"};
constexpr std::array<std::string_view, 2> ORDER_SIDE_WORDS = {"buy", "sell"};
constexpr std::array<std::string_view, 6> ENGINE_WORDS = {"trend", "breakout", "dip",
                                                      "grid",  "dca",      "rules"};
constexpr std::array<std::string_view, 6> PURPOSE_WORDS = {"entry",     "exit",       "grid_buy",
                                                       "grid_sell", "dca_safety", "protect"};

// The enumerator named by s in words, nullopt for a word not there.
template <typename E, size_t N>
std::optional<E> find_word(const std::array<std::string_view, N>& words, std::string_view s) {
  // The match is exact, including case: "dip" is at index 2 of ENGINE_WORDS and becomes kDip,
  // while "Dip" gives nullopt.
  for (size_t k = 0; k < N; ++k)
    if (words[k] == s) return static_cast<E>(k);
  return std::nullopt;
}

template <typename E, size_t N>
E parse_word(const std::array<std::string_view, N>& words, std::string_view s,
             std::string_view what) {
  if (std::optional<E> e = find_word<E>(words, s)) return *e;
  throw ValueError(std::string(what) + ": unknown value '" + std::string(s) + "'");
}

template <size_t N>
std::string_view word(const std::array<std::string_view, N>& words, int k) {
  // at() throws std::out_of_range for a value outside the enum. A negative k becomes a huge size_t
  // and is caught the same way.
  return words.at(static_cast<size_t>(k));
}

// Reading record fields from JSON, each failure naming the field.
[[noreturn]] void bad_field(std::string_view record, std::string_view key, std::string_view why) {
  throw ValueError(std::string(record) + " field " + std::string(key) + " " + std::string(why));
}

using text::whole_number;

// Typed access to one record's fields. It keeps a reference to the JSON object and a view of the
// record name, so both must outlive the reader.
class FieldReader {
 public:
  FieldReader(const Json& j, std::string_view record, std::initializer_list<const char*> keys)
      : j_(j), record_(record) {
    if (!j.is_object()) throw ValueError(std::string(record) + " must be an object");
    // Unknown keys are refused before any field is read, so a misspelt optional field raises an
    // error instead of quietly taking its default.
    for (auto it = j.begin(); it != j.end(); ++it) {
      bool known = false;
      for (const char* k : keys) known = known || it.key() == k;
      if (!known) bad_field(record, it.key(), "is not a field");
    }
  }
  const Json* find(const char* key) const {
    auto it = j_.find(key);
    // The pointer leads into the document and is null only when the key is absent; a key holding
    // JSON null gives a valid pointer to that null.
    return it == j_.end() ? nullptr : &*it;
  }
  const Json& need(const char* key) const {
    const Json* v = find(key);
    // bad_field never returns, so v is not null below.
    if (!v) bad_field(record_, key, "is missing");
    return *v;
  }
  int64_t integer(const char* key) const { return as_int(key, need(key)); }
  // The default covers an absent key only. A value that is present, even null, still has to pass
  // the type check.
  int64_t integer(const char* key, int64_t dflt) const {
    const Json* v = find(key);
    return v ? as_int(key, *v) : dflt;
  }
  std::optional<int64_t> opt_integer(const char* key) const {
    const Json* v = find(key);
    // Null and absent both mean unset here, matching opt(), which writes an unset value as null.
    if (!v || v->is_null()) return std::nullopt;
    return as_int(key, *v);
  }
  double number(const char* key) const { return as_double(key, need(key)); }
  double number(const char* key, double dflt) const {
    const Json* v = find(key);
    return v ? as_double(key, *v) : dflt;
  }
  std::optional<double> opt_number(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return as_double(key, *v);
  }
  std::vector<double> numbers(const char* key) const {
    const Json& v = need(key);
    if (!v.is_array()) bad_field(record_, key, "must be a list of numbers");
    std::vector<double> out;
    out.reserve(v.size());
    for (const Json& x : v) {
      // One element of another type refuses the whole list; an empty list is accepted and gives an
      // empty vector.
      if (!text::is_number(x)) bad_field(record_, key, "must be a list of numbers");
      out.push_back(x.get<double>());
    }
    return out;
  }
  bool boolean(const char* key, bool dflt) const {
    const Json* v = find(key);
    if (!v) return dflt;
    if (!v->is_boolean()) bad_field(record_, key, "must be true or false");
    return v->get<bool>();
  }
  // Returns a reference into the document, so a caller that keeps the text must copy it, as the
  // record readers do by assigning it to a field.
  const std::string& str(const char* key) const {
    const Json& v = need(key);
    if (!v.is_string()) bad_field(record_, key, "must be a text");
    return v.get_ref<const std::string&>();
  }

 private:
  int64_t as_int(const char* key, const Json& v) const {
    auto n = whole_number(v);
    if (!n) bad_field(record_, key, "must be a whole number");
    return *n;
  }
  double as_double(const char* key, const Json& v) const {
    if (!text::is_number(v)) bad_field(record_, key, "must be a number");
    return v.get<double>();
  }
  const Json& j_;
  std::string_view record_;
};

// Unset values are written as null rather than left out, so a record's object has the same keys
// whatever is set.
Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The keys each purpose relies on, checked on the meta object where an order enters from
// outside.
const Json& meta_need(const Json& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end()) throw ValueError("order meta " + std::string(key) + " is missing");
  return *it;
}

void meta_need_int(const Json& meta, const char* key) {
  if (!whole_number(meta_need(meta, key)))
    throw ValueError("order meta " + std::string(key) + " must be a whole number");
}

const std::string& meta_need_text(const Json& meta, const char* key) {
  const Json& v = meta_need(meta, key);
  if (!v.is_string()) throw ValueError("order meta " + std::string(key) + " must be a text");
  return v.get_ref<const std::string&>();
}

// Must run before order_meta_from_json, which does not complain about a detail of the wrong type
// but moves it to extra. An exit with pos_id "7" as text would otherwise load with pos_id unset;
// here it throws.
void check_meta(Purpose purpose, const Json& meta) {
  if (!meta.is_object()) throw ValueError("order field meta must be an object");
  switch (purpose) {
    case Purpose::kEntry:
      // The parsed values are discarded; the calls are made for the ValueError they throw on an
      // unknown word.
      parse_side(meta_need_text(meta, "side"), "order meta side");
      parse_engine(meta_need_text(meta, "engine"), "order meta engine");
      break;
    case Purpose::kExit:
      meta_need_int(meta, "pos_id");
      // A reason may be left out, but when present it must be a text. An empty one passes here and
      // later goes to extra, since take() refuses empty texts.
      if (meta.contains("reason")) meta_need_text(meta, "reason");
      break;
    case Purpose::kGridBuy:
      meta_need_int(meta, "level");
      break;
    case Purpose::kGridSell:
      meta_need_int(meta, "level");
      meta_need_int(meta, "pos_id");
      break;
    case Purpose::kDcaSafety:
      meta_need_int(meta, "pos_id");
      break;
    case Purpose::kProtect:
      break;
  }
}

// Reading a detail from its JSON value: false, leaving it unset, when the value does not hold
// the detail's type.
bool take(std::optional<int64_t>& f, const Json& v) {
  // Assigns directly, so a value that is not a whole number leaves f as nullopt, which is the
  // unset state.
  f = whole_number(v);
  return f.has_value();
}
bool take(std::optional<double>& f, const Json& v) {
  // Infinities and NaN are refused along with non-numbers, so a set detail of this type is finite
  // when it comes from JSON.
  if (!text::is_number(v) || !std::isfinite(v.get<double>())) return false;
  f = v.get<double>();
  return true;
}
bool take(std::string& f, const Json& v) {
  // An empty text counts as unset in OrderMeta, so taking it would lose the key on the next save;
  // refusing it sends the key to extra, which is written back.
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return false;
  f = v.get<std::string>();
  return true;
}
bool take(std::optional<bool>& f, const Json& v) {
  if (!v.is_boolean()) return false;
  f = v.get<bool>();
  return true;
}
// Uses find_word and not parse_word: a word the enum does not know returns false and is kept in
// extra, where parse_word would throw.
template <typename E, size_t N>
bool take_word(std::optional<E>& f, const Json& v, const std::array<std::string_view, N>& words) {
  if (!v.is_string()) return false;
  std::optional<E> e = find_word<E>(words, v.get_ref<const std::string&>());
  if (e) f = e;
  return e.has_value();
}
bool take(std::optional<Side>& f, const Json& v) { return take_word(f, v, SIDE_WORDS); }
bool take(std::optional<EntryEngine>& f, const Json& v) { return take_word(f, v, ENGINE_WORDS); }

// Writing a set detail under key.
template <typename T>
void put(const std::optional<T>& v, Json& j, const char* key) {
  if (v) j[key] = *v;
}
void put(const std::string& v, Json& j, const char* key) {
  if (!v.empty()) j[key] = v;
}
// This overload and the next are preferred over the template above because they are not templates.
// Without them the enum itself would go to the JSON value instead of its word.
void put(const std::optional<Side>& v, Json& j, const char* key) {
  if (v) j[key] = to_text(*v);
}
void put(const std::optional<EntryEngine>& v, Json& j, const char* key) {
  if (v) j[key] = to_text(*v);
}

// Each detail's key, with its reading and writing.
struct MetaKey {
  const char* key;
  bool (*read)(OrderMeta&, const Json&);
  void (*write)(const OrderMeta&, Json&, const char*);
};

// The JSON key is the field's own name turned into a string. Renaming a field of OrderMeta
// therefore also renames its saved key, and objects saved under the old name would be read into
// extra.
#define QM_META_KEY(name)                                                          \
  MetaKey {                                                                        \
    #name, [](OrderMeta& m, const Json& v) { return take(m.name, v); },            \
        [](const OrderMeta& m, Json& j, const char* key) { put(m.name, j, key); }  \
  }

// In field order, which is the order they are written in.
const std::array<MetaKey, 16> META_KEYS = {
    QM_META_KEY(side),
    QM_META_KEY(engine),
    QM_META_KEY(level),
    QM_META_KEY(pos_id),
    QM_META_KEY(reason),
    QM_META_KEY(step),
    QM_META_KEY(qty_per_level),
    QM_META_KEY(txid),
    QM_META_KEY(kind),
    QM_META_KEY(entry_id),
    QM_META_KEY(post),
    QM_META_KEY(retries),
    QM_META_KEY(dead),
    QM_META_KEY(sent_at),
    QM_META_KEY(error),
    QM_META_KEY(intent),
};

#undef QM_META_KEY

}  // namespace

OrderMeta order_meta_from_json(const Json& meta) {
  if (!meta.is_object()) throw ValueError("order field meta must be an object");
  OrderMeta m;
  for (auto it = meta.begin(); it != meta.end(); ++it) {
    bool taken = false;
    // Keys are unique in the table, so the search stops at the first match. If read() refuses the
    // value, taken stays false and the pair falls through to extra just like an unknown key.
    for (const MetaKey& k : META_KEYS)
      if (it.key() == k.key) {
        taken = k.read(m, *it);
        break;
      }
    if (taken) continue;
    // extra becomes an object only when there is something to hold. An empty object would make
    // this meta unequal to one whose extra is null, as equality compares every field.
    if (!m.extra.is_object()) m.extra = Json::object();
    m.extra[it.key()] = *it;
  }
  return m;
}

// The returned views point into the constant tables above, so they stay valid for the whole run.
std::string_view to_text(Side s) { return word(SIDE_WORDS, static_cast<int>(s)); }
std::string_view to_text(OrderSide s) { return word(ORDER_SIDE_WORDS, static_cast<int>(s)); }
std::string_view to_text(EntryEngine e) { return word(ENGINE_WORDS, static_cast<int>(e)); }
std::string_view to_text(Purpose p) { return word(PURPOSE_WORDS, static_cast<int>(p)); }

Side parse_side(std::string_view s, std::string_view what) { return parse_word<Side>(SIDE_WORDS, s, what); }
OrderSide parse_order_side(std::string_view s, std::string_view what) {
  return parse_word<OrderSide>(ORDER_SIDE_WORDS, s, what);
}
EntryEngine parse_engine(std::string_view s, std::string_view what) {
  return parse_word<EntryEngine>(ENGINE_WORDS, s, what);
}
Purpose parse_purpose(std::string_view s, std::string_view what) {
  return parse_word<Purpose>(PURPOSE_WORDS, s, what);
}

// Only grid and dca give false. A new engine also gives false until it is added here.
bool is_signal_engine(EntryEngine e) {
  return e == EntryEngine::kTrend || e == EntryEngine::kBreakout || e == EntryEngine::kDip ||
         e == EntryEngine::kRules;
}

double Trade::ret() const {
  // Avoids a division by zero. Otherwise, with qty 2, entry 100 and pnl 10, the result is 10 / 200
  // = 0.05.
  if (qty == 0 || entry == 0) return 0.0;
  return pnl / (qty * entry);
}

// position_from_json refuses keys outside its own list, so a key added here must be added there
// too, or saved positions stop loading.
Json to_json(const Position& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["pair"] = p.pair;
  j["side"] = to_text(p.side);
  j["engine"] = to_text(p.engine);
  j["qty"] = p.qty;
  j["entry"] = p.entry;
  j["opened_t"] = p.opened_t;
  j["fees"] = p.fees;
  j["stop"] = opt(p.stop);
  j["tp"] = opt(p.tp);
  j["high_water"] = p.high_water;
  j["trail_armed"] = p.trail_armed;
  j["trail_moved"] = p.trail_moved;
  j["stopped_out"] = p.stopped_out;
  j["bars_open"] = p.bars_open;
  j["safety_filled"] = p.safety_filled;
  j["next_safety_price"] = opt(p.next_safety_price);
  j["first_entry"] = opt(p.first_entry);
  j["level"] = opt(p.level);
  return j;
}

Json to_json(const Trade& t) {
  Json j = Json::object();
  j["pair"] = t.pair;
  j["side"] = to_text(t.side);
  j["engine"] = to_text(t.engine);
  j["qty"] = t.qty;
  j["entry"] = t.entry;
  j["exit"] = t.exit;
  j["opened_t"] = t.opened_t;
  j["closed_t"] = t.closed_t;
  j["pnl"] = t.pnl;
  j["fees"] = t.fees;
  j["reason"] = t.reason;
  return j;
}

Json to_json(const PendingOrder& o) {
  Json j = Json::object();
  j["pair"] = o.pair;
  j["side"] = to_text(o.side);
  j["qty"] = o.qty;
  j["price"] = opt(o.price);
  j["purpose"] = to_text(o.purpose);
  j["placed_bar"] = o.placed_bar;
  j["meta"] = to_json(o.meta);
  return j;
}

Json to_json(const OrderMeta& m) {
  Json j = Json::object();
  // Each writer skips an unset detail, so the keys present differ from order to order, unlike the
  // records above, which write null.
  for (const MetaKey& k : META_KEYS) k.write(m, j, k.key);
  // A set detail wins over a key of the same name in extra. If level was read as the text "x" and
  // kept in extra, and the level detail is later set to 3, only 3 is written.
  if (m.extra.is_object())
    for (auto it = m.extra.begin(); it != m.extra.end(); ++it)
      if (!j.contains(it.key())) j[it.key()] = *it;
  return j;
}

// step_memo is left out: it is derived from the other fields and does not count towards equality.
Json to_json(const GridLadder& g) {
  Json j = Json::object();
  j["levels"] = g.levels;
  j["qty_per_level"] = g.qty_per_level;
  j["low"] = g.low;
  j["high"] = g.high;
  j["stopped"] = g.stopped;
  return j;
}

Position position_from_json(const Json& j) {
  FieldReader r(j, "position",
                {"id", "pair", "side", "engine", "qty", "entry", "opened_t", "fees", "stop", "tp",
                 "high_water", "trail_armed", "trail_moved", "stopped_out", "bars_open",
                 "safety_filled", "next_safety_price", "first_entry", "level"});
  Position p;
  p.id = r.integer("id");
  p.pair = r.str("pair");
  p.side = parse_side(r.str("side"), "position field side");
  p.engine = parse_engine(r.str("engine"), "position field engine");
  p.qty = r.number("qty");
  p.entry = r.number("entry");
  p.opened_t = r.integer("opened_t");
  // Fields read with a default or through the opt_ readers may be missing; the others must be
  // there. An absent fees gives 0.0, an absent stop leaves it unset, and an absent qty throws.
  p.fees = r.number("fees", 0.0);
  p.stop = r.opt_number("stop");
  p.tp = r.opt_number("tp");
  p.high_water = r.number("high_water", 0.0);
  p.trail_armed = r.boolean("trail_armed", false);
  p.trail_moved = r.boolean("trail_moved", false);
  p.stopped_out = r.boolean("stopped_out", false);
  p.bars_open = r.integer("bars_open", 0);
  p.safety_filled = r.integer("safety_filled", 0);
  p.next_safety_price = r.opt_number("next_safety_price");
  p.first_entry = r.opt_number("first_entry");
  p.level = r.opt_integer("level");
  return p;
}

// A trade has no optional fields: all eleven keys must be present, even fees and reason, though an
// empty reason text is accepted.
Trade trade_from_json(const Json& j) {
  FieldReader r(j, "trade",
                {"pair", "side", "engine", "qty", "entry", "exit", "opened_t", "closed_t", "pnl",
                 "fees", "reason"});
  Trade t;
  t.pair = r.str("pair");
  t.side = parse_side(r.str("side"), "trade field side");
  t.engine = parse_engine(r.str("engine"), "trade field engine");
  t.qty = r.number("qty");
  t.entry = r.number("entry");
  t.exit = r.number("exit");
  t.opened_t = r.integer("opened_t");
  t.closed_t = r.integer("closed_t");
  t.pnl = r.number("pnl");
  t.fees = r.number("fees");
  t.reason = r.str("reason");
  return t;
}

PendingOrder order_from_json(const Json& j) {
  FieldReader r(j, "order", {"pair", "side", "qty", "price", "purpose", "placed_bar", "meta"});
  PendingOrder o;
  o.pair = r.str("pair");
  o.side = parse_order_side(r.str("side"), "order field side");
  o.qty = r.number("qty");
  // An absent or null price gives an order without a limit, which is a market order.
  o.price = r.opt_number("price");
  o.purpose = parse_purpose(r.str("purpose"), "order field purpose");
  o.placed_bar = r.integer("placed_bar");
  const Json* m = r.find("meta");
  // An absent meta counts as an empty object, which passes check_meta only for kProtect, the one
  // purpose with no required key. An explicit null is not an object and is refused.
  const Json meta = m ? *m : Json::object();
  // The purpose has to be parsed first, because it decides which keys are required.
  check_meta(o.purpose, meta);
  o.meta = order_meta_from_json(meta);
  return o;
}

GridLadder grid_ladder_from_json(const Json& j) {
  FieldReader r(j, "grid ladder", {"levels", "qty_per_level", "low", "high", "stopped"});
  GridLadder g;
  g.levels = r.numbers("levels");
  g.qty_per_level = r.number("qty_per_level");
  g.low = r.number("low");
  g.high = r.number("high");
  // Only stopped has a default; the other keys are required. The new ladder's step_memo stays
  // unset, as the object carries nothing for it.
  g.stopped = r.boolean("stopped", false);
  return g;
}

}  // namespace qm
