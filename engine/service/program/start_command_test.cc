/*
 * Checks the quoting against a real shell and the finished command against expected text.
 * shell_reads runs a line through popen, so the quoting is judged by what /bin/sh makes of it and
 * not by how it looks. The command cases use a temporary folder as the default one, which keeps
 * them independent of the user's own folders.
 */
#include "engine/service/program/start_command.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "common/testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// What /bin/sh makes of `line` as the arguments of printf '[%s]'.
std::string shell_reads(const std::string& line) {
  // printf repeats its format for each argument, so an unquoted a b would come back as [a][b]
  // instead of [a b].
  std::string cmd = "printf '[%s]' " + line;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 256> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(StartCommand, EveryWordReachesTheShellUnchanged) {
  for (std::string word : {"/opt/quillmoor/lib/quillmoor/quillmoor-engine", "a b", "it's", "$HOME `id` \"q\"",
                           "*", "~/x", "", "semi;colon|pipe&", "line\nbreak", "ünï"}) {
    EXPECT_EQ(shell_reads(shell_word(word)), "[" + word + "]") << word;
  }
  EXPECT_EQ(shell_word("/usr/lib/quillmoor/quillmoor-engine"), "/usr/lib/quillmoor/quillmoor-engine");
  EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
}

TEST(StartCommand, NamesTheEngineItsModeAndAFolderThatIsNotTheDefault) {
  testing::TempDir tmp;
  const fs::path dflt = tmp.path() / "Quillmoor";
  const fs::path other = tmp.path() / "my bots";
  // Only the default folder is created; the other one stays missing, so paths that do not exist
  // are resolved here too.
  fs::create_directories(dflt);
  const fs::path engine = "/opt/q/quillmoor-engine";
  struct Case {
    Mode mode;
    std::optional<fs::path> dir;
    std::string want;
  };
  // The default folder appears in three spellings: as it is, with a trailing slash, and through
  // sub/.., where sub is never created. Each must compare equal to the default and so add no
  // --data-dir. The other folder has a space in its name and is therefore expected in quotes.
  for (const Case& c : std::vector<Case>{
           {Mode::paper, std::nullopt, "/opt/q/quillmoor-engine --mode paper"},
           {Mode::live, std::nullopt, "/opt/q/quillmoor-engine --mode live --confirm-live"},
           {Mode::paper, dflt, "/opt/q/quillmoor-engine --mode paper"},
           {Mode::paper, dflt / "", "/opt/q/quillmoor-engine --mode paper"},
           {Mode::paper, dflt / "sub" / "..", "/opt/q/quillmoor-engine --mode paper"},
           {Mode::live, other, "/opt/q/quillmoor-engine --mode live --confirm-live --data-dir '" + other.string() + "'"},
       })
    EXPECT_EQ(start_command(c.mode, Market::kraken, engine, c.dir, dflt), c.want) << c.want;
  // A folder given relative to where the engine started is named whole.
  EXPECT_EQ(start_command(Mode::paper, Market::kraken, engine, fs::path("rel"), dflt),
            "/opt/q/quillmoor-engine --mode paper --data-dir " +
                shell_word(fs::weakly_canonical(fs::current_path() / "rel").string()));
  // The stand-in exchange's bot comes back with the exchange itself.
  EXPECT_EQ(start_command(Mode::paper, Market::test, engine, other, dflt), "make run");
}

}  // namespace
}  // namespace qm
