/*
 * Checks how raw ssh and installer output turns into values, an error line or a message for the
 * user. The first test pins the wording that ssh_error_message picks for a given text; the others
 * feed short outputs to the line readers. Since install_output_tail passes its lines through
 * ssh_error_message, a change to those messages can fail the tail checks as well as the table.
 */
#include "desktop/remote/install_output.h"

#include <gtest/gtest.h>

#include "desktop/remote/ssh_error_message.h"

namespace qm::desktop {
namespace {

// Besides the known failures, the rows pin that "permission denied" is found in either letter
// case, that unknown text is quoted after trimming, and that blank text counts as a dropped
// connection.
TEST(SshErrorMessage, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Permission denied (publickey).", "The server refused this app's key."},
      {"ssh: connect to host h port 22: Connection timed out", "Couldn't reach the server."},
      {"ssh: connect to host h port 22: No route to host", "Couldn't reach the server."},
      {"Network is unreachable", "Couldn't reach the server."},
      {"ssh: connect to host 127.0.0.1 port 1: Connection refused", "The server is on but isn't accepting SSH yet."},
      {"ssh: Could not resolve hostname nope: Name or service not known", "That address doesn't exist."},
      {"@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@", "The server at that address isn't the one"},
      {"Host key verification failed.", "The server at that address isn't the one"},
      // The first row wins over later ones.
      {"connection refused; permission denied", "The server refused this app's key."},
      {"  Warning: something odd\n", "The server said: Warning: something odd"},
      {" \n\t ", "The server connection dropped."},
      {"", "The server connection dropped."},
  };
  // Only the beginning is compared, so advice that follows in a message can change without
  // touching the table.
  for (const auto& [text, start] : cases) EXPECT_TRUE(ssh_error_message(text).starts_with(start)) << text;
  EXPECT_EQ(ssh_error_message("Permission denied"),
            "The server refused this app's key. When you made the server, the key shown in step 1 has to be added to it "
            "(on DigitalOcean: Authentication → SSH Key → New SSH Key → paste). You can also add it later: log in to "
            "the server's web console and paste it on a new line in /root/.ssh/authorized_keys.");
}

TEST(InstallOutput, ValueLines) {
  // Mixes both line endings with near misses: a repeated key, an indented one, a longer name with
  // the same beginning and a last line that isn't ended.
  const std::string out =
      "==> Connecting to the server\r\n"
      "QUILLMOOR_URL=https://old\n"
      "QUILLMOOR_TOKEN=\n"
      "QUILLMOOR_HTTPS= 1 \r\n"
      "QUILLMOOR_URL=  https://203.0.113.10:8443\r\n"
      " QUILLMOOR_CERT=indented\n"
      "QUILLMOOR_URLX=no\n"
      "QUILLMOOR_LAST=tail";
  // An empty value is not a missing one: QUILLMOOR_TOKEN gives "", while plain QUILLMOOR gives
  // none because "_" and not "=" follows it in the output.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"QUILLMOOR_URL", "https://203.0.113.10:8443"},  // the later line counts, trimmed, no "\r"
      {"QUILLMOOR_TOKEN", ""},
      {"QUILLMOOR_HTTPS", "1"},
      {"QUILLMOOR_LAST", "tail"},  // a last line without "\n"
      {"QUILLMOOR_CERT", std::nullopt},  // the line must start with the key
      {"QUILLMOOR", std::nullopt},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(output_value(out, key), want) << key;
}

TEST(InstallOutput, ErrorLineAndTail) {
  // The spaces after "disk full" stay, and only the "\r" of the line ending is gone.
  EXPECT_EQ(install_error_line("ERROR: first\nok\nERROR: disk full  \r\nmore\n"), "disk full  ");
  // Near misses: no space after the colon, an indented line, and the bare word.
  EXPECT_EQ(install_error_line("ERROR:disk full\n  ERROR: indented\nERROR\n"), std::nullopt);
  EXPECT_EQ(install_error_line(""), std::nullopt);

  // Of four lines the first falls away.
  EXPECT_EQ(install_output_tail("a\nb\nWarning: c\nd\n"), "The server said: b\nWarning: c\nd");
  EXPECT_EQ(install_output_tail("one\r\n"), "The server said: one");
  // The last three lines are "", " " and "\t", so the "x" before them is out of reach and the tail
  // counts as blank.
  EXPECT_EQ(install_output_tail("x\n\n \n\t\n"), "The server connection dropped.");
  EXPECT_EQ(install_output_tail(""), "The server connection dropped.");
  // The text alone decides: a refusal reported by tar gets the same message as one from ssh.
  EXPECT_EQ(install_output_tail("bash: line 1: tar: Permission denied\n"),
            ssh_error_message("Permission denied"));
  EXPECT_EQ(output_lines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(output_lines("a\r"), (std::vector<std::string>{"a\r"}));  // no "\n": the "\r" stays
}

}  // namespace
}  // namespace qm::desktop
