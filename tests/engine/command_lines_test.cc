// Every program keeps one command-line convention: bad usage ends with status 2 and one line
// on standard error naming the option (and a number's range); --help and --version answer
// with status 0; settings that fail the check end with their "bad config: ..." text and
// status 1, a pair listed twice among them.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cli.h"
#include "common/testing/temp_dir.h"
#include "tests/support/build_dir.h"
#include "tests/support/engine_process.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

struct Ran {
  // The -1 marks a result that was not filled in: run() itself gives an exit status from 0 to 255,
  // or 128 plus a signal number.
  int status = -1;
  std::string out, err;
};

// GoogleTest builds a new fixture for each test, so each test gets its own folder, while the runs
// inside one test share it and reuse the same two output files.
class CommandLines : public ::testing::Test {
 protected:
  testing::TempDir dir;

  // Runs a program of the build with the arguments; its data goes to the test's folder.
  Ran run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{(testing::bin_dir() / program).string()};
    // The list must be complete before the loop below takes pointers into it, since growing the
    // vector later could move the strings and leave those pointers dangling.
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    // execv finds the end of the argument list by this null pointer.
    cargs.push_back(nullptr);
    const fs::path out = dir.path() / "out.txt", err = dir.path() / "err.txt";
    // Built before the fork and kept in a named string, because putenv stores the pointer itself
    // and not a copy; the text has to last until execv hands it to the new program.
    const std::string home = "QUILLMOOR_HOME=" + (dir.path() / "home").string();
    // The child sends its output to the two files, truncating what an earlier run left, and then
    // becomes the program. If execv returns at all it has failed, and _exit(127) ends the child
    // without running the test process's exit handlers.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
      ::putenv(const_cast<char*>(home.c_str()));
      ::execv(cargs[0], cargs.data());
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    // The files are read only after waitpid, when the program has ended and its output is
    // complete. A normal exit gives its own status; a death by signal gives 128 plus the number,
    // so SIGKILL (9) shows as 137 and cannot pass for status 0, 1 or 2.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), testing::read_text(out), testing::read_text(err)};
  }
};

TEST_F(CommandLines, BadUsageEndsWithStatusTwoAndOneLine) {
  const std::string d = dir.path().string();
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string line;
  };
  // Several values sit just outside the range their message names: 65536 against a top of 65535,
  // and 0 against a bottom of 1. The empty argument list checks that a missing command is reported
  // too.
  const Case cases[] = {
      {"quillmoor-engine", {"--poll", "-1"}, "quillmoor-engine: --poll: '-1' is not a number above 0"},
      {"quillmoor-engine", {"--port", "65536"}, "quillmoor-engine: --port: '65536' is not a whole number from 0 to 65535"},
      {"quillmoor-engine", {"--mode"}, "quillmoor-engine: --mode: a value is missing"},
      {"quillmoor-live", {"paper", "--poll", "-1"}, "quillmoor-live: --poll: '-1' is not a number above 0"},
      {"quillmoor-live", {"paper", "--frobnicate"}, "quillmoor-live: unknown option or argument --frobnicate"},
      {"quillmoor-live", {"nap"}, "quillmoor-live: command: 'nap' is not one of paper, live, status, resume, reset, smoke"},
      {"quillmoor-live", {"status", "--mode", "sim"}, "quillmoor-live: --mode: 'sim' is not one of paper, live"},
      {"quillmoor-live", {"paper", "--poll"}, "quillmoor-live: --poll: a value is missing"},
      {"quillmoor-live", {}, "quillmoor-live: command is required"},
      {"quillmoor-backtest", {"--bars", "0"}, "quillmoor-backtest: --bars: '0' is not a whole number from 1 to 10000000"},
      {"quillmoor-backtest", {"--bars", "-3"}, "quillmoor-backtest: --bars: '-3' is not a whole number from 1 to 10000000"},
      {"quillmoor-backtest", {"--tf", "2h"}, "quillmoor-backtest: --tf: '2h' is not one of 15m, 1h, 4h, 1d"},
      {"quillmoor-backtest", {"--balance", "lots"}, "quillmoor-backtest: --balance: 'lots' is not a number"},
      {"quillmoor-data", {"synth", "--bars", "0", "--data-dir", d}, "quillmoor-data: --bars: '0' is not a whole number from 1 to 10000000"},
      {"quillmoor-data", {"fetch", "--tf", "2h", "--data-dir", d}, "quillmoor-data: --tf: unknown timeframe '2h' — use 15m, 1h, 4h, 1d or all"},
      {"quillmoor-data", {"bogus"}, "quillmoor-data: command: 'bogus' is not one of fetch, record, summary, synth"},
      {"quillmoor-settings-check", {"--frobnicate"}, "quillmoor-settings-check: unknown option or argument --frobnicate"},
      {"quillmoor-settings-check", {"defaults.json"}, "quillmoor-settings-check: unknown option or argument defaults.json"},
      {"quillmoor-page-words", {"engine_words.js"}, "quillmoor-page-words: unknown option or argument engine_words.js"},
      {"quillmoor-test-exchange", {"--port", "-1"}, "quillmoor-test-exchange: --port: '-1' is not a whole number from 0 to 65535"},
      {"quillmoor-test-exchange", {"--api-key", "nocolon"}, "quillmoor-test-exchange: --api-key: 'nocolon' is not KEY:SECRET"},
      {"quillmoor-crash-runner", {"--data-dir", d, "--step-max", "0"}, "quillmoor-crash-runner: --step-max: '0' is not a whole number from 1 to 100"},
  };
  for (const Case& c : cases) {
    // The trace names the program and its first argument, with a guard for the case that has no
    // arguments, where args[0] would not exist.
    SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]));
    Ran r = run(c.program, c.args);
    EXPECT_EQ(r.status, cli::USAGE_STATUS);
    // Whole-text equality, so a second line or an extra warning fails the case as surely as a
    // wrong message.
    EXPECT_EQ(r.err, c.line + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CommandLines, EveryProgramAnswersHelpAndVersion) {
  for (const char* program : {"quillmoor-engine", "quillmoor-live", "quillmoor-backtest", "quillmoor-data",
                              "quillmoor-settings-check", "quillmoor-test-exchange", "quillmoor-crash-runner",
                              "quillmoor-page-words"}) {
    SCOPED_TRACE(program);
    Ran help = run(program, {"--help"});
    EXPECT_EQ(help.status, 0);
    // The help text goes to standard output and must at least mention --version; the rest of its
    // wording is free to change.
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
    Ran version = run(program, {"--version"});
    EXPECT_EQ(version.status, 0);
    // The program name becomes a std::string first, since two C strings cannot be joined with +.
    EXPECT_EQ(version.out, std::string(program) + " " + cli::build_version() + "\n");
  }
}

