// run_server_control: the bot of the mode, the action table and one run_ssh.
#include "desktop/remote/server_control.h"

#include "common/mode.h"
#include "desktop/core/server_operation.h"
#include "desktop/core/server_record.h"
#include "desktop/remote/ssh.h"

namespace qm::desktop {

std::optional<std::string> control_command_line(const std::string& action, const std::string& service) {
  // "start" also enables the service so it comes back after a reboot; "stop" leaves it enabled.
  if (action == "log") return "journalctl -u " + service + " -n 80 --no-pager -o cat";
  if (action == "stop") return "systemctl stop " + service + " && echo stopped";
  if (action == "start") return "systemctl enable --now " + service + " && echo started";
  if (action == "restart") return "systemctl restart " + service + " && echo restarted";
  return std::nullopt;
}

Result<std::string> run_server_control(AppState& state, const std::string& mode, const std::string& action) {
  using R = Result<std::string>;
  ServerOperation operation(state);
  if (!operation.claimed()) return R::failure(SERVER_BUSY_TEXT);
  auto info = read_server_info(state.data_dir);
  if (!info) return R::failure("no server is connected");
  auto bot = find_mode_alias(mode);
  if (!bot) return R::failure("unknown bot");
  auto line = control_command_line(action, "quillmoor-" + mode_text(*bot));
  if (!line) return R::failure("unknown action");
  return run_ssh(state.data_dir, info->host, *line);
}

}  // namespace qm::desktop
