// The pure parts of supervision: finding engines in a `ps` listing and reading the runtime
// file's port.
#include "desktop/core/engines.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/temp_dir.h"

namespace fs = std::filesystem;

namespace qm::desktop {
namespace {

// Feeds fixed text to two parsers, so no engine has to run: made-up `ps` listings go to
// engine_pids_in, and runtime files written into a temporary folder go to read_runtime_port. The
// main listing mixes wanted engines with near misses in program, folder, mode or id, and the
// expected ids stand in listing order. The port cases pair a file's text with the answer it must
// give.
TEST(EnginePids, OnlyEnginesOfThisFolderAndModeAreTaken) {
  const std::string listing =
      "  101 /app/quillmoor-engine --mode paper --port 0 --data-dir /x/Quillmoor --log-file /x/Quillmoor/q.log\n"
      "  102 /app/quillmoor-engine --mode live --port 0 --data-dir /x/Quillmoor --log-file /x/Quillmoor/q.log\r\n"
      "  103 /app/quillmoor-engine --mode paper --port 0 --data-dir /x/Quillmoor-test --log-file q.log\n"
      "  104 /app/quillmoor-engine --mode paperish --data-dir /x/Quillmoor\n"
      "  105 /usr/bin/vim /x/Quillmoor --mode paper --data-dir /x/Quillmoor\n"
      "+106 /app/quillmoor-engine --data-dir /x/Quillmoor --mode paper\n"
      "abc /app/quillmoor-engine --mode paper --data-dir /x/Quillmoor\n"
      "    0 /app/quillmoor-engine --mode paper --data-dir /x/Quillmoor\n"
      "4294967297 /app/quillmoor-engine --mode paper --data-dir /x/Quillmoor\n"
      "  107 /app/quillmoor-engine --mode paper --data-dir /x/Quillmoor/sub\n"
      "  108 /app/quillmoor-engine --mode live --data-dir /x/Quillmoor\n";
  const fs::path dir = "/x/Quillmoor";
  // 103 and 107 drop out because their folders only begin with the wanted path, 104 because
  // paperish is another word than paper, 105 because its program is vim. The abc, 0 and 4294967297
  // lines have no valid id; the last is 2^32 + 1, which cut to 32 bits would pass for process 1.
  EXPECT_EQ(engine_pids_in(listing, dir, Mode::paper), (std::vector<pid_t>{101, 106}));
  EXPECT_EQ(engine_pids_in(listing, dir, Mode::live), (std::vector<pid_t>{102, 108}));
  // Without a mode the mode word doesn't matter, so 104 counts as well.
  EXPECT_EQ(engine_pids_in(listing, dir, std::nullopt), (std::vector<pid_t>{101, 102, 104, 106, 108}));
  // A folder with a blank in its name is matched whole.
  EXPECT_EQ(engine_pids_in("  7 quillmoor-engine --data-dir /h/Application Support/Quillmoor --mode live\n",
                           "/h/Application Support/Quillmoor", Mode::live),
            (std::vector<pid_t>{7}));
  // Here the shorter path is followed by the rest of the folder's name, not by an option.
  EXPECT_TRUE(engine_pids_in("  7 quillmoor-engine --data-dir /h/Application Support/Quillmoor --mode live\n",
                             "/h/Application", Mode::live)
                  .empty());
}

// 65537 gives 1 because the low 16 bits are kept (65536 + 1), while 8798.0 and 8e3 are refused:
// JSON parsing makes them floating-point values.
TEST(RuntimePort, OnlyAWholeNonNegativeNumberCounts) {
  qm::testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  struct Case {
    const char* text;  // nullptr: no file
    std::optional<uint16_t> port;
  } cases[] = {
      {R"({"port": 8798, "host": "127.0.0.1"})", 8798},
      {R"({"port": 0})", 0},
      {R"({"port": 65537})", 1},
      {R"({"port": 8798.0})", std::nullopt},
      {R"({"port": "8798"})", std::nullopt},
      {R"({"port": -1})", std::nullopt},
      {R"({"port": 8e3})", std::nullopt},
      {R"({"host": "127.0.0.1"})", std::nullopt},
      {R"([8798])", std::nullopt},
      {R"({"port": 87)", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(runtime_file(dir, Mode::live));
    if (c.text) std::ofstream(runtime_file(dir, Mode::live)) << c.text;
    EXPECT_EQ(read_runtime_port(dir, Mode::live), c.port) << (c.text ? c.text : "(no file)");
  }
}

}  // namespace
}  // namespace qm::desktop
