// StateStore: the order intents of the live bot, table `intents` of the state file. A row
// is written before its order is sent and closed by the save that holds the order's
// outcome; the rows left open at a start are the orders a crash may have hidden. Table
// `cancels` holds the exchange ids the bot set out to cancel, so that an order it cancelled
// just before a crash is not taken for one cancelled by someone else.
#include "engine/service/store/state_store.h"

namespace qm {

int64_t StateStore::open_intent(double at, const Json& order) {
  sqlite::Transaction tx(db_);
  auto st = db_.prepare("INSERT INTO intents (at, order_json) VALUES (?1, ?2)");
  st.bind(1, at).bind(2, text::dump(order));
  st.run();
  auto id = db_.prepare("SELECT last_insert_rowid()");
  id.step();
  const int64_t out = id.column_int64(0);
  tx.commit();
  return out;
}

void StateStore::intent_placed(int64_t id, const std::string& txid) {
  auto st = db_.prepare("UPDATE intents SET txid = ?2 WHERE id = ?1");
  st.bind(1, id).bind(2, txid);
  st.run();
}

std::vector<OrderIntent> StateStore::open_intents() {
  auto st = db_.prepare("SELECT id, at, order_json, txid FROM intents WHERE open = 1 ORDER BY id");
  std::vector<OrderIntent> out;
  while (st.step()) {
    OrderIntent i;
    i.id = st.column_int64(0);
    i.at = st.column_double(1);
    i.order = text::parse(st.column_text(2));
    if (!st.column_is_null(3)) i.txid = st.column_text(3);
    out.push_back(std::move(i));
  }
  return out;
}

int64_t StateStore::open_intent_count() {
  auto st = db_.prepare("SELECT COUNT(*) FROM intents WHERE open = 1");
  st.step();
  return st.column_int64(0);
}

std::vector<std::string> StateStore::intent_txids() {
  auto st = db_.prepare("SELECT txid FROM intents WHERE txid IS NOT NULL ORDER BY id");
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.column_text(0));
  return out;
}

void StateStore::cancel_intent(double at, const std::string& txid) {
  auto st = db_.prepare("INSERT OR IGNORE INTO cancels (txid, at) VALUES (?1, ?2)");
  st.bind(1, txid).bind(2, at);
  st.run();
}

bool StateStore::cancel_intended(const std::string& txid) {
  auto st = db_.prepare("SELECT 1 FROM cancels WHERE txid = ?1");
  st.bind(1, txid);
  return st.step();
}

}  // namespace qm
