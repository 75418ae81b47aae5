// scripts/install-deps: the two package lists (what `make run` installs holds nothing of the
// tests' list, where the service-bringing packages are), and the policy-rc.d step that keeps
// services from starting while the test packages install, run against a folder of the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string SCRIPT = std::string(QM_SOURCE_DIR) + "/scripts/install-deps";

struct Ran {
  int status = -1;
  std::string out;
};

Ran run(const std::string& command) {
  Ran r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The packages of the line "<list>: a b c" in a dry run's output.
std::set<std::string> list_of(const std::string& out, const std::string& list) {
  std::istringstream lines(out);
  std::string line;
  std::set<std::string> packages;
  while (std::getline(lines, line)) {
    if (line.rfind(list + ": ", 0) != 0) continue;
    std::istringstream words(line.substr(list.size() + 2));
    for (std::string w; words >> w;) packages.insert(w);
  }
  return packages;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(InstallDeps, RunInstallsNoTestPackageAndNoService) {
  Ran run_target = run(SCRIPT + " --dry-run run");
  Ran test_target = run(SCRIPT + " --dry-run test");
  ASSERT_EQ(run_target.status, 0) << run_target.out;
  ASSERT_EQ(test_target.status, 0) << test_target.out;

  auto run_list = list_of(run_target.out, "run");
  EXPECT_TRUE(list_of(run_target.out, "test").empty()) << run_target.out;
  // The configure step needs the test libraries' headers, so they come with the build.
  for (const char* needed : {"cmake", "libgtest-dev", "libgmock-dev", "libwebkit2gtk-4.1-dev", "openssh-client"})
    EXPECT_TRUE(run_list.count(needed)) << needed;

  EXPECT_EQ(list_of(test_target.out, "run"), run_list);
  auto test_list = list_of(test_target.out, "test");
  for (const char* service : {"openssh-server", "caddy"}) {
    EXPECT_TRUE(test_list.count(service)) << service;
    EXPECT_FALSE(run_list.count(service)) << service;
  }
  for (const auto& p : run_list) EXPECT_FALSE(test_list.count(p)) << p << " is in both lists";

  EXPECT_EQ(run(SCRIPT + " --dry-run everything").status, 2);
}

// The command sees a policy-rc.d that refuses every start (status 101); afterwards the
// folder holds what it held before, whether the command worked or not.
TEST(InstallDeps, ServicesHeldWhileInstallingThenPolicyRestored) {
  qm::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "sbin";
  fs::create_directory(dir);
  const std::string d = "'" + dir.string() + "'";
  const std::string probe = "sh -c '" + dir.string() + "/policy-rc.d ssh start; echo refused=\\$?'";

  struct Case {
    const char* name;
    const char* previous;  // nullptr: no policy-rc.d before
    const char* then;      // the command's own end
    int status;
  };
  for (const Case& c : {Case{"none before", nullptr, "true", 0}, Case{"one before", "#!/bin/sh\nexit 0\n", "true", 0},
                        Case{"command fails", "#!/bin/sh\nexit 104\n", "false", 1}}) {
    SCOPED_TRACE(c.name);
    if (c.previous) {
      std::ofstream(dir / "policy-rc.d") << c.previous;
      fs::permissions(dir / "policy-rc.d", fs::perms(0750));
    }
    Ran r = run(SCRIPT + " --hold-services " + d + " sh -c \"" + probe + "; " + c.then + "\"");
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find("refused=101"), std::string::npos) << r.out;
    if (c.previous) {
      EXPECT_EQ(slurp(dir / "policy-rc.d"), c.previous);
      EXPECT_EQ(fs::status(dir / "policy-rc.d").permissions(), fs::perms(0750));
      fs::remove(dir / "policy-rc.d");
    }
    EXPECT_TRUE(fs::is_empty(dir)) << "left behind in " << dir;
  }
  EXPECT_EQ(run(SCRIPT + " --hold-services " + d).status, 2);
}

}  // namespace
