// The packaged program end to end: what `cmake --install` of this build puts in a prefix,
// and a release that the release tool makes from it, served on 127.0.0.1 and installed
// through the updater; the updated copy then finds its server installer and starts its
// engine without --data-dir, in the user's data folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/build_info.h"
#include "desktop/core/app_state.h"
#include "desktop/core/legal.h"
#include "desktop/core/server_record.h"
#include "desktop/core/update.h"
#include "desktop/remote/server_install.h"
#include "tests/support/build_dir.h"
#include "tests/support/engine_process.h"
#include "tests/support/update_fixture.h"

namespace qm::desktop {
namespace {

using namespace qm::desktop::testing;
using qm::testing::EngineProcess;

const std::vector<std::string> PROGRAMS = {"quillmoor", "quillmoor-engine", "quillmoor-live", "quillmoor-backtest",
                                           "quillmoor-data"};

// Every symbolic link under `dir`, as paths below it.
std::vector<std::string> links_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_symlink()) out.push_back(fs::relative(e.path(), dir).string());
  return out;
}

// Whether the program still carries its symbol table or debug sections.
bool carries_symbols(const fs::path& program) {
  std::string bytes = read_file(program);
  return bytes.find(std::string(".symtab\0", 8)) != std::string::npos ||
         bytes.find(std::string(".debug_info\0", 12)) != std::string::npos;
}

TEST(InstallTree, HoldsTheWholeProgramAsStrippedRealFilesWithLinksFromBin) {
  TempDir tmp;
  const fs::path prefix = tmp.path() / "prefix", lib = prefix / "lib" / "quillmoor";
  run("cmake --install '" + qm::testing::build_dir().string() + "' --prefix '" + prefix.string() + "'");

  EXPECT_EQ(links_under(lib), std::vector<std::string>{});
  for (const auto& p : PROGRAMS) {
    SCOPED_TRACE(p);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(lib / p)));
    EXPECT_EQ(::access((lib / p).c_str(), X_OK), 0);
    EXPECT_FALSE(carries_symbols(lib / p));
    if (p == "quillmoor-engine") continue;  // started by the desktop program, not by users
    // bin/<program> leads into the program folder, by a path that stays inside the prefix.
    ASSERT_TRUE(fs::is_symlink(prefix / "bin" / p));
    EXPECT_EQ(fs::read_symlink(prefix / "bin" / p), fs::path("../lib/quillmoor") / p);
    EXPECT_EQ(fs::canonical(prefix / "bin" / p), fs::canonical(lib / p));
  }
  for (const char* file : {"presets.json", "webui/index.html", "webui/js/vendor/qrcode.js", PACKAGED_MARK,
                           "server/install.sh", "server/app/quillmoor-engine", "server/app/presets.json",
                           "server/app/webui/index.html", "server/app/packaged"})
    EXPECT_TRUE(fs::is_regular_file(lib / file)) << file;
  EXPECT_FALSE(carries_symbols(lib / "server" / "app" / "quillmoor-engine"));
  for (const char* file : {"applications/com.pellacor.Quillmoor.desktop", "metainfo/com.pellacor.Quillmoor.metainfo.xml",
                           "icons/hicolor/scalable/apps/com.pellacor.Quillmoor.svg",
                           "icons/hicolor/128x128/apps/com.pellacor.Quillmoor.png"})
    EXPECT_TRUE(fs::is_regular_file(prefix / "share" / file)) << file;
  EXPECT_NE(read_file(prefix / "share/applications/com.pellacor.Quillmoor.desktop").find("\nIcon=com.pellacor.Quillmoor\n"),
            std::string::npos);
  // The build's own programs stay developer programs.
  EXPECT_FALSE(fs::exists(qm::testing::bin_dir() / PACKAGED_MARK));
}

