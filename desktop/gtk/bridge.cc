// Decoding and checking of page messages, and the script side of the bridge.
#include "desktop/gtk/bridge.h"

#include <utility>

namespace qm::desktop {

namespace {

// Compact JSON in ASCII only, which is also a valid script expression; text that is not
// UTF-8 is written with replacement characters rather than failing.
std::string ascii_json(const Json& v) { return v.dump(-1, ' ', true, Json::error_handler_t::replace); }

}  // namespace

bool is_app_uri(std::string_view uri) {
  std::string prefix = std::string(APP_ORIGIN) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

// The script does nothing when the message handler is absent. It keeps its own references to
// postMessage and JSON.parse, so a page that replaces them later does not change the bridge.
// Messages and replies both travel as JSON text, in the shapes that Bridge::handle reads and
// reply_text writes. Delivery walks a copy of the listener set, so a handler may stop listening
// while it runs, and catches each handler's exception so that the remaining ones still get the
// event.
const std::string& bridge_script() {
  static const std::string script = R"JS((() => {
  "use strict";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmoor;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const listeners = new Map();
  const invoke = (command, args) => {
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
    return post(message).then((text) => {
      const answer = parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  };
  const listen = (event, handler) => {
    const name = String(event);
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    const entry = { handler };
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(entry);
    return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(entry); });
  };
  Object.defineProperty(window, "__quillmoorDeliver", {
    value: (event, payload) => {
      for (const entry of [...(listeners.get(event) || [])]) {
        try { entry.handler({ event, payload }); } catch (e) { console.error(e); }
      }
    },
    enumerable: false, writable: false, configurable: false,
  });
  Object.defineProperty(window, "quillmoorDesktop", {
    value: Object.freeze({ invoke, listen }),
    enumerable: true, writable: false, configurable: false,
  });
})();
)JS";
  return script;
}

// The leading test makes this a no-op in a page where the bridge script defined nothing. Name and
// payload are both escaped as JSON, so neither can end the expression early.
std::string event_delivery_script(const std::string& event, const Json& payload) {
  return "window.__quillmoorDeliver && window.__quillmoorDeliver(" + ascii_json(Json(event)) + ", " +
         ascii_json(payload) + ");";
}

// Carries either value or error, never both; the script's invoke resolves with the one or throws
// the other, depending on ok.
std::string reply_text(const CommandResult& result) {
  Json answer = Json::object();
  answer["ok"] = result.ok;
  if (result.ok)
    answer["value"] = result.value;
  else
    answer["error"] = result.error;
  return ascii_json(answer);
}

// The origin is checked before the message is even parsed. Refusals call done on the caller's
// thread before this returns.
void Bridge::handle(std::string_view page_uri, const std::string& message, std::function<void(CommandResult)> done) {
  // Holds done by reference, so it may be used only until done is moved into the host's invoke.
  auto refuse = [&](std::string why) { done(CommandResult{false, nullptr, std::move(why)}); };
  if (!is_app_uri(page_uri)) return refuse("commands are only taken from Quillmoor's own pages");
  Json msg;
  try {
    msg = Json::parse(message);
  } catch (const std::exception&) {
    return refuse("malformed command message");
  }
  if (!msg.is_object() || !msg.contains("command") || !msg["command"].is_string())
    return refuse("malformed command message");
  std::string name = msg["command"].get<std::string>();
  // Missing and null arguments both become an empty object, so a command is handed an object in
  // every case.
  Json args = msg.contains("args") ? msg["args"] : Json::object();
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) return refuse("command arguments must be an object");
  if (!host_.has_command(name)) return refuse("unknown command");
  host_.invoke(name, std::move(args), std::move(done));
}

}  // namespace qm::desktop
