// The candle store: candles.db, every downloaded candle per pair and candle size in one
// table `candles` keyed by (pair, tf, t). WAL journal, so readers keep reading while the
// one writer writes; a connection waits up to 30 seconds for a lock before it fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/market.h"
#include "common/sqlite.h"
#include "common/user_files/file_names.h"

namespace qm {

// One row of CandleStore::summary().
struct CandleSeriesInfo {
  std::string pair;
  int64_t tf = 0;  // minutes
  int64_t count = 0;
  int64_t first_t = 0;
  int64_t last_t = 0;
  bool operator==(const CandleSeriesInfo&) const = default;
};

class CandleStore {
 public:
  static constexpr const char* FILE_NAME = files::CANDLES;
  static constexpr int BUSY_TIMEOUT_MS = 30'000;

  // Opens (creating when needed, owner-only) candles.db in `dir`, else in the default data
  // folder (default_data_dir: a developer build's own folder, the packaged program's user
  // data folder), and creates the table when absent. Throws sqlite::Error on a bad file.
  explicit CandleStore(const std::optional<std::filesystem::path>& dir = std::nullopt);

  const std::filesystem::path& path() const { return path_; }

  // Writes every candle as a row of (pair, tf_min), a candle whose key exists replacing
  // that row whole, in one transaction; returns candles.size(). Every candle is checked
  // first (prices and volume finite and not negative): a bad one throws ValueError and
  // nothing of the list is written.
  size_t upsert(const std::string& pair, int tf_min, const Candles& candles);

  // Candles of (pair, tf_min) by t ascending; `since` keeps t >= since and `until` keeps
  // t <= until, each only when not 0. Throws ValueError on a row that is not a candle.
  Candles load(const std::string& pair, int tf_min, int64_t since = 0, int64_t until = 0);

  // The newest stored t of (pair, tf_min), or nullopt when none is stored.
  std::optional<int64_t> latest_t(const std::string& pair, int tf_min);

  // One row per stored (pair, tf), ordered by pair and then tf.
  std::vector<CandleSeriesInfo> summary();
  // The newest stored candle of (pair, tf_min) with t <= until (any when until is none),
  // or nullopt. Throws ValueError on a row that is not a candle.
  std::optional<Candle> last_at_or_before(const std::string& pair, int tf_min,
                                          std::optional<int64_t> until);
  // SQLite's data_version of this connection: it changes whenever another connection
  // commits a change to the file.
  int64_t data_version();

  // Closes the connection; any later call throws sqlite::Error.
  void close() { db_.close(); }

 private:
  std::filesystem::path path_;
  sqlite::Database db_;
};

}  // namespace qm