TEST(InstallTree, AReleaseOfItInstallsThroughTheUpdaterAndRuns) {
  TempDir tmp;
  const fs::path keys = tmp.path() / "keys", out = tmp.path() / "release", app = tmp.path() / "opt" / "quillmoor";
  fs::create_directories(keys);
  fs::create_directories(app);
  write_file(app / "quillmoor", "#!/bin/sh\necho old\n");
  SigningKey ours = make_key(keys, "ours");
  UpdateServer server;

  const std::string tool = std::string(QM_SOURCE_DIR) + "/scripts/make-update-release '" +
                           qm::testing::build_dir().string() + "' ";
  const std::string rest = " '" + server.url("/r") + "' '" + ours.secret.string() + "' '" + out.string() + "'";
  // A release must say the version its program says, or the updated copy is offered it again.
  EXPECT_NE(std::system((tool + "9.9.9" + rest + " 2>/dev/null").c_str()), 0);
  run(tool + QM_APP_VERSION + rest);
  const std::string package = std::string("quillmoor-") + QM_APP_VERSION + "-linux-x86_64.tar.gz";
  server.set("/latest.json", {read_file(out / "latest.json")});
  server.set("/r/" + package, {read_file(out / package), true, "", 1 << 20});

  UpdateSettings settings;
  settings.endpoint = server.url("/latest.json");
  settings.public_key = ours.key_line();
  settings.current_version = "0.0.1";
  settings.fetch.allow_loopback_http = true;
  Json offer = check_update(settings);
  EXPECT_EQ(offer["version"], QM_APP_VERSION);
  UpdateHooks hooks;
  hooks.progress = [](const Json&) {};
  hooks.stop_engines = [] { return std::pair<bool, bool>{false, false}; };
  hooks.server_saved = [] { return false; };
  hooks.start_engines = [](bool) {};
  hooks.probe = [](const fs::path&) { return 0; };
  int restarts = 0;
  hooks.restart = [&](const fs::path& dir) {
    EXPECT_EQ(dir, app);
    ++restarts;
  };
  install_update(settings, app, hooks);
  ASSERT_EQ(restarts, 1);
  EXPECT_NE(read_file(app / "quillmoor"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(links_under(app), std::vector<std::string>{});

  // "Run on a server", first step: the installer is found in the updated copy; the run then
  // stops at the address, which is refused before anything connects.
  const fs::path data = tmp.path() / "desktop-data";
  fs::create_directories(data);
  ASSERT_FALSE(record_legal_acceptance(data, 1766000000).has_value());
  {
    AppState state(data, app);
    auto result = run_server_install(state, "-oProxyCommand=x", false, QM_APP_VERSION);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().find("isn't inside this build"), std::string::npos) << result.error();
    EXPECT_EQ(read_file(install_log_path(data)).rfind("==> Connecting to the server\n", 0), 0u)
        << read_file(install_log_path(data));
  }

  // Its tools and its engine, with no --data-dir, keep their files in
  // $XDG_DATA_HOME/Quillmoor, owner-only; as the packaged program the engine takes no token
  // from the environment.
  const fs::path home = tmp.path() / "home", settings_dir = tmp.path() / "settings";
  const fs::path user_data = tmp.path() / "xdg" / "Quillmoor";
  fs::create_directories(home);
  run("env HOME='" + home.string() + "' XDG_DATA_HOME='" + (tmp.path() / "xdg").string() + "' '" +
      (app / "quillmoor-data").string() + "' summary");
  struct stat st{};
  ASSERT_EQ(::stat((user_data / "candles.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EngineProcess engine(settings_dir, user_data, {"--mode", "paper", "--port", "0", "--stay-up", "--no-fetch"},
                       {{"HOME", home.string()},
                        {"XDG_DATA_HOME", (tmp.path() / "xdg").string()},
                        {"QUILLMOOR_API_TOKEN", "from-the-environment"}},
                       app / "quillmoor-engine");
  ASSERT_GT(engine.wait_ready(), 0) << engine.output();
  EXPECT_NE(engine.output().find("(token from " + (settings_dir / "api_token").string()), std::string::npos)
      << engine.output();
  ASSERT_EQ(::stat((user_data / "state_paper.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* file : {"state_paper.db", "candles.db", "runtime_paper.json"})
    EXPECT_FALSE(fs::exists(app / file)) << file;
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.wait_exit(), 0) << engine.output();
}

}  // namespace
}  // namespace qm::desktop
