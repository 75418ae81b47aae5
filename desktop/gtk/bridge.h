// The page bridge without WebKit: the script injected into the page, the check that a
// message comes from the program's own pages, and the decoding of a command message into a
// call of the CommandHost. window.cc connects it to WebKit's script message handler.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "desktop/gtk/command_host.h"

namespace qm::desktop {

// The program's own scheme and the origin of its pages.
inline constexpr std::string_view APP_SCHEME = "quillmoor";
inline constexpr std::string_view APP_ORIGIN = "quillmoor://app";
// The name of the script message handler the bridge posts to.
inline constexpr const char* BRIDGE_HANDLER = "quillmoor";

// True when `uri` is a page of the program's own origin ("quillmoor://app/...").
bool is_app_uri(std::string_view uri);

// The script injected at document start into the top frame: defines the frozen global
// `window.quillmoorDesktop` with
//   invoke(command, args) -> Promise of the JSON answer; rejects with the error text
//   listen(event, handler) -> Promise of a function that stops listening; `handler` gets
//                             {event, payload} for each program event of that name
// The page tells the desktop window from a browser by the global's presence.
const std::string& bridge_script();

// The script that hands one program event to the page's listeners.
std::string event_delivery_script(const std::string& event, const Json& payload);

// The text the bridge's reply carries back to the page for a command's result.
std::string reply_text(const CommandResult& result);

class Bridge {
 public:
  explicit Bridge(CommandHost& host) : host_(host) {}

  // One message from the page. `page_uri` is the web view's current address; a message
  // from any other origin, a malformed message or an unknown command runs nothing and is
  // answered with an error at once. `done` is called exactly once (on any thread for a
  // command that ran).
  void handle(std::string_view page_uri, const std::string& message, std::function<void(CommandResult)> done);

 private:
  CommandHost& host_;
};

}  // namespace qm::desktop