// The settings check builds the record the engine would, from the same options; a record
// that fails ends with its text and status 1, a pair listed twice included.
TEST_F(CommandLines, SettingsAreCheckedAsTheEngineBuildsThem) {
  Ran defaults = run("quillmoor-settings-check", {});
  EXPECT_EQ(defaults.status, 0);
  EXPECT_NE(defaults.out.find("problems: []\nbreak-even move at tier1 limit: 0.80%\n"), std::string::npos)
      << defaults.out;

  const fs::path file = dir.path() / "c.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program reads it.
  std::ofstream(file) << R"({"timeframe": "1h", "fee_tier": "tier5"})";
  // Three sources are combined here: a preset, a file and two --set options, the second with a
  // misspelt key.
  Ran given = run("quillmoor-settings-check",
                  {"--preset", "trend_rider", "--config", file.string(), "--set", "max_positions=2", "--set",
                   "max_positons=3"});
  EXPECT_EQ(given.status, 0) << given.err;
  // The output is the settings as JSON followed by the "problems:" line, so the text is cut at
  // that line before parsing.
  Json cfg = Json::parse(given.out.substr(0, given.out.find("\nproblems:")));
  EXPECT_EQ(cfg["timeframe"], "1h");
  EXPECT_EQ(cfg["maker_fee_pct"], 0.0015);
  EXPECT_EQ(cfg["max_positions"], 2);
  // The misspelt key brings a warning but leaves status 0, and its 3 does not replace the 2 given
  // under the right name.
  EXPECT_EQ(given.err, "warning: --set max_positons: no setting has this key (nearest: max_positions); it is "
                       "kept but means nothing to the bot\n");

  struct Case {
    const char* program;
    std::vector<std::string> args;
  };
  const std::string d = dir.path().string();
  // The same doubled pair arrives through --pairs and through a JSON list in --set, and in three
  // programs, and each must give the same text.
  const Case doubled[] = {
      {"quillmoor-settings-check", {"--pairs", "BTC/USD,ETH/USD,BTC/USD"}},
      {"quillmoor-settings-check", {"--set", R"(pairs=["BTC/USD","BTC/USD"])"}},
      {"quillmoor-backtest", {"--synthetic", "--bars", "300", "--pairs", "BTC/USD,BTC/USD"}},
      {"quillmoor-live", {"paper", "--once", "--no-fetch", "--data-dir", d, "--pairs", "BTC/USD,BTC/USD"}},
  };
  for (const Case& c : doubled) {
    SCOPED_TRACE(c.program);
    Ran r = run(c.program, c.args);
    // Status 1 and not 2: the command line itself is well formed, and it is the resulting settings
    // that fail.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "bad config: pairs lists BTC/USD more than once\n");
  }
}

}  // namespace
}  // namespace qm
