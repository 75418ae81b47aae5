// Settings folder, private files and the token: modes, atomic replacement, the developer
// build's environment, and one token for engines that make it together.
#include "common/user_files/key_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace fs = std::filesystem;

namespace qm {
namespace {

// Hands out bytes 0, 1, 2... (or runs a hook first).
class CountingRandom : public RandomSource {
 public:
  explicit CountingRandom(unsigned char start = 0) : next_(start) {}
  std::function<void()> before;  // runs once, at the first call
  std::string bytes(std::size_t n) override {
    if (before) {
      auto hook = std::move(before);
      before = nullptr;
      hook();
    }
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(next_++);
    return out;
  }

 private:
  unsigned char next_;
};

struct TestEnv {
  testing::TempDir tmp;
  std::map<std::string, std::string> vars;
  CountingRandom random;
  KeyEnv env(bool developer = true) {
    KeyEnv e;
    e.developer = developer;
    e.var = [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.random = &random;
    return e;
  }
  TestEnv() { vars["HOME"] = tmp.path().string(); }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets the process umask for the life of the object.
struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

TEST(KeyFilesTest, SettingsFolderIsMadeOwnerOnlyAtEveryCall) {
  Umask wide(0);
  TestEnv t;
  KeyEnv env = t.env();
  fs::path dir = config_dir(env);
  EXPECT_EQ(dir, t.tmp.path() / ".quillmoor");
  EXPECT_EQ(mode_of(dir), 0700u);
  fs::permissions(dir, fs::perms::all);
  config_dir(env);
  EXPECT_EQ(mode_of(dir), 0700u);

  t.vars["QUILLMOOR_HOME"] = (t.tmp.path() / "a" / "b").string();
  EXPECT_EQ(config_dir(env), t.tmp.path() / "a" / "b");
  EXPECT_EQ(mode_of(t.tmp.path() / "a" / "b"), 0700u);
  t.vars["QUILLMOOR_HOME"] = "";
  EXPECT_EQ(settings_dir_path(env), t.tmp.path() / ".quillmoor");
}

TEST(KeyFilesTest, PrivateWriteIsOwnerOnlyWhateverTheUmaskOrAnOldTemporaryFile) {
  Umask wide(0);
  TestEnv t;
  fs::path target = t.tmp.path() / "credentials.json";
  // A world-readable file left at the old fixed temporary name, and an old target.
  std::ofstream(target.string() + ".tmp") << "left over";
  fs::permissions(target.string() + ".tmp", fs::perms::all);
  std::ofstream(target) << "old";
  fs::permissions(target, fs::perms::all);

  write_private(target, "{\"key\": \"k\", \"secret\": \"s\"}");
  EXPECT_EQ(slurp(target), "{\"key\": \"k\", \"secret\": \"s\"}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(slurp(target.string() + ".tmp"), "left over");
  // Nothing else is left beside it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(t.tmp.path())) files += e.path().filename().string().rfind("credentials.json.tmp.", 0) == 0;
  EXPECT_EQ(files, 0);
}

TEST(KeyFilesTest, PrivateWriteFailsWithoutTouchingTheTarget) {
  TestEnv t;
  fs::path target = t.tmp.path() / "missing-folder" / "api_token";
  EXPECT_THROW(write_private(target, "x"), std::runtime_error);
  EXPECT_FALSE(fs::exists(target));
}

TEST(KeyFilesTest, TokenIsMadeOnceAndKeptAcrossCalls) {
  TestEnv t;
  KeyEnv env = t.env();
  auto [token, source] = token_and_source(env);
  // 18 bytes 0..17 in URL-safe base64 without padding.
  EXPECT_EQ(token, "AAECAwQFBgcICQoLDA0ODxAR");
  EXPECT_EQ(token.size(), 24u);
  fs::path file = t.tmp.path() / ".quillmoor" / "api_token";
  EXPECT_EQ(source, file.string());
  EXPECT_EQ(slurp(file), token + "\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(get_or_create_token(env), token);

  // Surrounding blanks are trimmed; a blank file is replaced with a new token and newline.
  std::ofstream(file) << "  mytoken \n";
  EXPECT_EQ(get_or_create_token(env), "mytoken");
  std::ofstream(file) << "  \n";
  std::string fresh = get_or_create_token(env);
  EXPECT_EQ(fresh.size(), 24u);
  EXPECT_NE(fresh, token);
  EXPECT_EQ(slurp(file), fresh + "\n");
}

TEST(KeyFilesTest, TokenFromTheEnvironmentOnlyInADeveloperBuild) {
  TestEnv t;
  t.vars["QUILLMOOR_API_TOKEN"] = "  devtoken \n";
  auto [token, source] = token_and_source(t.env(true));
  EXPECT_EQ(token, "devtoken");
  EXPECT_EQ(source, "environment (QUILLMOOR_API_TOKEN)");
  EXPECT_FALSE(fs::exists(t.tmp.path() / ".quillmoor" / "api_token"));

  auto [packaged, packaged_source] = token_and_source(t.env(false));
  EXPECT_NE(packaged, "devtoken");
  EXPECT_EQ(packaged_source, (t.tmp.path() / ".quillmoor" / "api_token").string());

  t.vars["QUILLMOOR_API_TOKEN"] = "   ";
  EXPECT_EQ(token_and_source(t.env(true)).first, packaged);
}

TEST(KeyFilesTest, EnginesMakingTheTokenTogetherShareOne) {
  TestEnv t;
  KeyEnv first = t.env();
  CountingRandom other_random(100);
  KeyEnv second = t.env();
  second.random = &other_random;
  // While the first engine is making its token, the second one starts and asks.
  std::future<std::string> second_token;
  t.random.before = [&] {
    second_token = std::async(std::launch::async, [&] { return get_or_create_token(second); });
    // It must wait for the first; give it the chance to race ahead if it could.
    second_token.wait_for(std::chrono::milliseconds(200));
  };
  std::string token = get_or_create_token(first);
  EXPECT_EQ(second_token.get(), token);
  EXPECT_EQ(slurp(t.tmp.path() / ".quillmoor" / "api_token"), token + "\n");
}

TEST(KeyFilesTest, DefaultDataFolder) {
  TestEnv t;
  EXPECT_FALSE(default_data_dir(t.env(true)).empty());
  t.vars["XDG_DATA_HOME"] = (t.tmp.path() / "xdg").string();
  fs::path dir = default_data_dir(t.env(false));
#if !defined(__APPLE__) && !defined(_WIN32)
  EXPECT_EQ(dir, t.tmp.path() / "xdg" / "Quillmoor");
  t.vars.erase("XDG_DATA_HOME");
  EXPECT_EQ(default_data_dir(t.env(false)), t.tmp.path() / ".local" / "share" / "Quillmoor");
#endif
  EXPECT_TRUE(fs::is_directory(dir));
}

}  // namespace
}  // namespace qm
