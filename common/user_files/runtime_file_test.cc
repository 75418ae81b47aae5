// The runtime file: what the engine writes, the reader the desktop program uses.
#include "common/user_files/runtime_file.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/temp_dir.h"

namespace qm {
namespace {

// Checks the writer of the runtime file against its strict reader. One test writes through
// write_runtime_info and reads the same folder back; the other puts hand-made texts in the file's
// place and looks only at whether read_runtime_info gives an answer. Each test works in a TempDir
// of its own, so neither sees the other's file.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(RuntimeFile, WhatIsWrittenIsReadBack) {
  testing::TempDir dir;
  write_runtime_info(dir.path(), "live", "127.0.0.1", 43210, "/home/u/.quillmoor/api_token");
  auto info = read_runtime_info(dir.path(), "live");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->port, 43210);
  EXPECT_EQ(info->host, "127.0.0.1");
  // The writer records its own process id, and here the test process is the writer.
  EXPECT_EQ(info->pid, static_cast<int64_t>(::getpid()));
  EXPECT_EQ(info->mode, "live");
  EXPECT_EQ(info->app, "Quillmoor");
  EXPECT_GT(info->started_ts, 0.0);
  EXPECT_EQ(info->token_file, "/home/u/.quillmoor/api_token");
  EXPECT_FALSE(read_runtime_info(dir.path(), "paper").has_value());  // another mode's file
}

TEST(RuntimeFile, AFileThatCannotBeTrustedReadsAsNone) {
  testing::TempDir dir;
  // Holds every member but the port, and the closing brace, so that a case only needs an opening
  // such as {"port": 8000, in front. Cases that vary another member spell out the whole object.
  const std::string good_tail =
      R"("host": "127.0.0.1", "pid": 7, "mode": "paper", "app": "Quillmoor", "started_ts": 1.5, "token_file": "t"})";
  const std::filesystem::path file = dir.path() / "runtime_paper.json";
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {"good", R"({"port": 8000, )" + good_tail, true},
      {"highest port", R"({"port": 65535, )" + good_tail, true},
      {"unknown member ignored", R"({"extra": [1], "port": 8000, )" + good_tail, true},
      {"port 0", R"({"port": 0, )" + good_tail, false},
      {"port too high", R"({"port": 65536, )" + good_tail, false},
      {"port as text", R"({"port": "8000", )" + good_tail, false},
      {"port with a fraction", R"({"port": 8000.5, )" + good_tail, false},
      {"no port", "{" + good_tail, false},
      {"not JSON", "{\"port\": 80", false},
      {"a list", "[1, 2]", false},
      {"empty", "", false},
      {"pid 0", R"({"port": 8000, "host": "h", "pid": 0, "mode": "paper", "app": "Quillmoor", "started_ts": 1, "token_file": "t"})", false},
      {"no token_file", R"({"port": 8000, "host": "h", "pid": 7, "mode": "paper", "app": "Quillmoor", "started_ts": 1})", false},
      {"started_ts as text", R"({"port": 8000, "host": "h", "pid": 7, "mode": "paper", "app": "Quillmoor", "started_ts": "1", "token_file": "t"})", false},
      {"mode of the other file", R"({"port": 8000, "host": "h", "pid": 7, "mode": "live", "app": "Quillmoor", "started_ts": 1, "token_file": "t"})", false},
  };
  for (const Case& c : cases) {
    // The stream truncates the file and closes before write_text returns, so each case is fully
    // written when it is read, and a short text such as "[1, 2]" keeps no rest of the longer one
    // before it.
    write_text(file, c.text);
    EXPECT_EQ(read_runtime_info(dir.path(), "paper").has_value(), c.readable) << c.name;
  }
  std::filesystem::remove(file);
  EXPECT_FALSE(read_runtime_info(dir.path(), "paper").has_value()) << "missing file";
}

}  // namespace
}  // namespace qm
