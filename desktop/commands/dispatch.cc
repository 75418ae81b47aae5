// The command table: names, argument checks and bodies.
#include "desktop/commands/dispatch.h"

#include <system_error>
#include <thread>

#include "desktop/commands/engine_commands.h"
#include "desktop/core/engines.h"
#include "desktop/core/file_io.h"
#include "desktop/core/legal.h"
#include "desktop/core/move_pending.h"
#include "desktop/core/paths.h"
#include "desktop/core/server_operation.h"
#include "desktop/core/server_record.h"
#include "desktop/core/update_command.h"
#include "desktop/remote/desktop_version.h"
#include "desktop/remote/server_control.h"
#include "desktop/remote/server_disconnect.h"
#include "desktop/remote/server_install.h"
#include "desktop/remote/ssh.h"

namespace qm::desktop {
namespace {

// Runs the page's commands from one static table, in which a row joins a name, the arguments it
// requires and a body. dispatch_command finds the row, checks the listed arguments and only then
// calls the body, which works on the shared AppState; what the body returns or throws becomes a
// CommandOutcome. dispatch_async does the same on a detached thread, and command_names lists the
// same rows, so a new command needs only a new row.
enum class ArgType { text, flag };

struct Arg {
  const char* key;
  ArgType type;
};

using Body = CommandOutcome (*)(AppState&, const Json&);

// The bodies read their arguments without checking them again, so each key a body reads has to be
// listed in args with the type it is read as.
struct Command {
  const char* name;
  std::vector<Arg> args;
  Body body;
};

CommandOutcome ok(Json value) { return {true, std::move(value), ""}; }
CommandOutcome fail(std::string text) { return {false, nullptr, std::move(text)}; }

// Built on the first call; the language makes that initialisation happen once even when several
// command threads arrive together, and the table is only read afterwards.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"get_endpoints", {}, [](AppState& s, const Json&) { return ok(get_endpoints(s)); }},
      {"start_engine", {{"mode", ArgType::text}},
       [](AppState& s, const Json& a) {
         // No local engine starts while an install may be moving the bots away.
         if (s.server_busy.load()) return fail(SERVER_BUSY_TEXT);
         return ok(start_engine(s, a["mode"].get<std::string>()));
       }},
      {"stop_engine", {{"mode", ArgType::text}},
       [](AppState& s, const Json& a) {
         stop_engine(s, a["mode"].get<std::string>());
         return ok(nullptr);
       }},
      {"legal_status", {}, [](AppState& s, const Json&) { return ok(legal_status(s.data_dir)); }},
      {"record_legal_acceptance", {},
       [](AppState& s, const Json&) {
         // The optional carries the error text, so an empty one means success.
         auto err = record_legal_acceptance(s.data_dir, unix_now());
         return err ? fail(*err) : ok(nullptr);
       }},
      {"check_update", {},
       [](AppState& s, const Json&) {
         // Caught here so that the page gets the bare text, without the "check_update failed: "
         // that the general handler in dispatch_command would put in front.
         try {
           return ok(check_update_command(s));
         } catch (const UpdateError& e) {
           return fail(e.what());
         }
       }},
      {"install_update", {},
       [](AppState& s, const Json&) {
         try {
           install_update_command(s);  // returns only in tests: the program restarts
           return ok(nullptr);
         } catch (const UpdateError& e) {
           return fail(e.what());
         }
       }},
      {"server_info", {},
       [](AppState& s, const Json&) {
         auto info = read_server_info(s.data_dir);
         return ok(info ? server_info_json(*info) : Json(nullptr));
       }},
      {"server_key", {},
       [](AppState& s, const Json&) {
         auto key = ensure_ssh_key(s.data_dir);
         return key.ok() ? ok(key.value()) : fail(key.error());
       }},
      {"server_log", {},
       [](AppState& s, const Json&) {
         // A log that can't be read and one that isn't valid UTF-8 both answer an empty text, not
         // an error.
         std::string log = read_whole_file(install_log_path(s.data_dir)).value_or("");
         return ok(valid_utf8(log) ? log : "");
       }},
      {"server_pending", {},
       [](AppState& s, const Json&) {
         auto mark = read_move_pending(s.data_dir);
         return ok(mark ? move_pending_json(*mark) : Json(nullptr));
       }},
      {"server_install", {{"host", ArgType::text}, {"bring", ArgType::flag}},
       [](AppState& s, const Json& a) {
         auto info = run_server_install(s, a["host"].get<std::string>(), a["bring"].get<bool>(), desktop_version());
         return info.ok() ? ok(server_info_json(info.value())) : fail(info.error());
       }},
      {"server_control", {{"mode", ArgType::text}, {"action", ArgType::text}},
       [](AppState& s, const Json& a) {
         auto out = run_server_control(s, a["mode"].get<std::string>(), a["action"].get<std::string>());
         return out.ok() ? ok(out.value()) : fail(out.error());
       }},
      {"server_disconnect", {{"moveBack", ArgType::flag}},
       [](AppState& s, const Json& a) {
         auto message = run_server_disconnect(s, a["moveBack"].get<bool>());
         return message.ok() ? ok(message.value()) : fail(message.error());
       }},
  };
  return table;
}

// Types are matched strictly: the text "true" is no flag, and a null value is neither type.
// Commands without arguments never get here, so for them args may be anything, even no object;
// keys that a command doesn't list are ignored.
bool arg_ok(const Json& args, const Arg& arg) {
  if (!args.is_object()) return false;
  auto it = args.find(arg.key);
  if (it == args.end()) return false;
  return arg.type == ArgType::text ? it->is_string() : it->is_boolean();
}

}  // namespace

CommandOutcome dispatch_command(AppState& state, const std::string& name, const Json& args) {
  for (const Command& c : commands()) {
    if (name != c.name) continue;
    for (const Arg& a : c.args)
      if (!arg_ok(args, a)) return fail(name + ": missing or wrong argument " + a.key);
    // On the thread of dispatch_async an exception that escaped would end the whole program, so
    // failures are turned into outcomes here.
    try {
      return c.body(state, args);
    } catch (const EngineError& e) {
      // These texts are already sentences for the page and go out unchanged; other exceptions get
      // the command's name in front.
      return fail(e.what());
    } catch (const std::exception& e) {
      return fail(name + " failed: " + e.what());
    }
  }
  return fail("unknown command " + name);
}

void dispatch_async(AppState& state, std::string name, Json args, std::function<void(CommandOutcome)> done) {
  try {
    // name and done are copied, not moved, because the handler below still needs both if the
    // thread can't be started. done runs outside any handler, so it must not throw.
    std::thread([&state, name, args = std::move(args), done]() mutable {
      done(dispatch_command(state, name, args));
    }).detach();
  } catch (const std::system_error& e) {
    // No thread exists in this case, so done runs on the caller's thread, before dispatch_async
    // returns.
    done(fail("couldn't start " + name + " (" + e.code().message() + ")"));
  }
}

const std::vector<std::string>& command_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Command& c : commands()) out.emplace_back(c.name);
    return out;
  }();
  return names;
}

}  // namespace qm::desktop
