// AppState behind the window's CommandHost.
#include "desktop/gtk/app_host.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "desktop/commands/dispatch.h"
#include "desktop/core/app_state.h"
#include "desktop/core/exits.h"
#include "desktop/core/server_record.h"
#include "desktop/remote/server_certificate.h"

namespace qm::desktop {

namespace {

class AppHost final : public CommandHost {
 public:
  AppHost(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir)
      : state_(data_dir, resource_dir) {}

  bool has_command(const std::string& name) const override {
    const auto& names = command_names();
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  void invoke(const std::string& name, Json args, std::function<void(CommandResult)> done) override {
    dispatch_async(state_, name, std::move(args), [done = std::move(done)](CommandOutcome outcome) {
      done(CommandResult{outcome.ok, std::move(outcome.value), std::move(outcome.error)});
    });
  }

  void setup() override {
    // Detached: the sweep and the engine launches go on while the page loads. A thread that
    // cannot be started ends the program (std::system_error leaves main uncaught).
    std::thread([this] { startup_cleanup(state_); }).detach();
  }

  void quit() override { stop_engines_no_wait(state_); }

  void set_event_sink(ProgramEventSink sink) override { state_.events = std::move(sink); }

  // The saved server's own certificate, for the host of its address alone.
  std::vector<TrustedCertificate> trusted_certificates() const override {
    std::optional<ServerInfo> server = read_server_info(state_.data_dir);
    if (!server) return {};
    std::optional<std::string> host = https_host(server->url);
    std::filesystem::path pem = server_cert_path(state_.data_dir);
    std::error_code ec;
    if (!host || !std::filesystem::is_regular_file(pem, ec)) return {};
    return {{*host, pem.string()}};
  }

 private:
  AppState state_;
};

}  // namespace

std::unique_ptr<CommandHost> make_app_host(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& resource_dir) {
  return std::make_unique<AppHost>(data_dir, resource_dir);
}

}  // namespace qm::desktop
