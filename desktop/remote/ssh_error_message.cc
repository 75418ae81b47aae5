// The table of ssh failures, matched on the lower-cased error text in order.
#include "desktop/remote/ssh_error_message.h"

#include <array>
#include <initializer_list>
#include <string_view>

#include "desktop/core/paths.h"
#include "desktop/remote/trim_space.h"

namespace qm::desktop {

namespace {

// A row applies as soon as one of its needles occurs anywhere in the error text. Needles must be
// lower case, because the text is lowered before the search.
struct Advice {
  // The list doesn't own its strings: the array behind it lives as long as the table only because
  // the rows are braced in place, so an Advice copied from a temporary would dangle.
  std::initializer_list<std::string_view> needles;
  std::string_view message;
};

const std::array<Advice, 5> ADVICE = {{
    {{"permission denied"},
     "The server refused this app's key. When you made the server, the key shown in step 1 has to be added to it "
     "(on DigitalOcean: Authentication → SSH Key → New SSH Key → paste). You can also add it later: log in to the "
     "server's web console and paste it on a new line in /root/.ssh/authorized_keys."},
    {{"timed out", "no route", "unreachable"}, "Couldn't reach the server. Check the address, and that it's switched on."},
    {{"connection refused"},
     "The server is on but isn't accepting SSH yet. A brand-new server can take a minute — try again shortly."},
    {{"could not resolve", "name or service not known"},
     "That address doesn't exist. Copy the IP address from your server's page."},
    {{"host key verification failed", "remote host identification has changed"},
     "The server at that address isn't the one this app set up before (it was rebuilt or the address was reused). "
     "Use Forget this server, then install again."},
}};

}  // namespace

std::string ssh_error_message(const std::string& error_text) {
  std::string trimmed = trim_space(lossy_utf8(error_text));
  // Matching works on this copy, so that the fallback below can quote the server's text in its own
  // case.
  std::string lower = trimmed;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The first matching row wins: text with both "permission denied" and "connection refused" gets
  // the key advice.
  for (const Advice& a : ADVICE)
    for (std::string_view needle : a.needles)
      if (lower.find(needle) != std::string::npos) return std::string(a.message);
  if (trimmed.empty()) return "The server connection dropped.";
  return "The server said: " + trimmed;
}

}  // namespace qm::desktop
