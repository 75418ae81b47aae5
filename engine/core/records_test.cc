/*
 * Pins the JSON form in which positions, trades, pending orders and grid ladders are written, and
 * how strictly they are read back. Writing is checked against whole dumped strings, so key order
 * and number format count as much as the values; reading is checked by equality with the record
 * that was written. The other tests feed partial or altered JSON and expect a default, a kept
 * unknown key or a ValueError. The tests share nothing but the sample position, which is built
 * anew on each call.
 */
#include "engine/core/records.h"

#include <gtest/gtest.h>

#include "engine/core/errors.h"

namespace qm {
namespace {

// Fields not set here, such as tp, next_safety_price and first_entry, keep their defaults and
// appear in the dump as null, false or 0. The round trip and the refusal cases both start from
// this record, so a value changed here must change in the expected string too.
Position sample_position() {
  Position p;
  p.id = 7;
  p.pair = "BTC/USD";
  p.side = Side::kShort;
  p.engine = EntryEngine::kGrid;
  p.qty = 0.5;
  p.entry = 100.0;
  p.opened_t = 1'700'000'000;
  p.fees = 0.2;
  p.stop = 103.5;
  p.high_water = 100.0;
  p.bars_open = 3;
  p.level = 4;
  return p;
}

TEST(Records, PositionJsonKeepsFieldOrderAndRoundTrips) {
  Position p = sample_position();
  EXPECT_EQ(text::dump(to_json(p)),
            R"({"id":7,"pair":"BTC/USD","side":"short","engine":"grid","qty":0.5,"entry":100.0,)"
            R"("opened_t":1700000000,"fees":0.2,"stop":103.5,"tp":null,"high_water":100.0,)"
            R"("trail_armed":false,"trail_moved":false,"stopped_out":false,"bars_open":3,)"
            R"("safety_filled":0,"next_safety_price":null,"first_entry":null,"level":4})");
  // The nulls in the dump have to read back as unset optionals, or the two records would differ.
  EXPECT_EQ(position_from_json(to_json(p)), p);
}

TEST(Records, TradeAndOrderRoundTrip) {
  // The numbers agree with each other: 2.0 bought at 50 and sold at 55 gains 10, and 0.9 of fees
  // leaves the pnl of 9.1.
  Trade t{"ETH/USD", Side::kLong, EntryEngine::kDca, 2.0, 50.0, 55.0, 0, 4 * 3600, 9.1, 0.9,
          "dca tp"};
  EXPECT_EQ(text::dump(to_json(t)),
            R"({"pair":"ETH/USD","side":"long","engine":"dca","qty":2.0,"entry":50.0,)"
            R"("exit":55.0,"opened_t":0,"closed_t":14400,"pnl":9.1,"fees":0.9,"reason":"dca tp"})");
  EXPECT_EQ(trade_from_json(to_json(t)), t);
  // Times are in seconds: 14400 less 0, over 3600, is 4 hours.
  EXPECT_DOUBLE_EQ(t.hold_hours(), 4.0);
  // The return is the pnl over the cost of the entry, 2.0 × 50.0 = 100.
  EXPECT_DOUBLE_EQ(t.ret(), 9.1 / 100.0);
  // With no quantity the cost is 0, and the answer must be a plain 0.0 rather than the result of a
  // division by zero.
  t.qty = 0;
  EXPECT_EQ(t.ret(), 0.0);

  // A market order has no price, and a negative placed_bar must survive the trip, so the bar
  // number has to stay signed.
  PendingOrder o{"BTC/USD", OrderSide::kSell, 1.5, std::nullopt, Purpose::kExit, -3, {}};
  o.meta.txid = "OABC";
  o.meta.reason = "time";
  o.meta.pos_id = 12;
  // Unlike a position, meta writes just the details that are set, with no nulls for the rest. They
  // were assigned as txid, reason, pos_id but come out as pos_id, reason, txid: the writer fixes
  // the order, not the assignments.
  EXPECT_EQ(text::dump(to_json(o)),
            R"({"pair":"BTC/USD","side":"sell","qty":1.5,"price":null,"purpose":"exit",)"
            R"("placed_bar":-3,"meta":{"pos_id":12,"reason":"time","txid":"OABC"}})");
  EXPECT_EQ(order_from_json(to_json(o)), o);
}

TEST(Records, DefaultedFieldsMayBeAbsent) {
  // Holds the keys without a default and nothing else. The integer 1 is accepted for qty, which is
  // a floating-point field.
  Json j = {{"id", 1},       {"pair", "BTC/USD"}, {"side", "long"},
            {"engine", "trend"}, {"qty", 1},      {"entry", 10.0}, {"opened_t", 60.0}};
  Position p = position_from_json(j);
  EXPECT_EQ(p.qty, 1.0);
  EXPECT_EQ(p.opened_t, 60);  // a float holding a whole number is taken
  EXPECT_EQ(p.fees, 0.0);
  EXPECT_FALSE(p.stop);
  Json o = {{"pair", "BTC/USD"}, {"side", "buy"}, {"qty", 1.0}, {"price", 5.0},
            {"purpose", "grid_buy"}, {"placed_bar", 3}, {"meta", {{"level", 2}}}};
  EXPECT_EQ(order_from_json(o).meta.level, 2);
}

TEST(Records, BadJsonIsRefusedWithTheField) {
  Json good = to_json(sample_position());
  struct Case {
    const char* key;
    Json value;  // null: remove the key
    const char* expect;
  } cases[] = {
      {"id", nullptr, "position field id is missing"},
      {"qty", "1", "position field qty must be a number"},
      {"qty", true, "position field qty must be a number"},
      {"opened_t", 1.5, "position field opened_t must be a whole number"},
      {"opened_t", 1e30, "position field opened_t must be a whole number"},
      {"side", "flat", "position field side: unknown value 'flat'"},
      {"trail_armed", 1, "position field trail_armed must be true or false"},
      {"colour", "red", "position field colour is not a field"},
  };
  // Each case alters one key of a fresh copy, so the message can name no other field. The 1e30
  // case is a whole number but far outside 64 bits, and gets the same message as 1.5.
  for (const Case& c : cases) {
    Json j = good;
    if (c.value.is_null())
      j.erase(c.key);
    else
      j[c.key] = c.value;
    // A read that succeeds falls through to ADD_FAILURE. An exception of another type is not
    // caught here, and GoogleTest then fails the test.
    try {
      position_from_json(j);
      ADD_FAILURE() << c.key << " accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.expect);
    }
  }
  EXPECT_THROW(position_from_json(Json::array()), ValueError);
}

TEST(Records, GridLadderJsonKeepsFieldOrderAndRoundTrips) {
  GridLadder g{{92.0, 100.0, 108.7}, 2.5, 92.0, 108.7, true};
  Json j = to_json(g);
  EXPECT_EQ(text::dump(j),
            R"({"levels":[92.0,100.0,108.7],"qty_per_level":2.5,"low":92.0,"high":108.7,)"
            R"("stopped":true})");
  // Goes through text and back, not just through the JSON value, so 108.7 must be printed with
  // enough digits to give the same double again.
  EXPECT_EQ(grid_ladder_from_json(text::parse(text::dump(j))), g);
  // Of the five keys, stopped is the one left out here; without it a ladder reads as running.
  j.erase("stopped");
  EXPECT_FALSE(grid_ladder_from_json(j).stopped);

  // An empty levels list is not what these cases are refused for: where it appears, the message
  // names a different field.
  struct Case {
    Json j;
    const char* error;
  } cases[] = {
      {{{"levels", {1.0, "2"}}, {"qty_per_level", 1}, {"low", 1}, {"high", 2}},
       "grid ladder field levels must be a list of numbers"},
      {{{"levels", 1.0}, {"qty_per_level", 1}, {"low", 1}, {"high", 2}},
       "grid ladder field levels must be a list of numbers"},
      {{{"levels", Json::array()}, {"low", 1}, {"high", 2}},
       "grid ladder field qty_per_level is missing"},
      {{{"levels", Json::array()}, {"qty_per_level", 1}, {"low", 1}, {"high", 2},
        {"stopped", 0}},
       "grid ladder field stopped must be true or false"},
      {{{"levels", Json::array()}, {"qty_per_level", 1}, {"low", 1}, {"high", 2}, {"step", 1}},
       "grid ladder field step is not a field"},
  };
  for (const auto& c : cases) {
    try {
      grid_ladder_from_json(c.j);
      ADD_FAILURE() << c.j.dump();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// Meta saved by earlier versions, its keys in the order an order's history set them.
TEST(Records, SavedMetaReadsBackWithEveryKey) {
  // The meta is parsed from text so that its keys arrive in exactly this order, with "lev" ahead
  // of "level" and integers and floats told apart as they would be in a stored file.
  Json j = {{"pair", "BTC/USD"}, {"side", "buy"}, {"qty", 1.0}, {"price", 90.0},
            {"purpose", "grid_buy"}, {"placed_bar", 0},
            {"meta", Json::parse(R"({"post":false,"lev":1,"level":3.0,"step":"x","qty_per_level":2.5,)"
                                 R"("txid":"OABC","kind":"limit","retries":2,"pos_id":1.5,"dead":true,)"
                                 R"("sent_at":1700000000.5,"error":"timeout","intent":4,"entry_id":"OENT"})")}};
  const PendingOrder o = order_from_json(j);
  EXPECT_EQ(o.meta.level, 3);  // the whole key, not a key it starts with; a whole float taken
  EXPECT_EQ(o.meta.qty_per_level, 2.5);
  EXPECT_EQ(o.meta.txid, "OABC");
  EXPECT_EQ(o.meta.kind, "limit");
  EXPECT_EQ(o.meta.entry_id, "OENT");
  EXPECT_EQ(o.meta.post, false);
  EXPECT_EQ(o.meta.retries, 2);
  EXPECT_EQ(o.meta.dead, true);
  EXPECT_EQ(o.meta.sent_at, 1700000000.5);
  EXPECT_EQ(o.meta.error, "timeout");
  EXPECT_EQ(o.meta.intent, 4);
  // Neither an unknown key nor a value of another type is a detail; both are kept as read.
  EXPECT_FALSE(o.meta.step);
  EXPECT_FALSE(o.meta.pos_id);
  // The kept keys stay in the order they were read, and pos_id is among them because 1.5 is not a
  // whole number.
  EXPECT_EQ(text::dump(o.meta.extra), R"({"lev":1,"step":"x","pos_id":1.5})");
  // Written again: the details in one order, the kept keys after them.
  EXPECT_EQ(text::dump(to_json(o.meta)),
            R"({"level":3,"qty_per_level":2.5,"txid":"OABC","kind":"limit","entry_id":"OENT",)"
            R"("post":false,"retries":2,"dead":true,"sent_at":1700000000.5,"error":"timeout",)"
            R"("intent":4,"lev":1,"step":"x","pos_id":1.5})");
  // Equality covers the kept keys as well, so a second reading must sort the same values into
  // details and extras as the first did.
  EXPECT_EQ(order_from_json(to_json(o)), o);
  // A detail set later is written in its place, not as the kept value.
  PendingOrder later = o;
  // The copy still holds pos_id 1.5 among its extras. The writer has to leave that one out once
  // the detail is set, or the old value would return beside the new one.
  later.meta.pos_id = 7;
  EXPECT_EQ(text::dump(to_json(later.meta)).find(R"("pos_id":1.5)"), std::string::npos);
  EXPECT_EQ(order_from_json(to_json(later)).meta.pos_id, 7);
}

TEST(Records, OrderMetaMustCarryWhatItsPurposeNeeds) {
  // An exit order must say which position it closes. The same order is tried with no pos_id, with
  // the text "7" and with the number 7, and just the last is accepted.
  Json exit = {{"pair", "BTC/USD"}, {"side", "sell"}, {"qty", 1.0},   {"price", nullptr},
               {"purpose", "exit"}, {"placed_bar", 3}, {"meta", Json::object()}};
  EXPECT_THROW(order_from_json(exit), ValueError);
  exit["meta"] = {{"pos_id", "7"}};
  EXPECT_THROW(order_from_json(exit), ValueError);
  exit["meta"] = {{"pos_id", 7}};
  EXPECT_NO_THROW(order_from_json(exit));
  Json entry = exit;
  entry["purpose"] = "entry";
  // The engine name must be a known one, even though the key itself is present.
  entry["meta"] = {{"side", "long"}, {"engine", "moon"}};
  EXPECT_THROW(order_from_json(entry), ValueError);
  entry["meta"] = Json::array();
  EXPECT_THROW(order_from_json(entry), ValueError);
  entry["purpose"] = "teleport";
  EXPECT_THROW(order_from_json(entry), ValueError);
}

}  // namespace
}  // namespace qm
