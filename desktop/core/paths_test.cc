// The per-user folders follow the environment exactly as the engine's defaults do.
#include "desktop/core/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qm::desktop {
namespace {

// A null value removes the variable, which differs from setting it to empty; the 1 passed to
// setenv makes it replace a value that is already there.
void set_or_unset(const char* name, const char* value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

// HOME wins when it is valid UTF-8, then USERPROFILE, then ".". In the fourth case both variables
// hold malformed text, so the result is "." just as when both are unset.
TEST(Paths, HomeFallsBackForUnsetOrInvalidText) {
  struct Case {
    const char* home;
    const char* profile;
    const char* expected;
  } cases[] = {
      {"/h/ana", "/p/ana", "/h/ana"},
      {"/h/\xff\xfe", "/p/ana", "/p/ana"},  // not UTF-8: the next variable
      {nullptr, "/p/ana", "/p/ana"},
      {"/h/\xc0\xaf", "/p/\xed\xa0\x80", "."},  // an overlong form and a surrogate
      {nullptr, nullptr, "."},
  };
  // Both variables are written on every pass, since the environment belongs to the whole process
  // and a value from the previous case would otherwise leak in.
  for (const auto& c : cases) {
    set_or_unset("HOME", c.home);
    set_or_unset("USERPROFILE", c.profile);
    EXPECT_EQ(home_dir(), c.expected) << (c.home ? c.home : "(unset)");
  }
}

TEST(Paths, SettingsFolderIgnoresQuillmoorHome) {
  ::setenv("HOME", "/h/ana", 1);
  ::setenv("QUILLMOOR_HOME", "/elsewhere", 1);
  EXPECT_EQ(settings_dir(), "/h/ana/.quillmoor");
}

TEST(Paths, DataFolderTakesOnlyAnAbsoluteXdgDataHome) {
  ::setenv("HOME", "/h/ana", 1);
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(desktop_data_dir(), "/x/data/Quillmoor");
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(desktop_data_dir(), "/h/ana/.local/share/Quillmoor");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(desktop_data_dir(), "/h/ana/.local/share/Quillmoor");
}

TEST(Paths, LossyUtf8ReplacesOnlyTheBadBytes) {
  // The literals are split because "b" is a hex digit and would be read as part of the \xff
  // escape. The lone 0xff becomes EF BF BD (U+FFFD), while the valid pair C3 A9 passes unchanged.
  EXPECT_EQ(lossy_utf8("a\xff" "b\xc3\xa9"), "a\xef\xbf\xbd" "b\xc3\xa9");
}

}  // namespace
}  // namespace qm::desktop
