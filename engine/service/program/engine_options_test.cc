/*
 * Exercises parse_engine_options() with whole command lines: a full realistic one, the defaults,
 * repeated options, and input that must be refused. Refusals are compared by message text as well
 * as by exception type, so a change of wording in the shared cli helpers can fail these tests.
 */
#include "engine/service/program/engine_options.h"

#include <gtest/gtest.h>

#include "common/cli.h"

namespace qm {
namespace {

TEST(EngineOptions, TheDesktopCommandLine) {
  EngineOptions o = parse_engine_options({"--mode", "live", "--port", "0", "--data-dir", "/d", "--log-file",
                                          "/d/quillmoor_live.log", "--stay-up", "--if-new-preset", "trend_rider",
                                          "--supervisor-pid", "4242", "--confirm-live"});
  EXPECT_EQ(o.mode, Mode::live);
  // A given 0 is stored as a value, unlike the default test below, where the port stays unset.
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.data_dir, std::filesystem::path("/d"));
  EXPECT_EQ(o.log_file, std::filesystem::path("/d/quillmoor_live.log"));
  EXPECT_TRUE(o.stay_up);
  EXPECT_EQ(o.if_new_preset, "trend_rider");
  EXPECT_EQ(o.supervisor_pid, 4242);
  EXPECT_TRUE(o.confirm_live);
  EXPECT_FALSE(o.strict_port);
  EXPECT_FALSE(o.no_fetch);
}

TEST(EngineOptions, DefaultsAndRepeats) {
  EngineOptions d = parse_engine_options({});
  EXPECT_EQ(d.mode, Mode::paper);
  EXPECT_EQ(d.host, "127.0.0.1");
  // The parser does not fill in the mode's port; it leaves the field empty, and default_port()
  // supplies the number separately.
  EXPECT_FALSE(d.port);
  EXPECT_EQ(d.poll, 30.0);
  EXPECT_EQ(d.supervisor_pid, 0);
  EXPECT_FALSE(d.preset || d.config || d.pairs || d.data_dir || d.log_file || d.if_new_preset);
  EXPECT_EQ(default_port(Mode::paper), 8798);
  EXPECT_EQ(default_port(Mode::live), 8797);

  // Mixes the "--name value" and "--name=value" forms. In "--set=b=x y" only the first "="
  // separates the option from its value, so "b=x y" arrives whole, and the later paper replaces
  // live.
  EngineOptions o = parse_engine_options({"--mode", "live", "--mode=paper", "--set", "a=1", "--set=b=x y", "--port",
                                          "9000", "--port", "9001", "--set", "c=[1, 2]", "--stay-up", "--stay-up",
                                          "--poll", "2.5", "--pairs", "", "--strict-port", "--no-fetch"});
  EXPECT_EQ(o.mode, Mode::paper);
  EXPECT_EQ(o.set, (std::vector<std::string>{"a=1", "b=x y", "c=[1, 2]"}));
  EXPECT_EQ(o.port, 9001);
  EXPECT_EQ(o.poll, 2.5);
  EXPECT_EQ(o.pairs, "");  // given, though empty
  EXPECT_TRUE(o.stay_up && o.strict_port && o.no_fetch);
}

TEST(EngineOptions, WhatDoesNotParseIsAUsageErrorNamingTheOption) {
  struct Case {
    std::vector<std::string> args;
    // Only has to occur somewhere in the error text, so the entries that hold a bare option name
    // leave the rest of the wording open.
    const char* message;
  };
  // The "-1" rows also show that a value starting with a dash is taken as the option's value and
  // refused by the range check, not read as another option. Zero is refused for --poll but
  // accepted for --port and --supervisor-pid.
  const Case cases[] = {
      {{"--mode", "sim"}, "--mode: 'sim' is not one of paper, live"},
      {{"--port", "http"}, "--port: 'http' is not a whole number from 0 to 65535"},
      {{"--port", "70000"}, "--port: '70000' is not a whole number from 0 to 65535"},
      {{"--port", "-1"}, "--port: '-1' is not a whole number from 0 to 65535"},
      {{"--port", "8798x"}, "--port: '8798x' is not a whole number from 0 to 65535"},
      {{"--poll", "-1"}, "--poll: '-1' is not a number above 0"},
      {{"--poll", "0"}, "--poll: '0' is not a number above 0"},
      {{"--poll", "nan"}, "--poll: 'nan' is not a number above 0"},
      {{"--poll", "inf"}, "--poll: 'inf' is not a number above 0"},
      {{"--supervisor-pid", "1.5"}, "--supervisor-pid: '1.5' is not a whole number from 0 to 4194304"},
      {{"--frobnicate"}, "unknown option or argument --frobnicate"},
      {{"stray"}, "unknown option or argument stray"},
      {{"--port"}, "--port"},
      {{"-m", "paper"}, "-m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    try {
      parse_engine_options(c.args);
      // Reached only when nothing was thrown; it records the failure without stopping, so the
      // remaining cases still run.
      ADD_FAILURE() << "parsed";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // The message must stay on one line; the usage text travels separately in usage().
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(parse_engine_options({"--help"}), HelpRequested);
  try {
    parse_engine_options({"--version"});
    ADD_FAILURE() << "no version";
  } catch (const HelpRequested& v) {
    // The parser adds the line feed itself, so the text can be printed as it is.
    EXPECT_EQ(std::string(v.what()), "quillmoor-engine " + cli::build_version() + "\n");
  }
}

}  // namespace
}  // namespace qm
