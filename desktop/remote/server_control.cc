// run_server_control: the mode and action tables and one run_ssh.
#include "desktop/remote/server_control.h"

#include "desktop/core/server_operation.h"
#include "desktop/core/server_record.h"
#include "desktop/remote/ssh.h"

namespace qm::desktop {

std::optional<std::string> service_of_mode(const std::string& mode) {
  if (mode == "live") return "quillmoor-live";
  if (mode == "paper" || mode == "sim" || mode == "simulation") return "quillmoor-paper";
  return std::nullopt;
}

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
  auto service = service_of_mode(mode);
  if (!service) return R::failure("unknown bot");
  auto line = control_command_line(action, *service);
  if (!line) return R::failure("unknown action");
  return run_ssh(state.data_dir, info->host, *line);
}

}  // namespace qm::desktop
