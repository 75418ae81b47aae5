// quillmoor: the desktop program. One GtkApplication per user session (a second launch
// hands over to the running one) and one process per data folder (a file lock, which also
// holds without a session bus); the window "main" shows the built-in pages; every way of
// quitting sends the engines TERM without waiting.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "common/build_info.h"
#include "desktop/core/paths.h"
#include "desktop/gtk/app_host.h"
#include "desktop/gtk/instance_lock.h"
#include "desktop/gtk/main_window.h"

namespace fs = std::filesystem;
using namespace qm::desktop;

namespace {

constexpr const char* APP_ID = "com.pellacor.Quillmoor";

struct Program {
  GtkApplication* app = nullptr;
  std::unique_ptr<CommandHost> host;
  WindowOptions options;
  std::unique_ptr<MainWindow> window;
};

// Developer builds take test settings from the environment; the packaged program (a frozen
// build, or an install) never does.
void read_developer_settings(WindowOptions& options) {
#ifndef QM_FROZEN
  if (qm::packaged()) return;
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  if (std::string start = env("QUILLMOOR_DEV_START"); !start.empty()) {
    options.start_uri = start;
    // A test page on 127.0.0.1 may be shown too (to prove it cannot call commands).
    const std::string local = "http://127.0.0.1:";
    if (start.rfind(local, 0) == 0) options.extra_allowed = start.substr(0, start.find('/', local.size())) + "/";
  }
  options.snapshot_path = env("QUILLMOOR_DEV_SNAPSHOT");
  options.report = env("QUILLMOOR_DEV_REPORT") == "1";
  if (std::string probe = env("QUILLMOOR_DEV_SCRIPT"); !probe.empty()) {
    std::ifstream in(probe, std::ios::binary);
    options.probe_script.assign(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
  }
#else
  (void)options;
#endif
}

struct PendingEvent {
  Program* program;
  std::string event;
  qm::Json payload;
};

gboolean deliver_event(gpointer data) {
  std::unique_ptr<PendingEvent> e(static_cast<PendingEvent*>(data));
  if (e->program->window) e->program->window->deliver_event(e->event, e->payload);
  return G_SOURCE_REMOVE;
}

void on_activate(GApplication*, gpointer data) {
  auto* p = static_cast<Program*>(data);
  if (p->window) {  // a second launch handed over
    p->window->present();
    if (p->options.report) {
      std::printf("presented\n");
      std::fflush(stdout);
    }
    return;
  }
  p->host->set_event_sink([p](const std::string& event, const qm::Json& payload) {
    g_main_context_invoke(nullptr, deliver_event, new PendingEvent{p, event, payload});
  });
  p->window = std::make_unique<MainWindow>(p->app, *p->host, p->options);
  p->host->setup();
}

void on_shutdown(GApplication*, gpointer data) { static_cast<Program*>(data)->host->quit(); }

gboolean on_quit_signal(gpointer data) {
  auto* p = static_cast<Program*>(data);
  p->host->quit();
  g_application_quit(G_APPLICATION(p->app));
  return G_SOURCE_CONTINUE;
}

gboolean close_dialog(gpointer dialog) {
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  return G_SOURCE_CONTINUE;  // removed with the dialog
}

// A copy started from a menu has no terminal to show its message: it gets a small dialog
// as well, when there is a display. TERM or INT closes it as its button does.
void show_refusal(const std::string& why) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  const std::string running = "Quillmoor is already running", folder = " for the data folder ";
  const bool held = why.rfind(running + folder, 0) == 0;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_CLOSE, "%s",
                                             held ? (running + ".").c_str() : why.c_str());
  if (held)
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                             "Its window is open already: switch to it from your window list.\n"
                                             "Data folder: %s",
                                             why.substr(running.size() + folder.size()).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Quillmoor");
  guint term = g_unix_signal_add(SIGTERM, close_dialog, dialog);
  guint intr = g_unix_signal_add(SIGINT, close_dialog, dialog);
  gtk_dialog_run(GTK_DIALOG(dialog));
  g_source_remove(term);
  g_source_remove(intr);
  gtk_widget_destroy(dialog);
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  fs::path data_dir = desktop_data_dir();
  std::error_code ec;
  fs::create_directories(data_dir, ec);  // a failure shows later, in the files written there
  fs::path resource_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) resource_dir = fs::absolute(argv[0]).parent_path();

  g_set_prgname("quillmoor");
  g_set_application_name("Quillmoor");
  static Program program;
  program.app = gtk_application_new(APP_ID, G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(program.app), nullptr, &error)) {
    std::fprintf(stderr, "error while building Quillmoor: %s\n", error ? error->message : "unknown error");
    return 1;
  }
  char* args[] = {argv[0], nullptr};  // the program takes no arguments
  if (g_application_get_is_remote(G_APPLICATION(program.app))) {
    // Another copy runs in this session: running activates it (it shows its window) and
    // returns at once; this copy then ends.
    int status = g_application_run(G_APPLICATION(program.app), 1, args);
    g_object_unref(program.app);
    return status;
  }
  // Without a session bus (or with another one) the lock still keeps one copy per data
  // folder: a second copy's start-up sweep would end the first one's engines.
  std::string why;
  std::optional<InstanceLock> lock = InstanceLock::acquire(data_dir / "desktop.lock", why);
  if (!lock) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    show_refusal(why);
    return 1;
  }

  program.host = make_app_host(data_dir, resource_dir);
  program.options.data_dir = data_dir;
  read_developer_settings(program.options);
  g_signal_connect(program.app, "activate", G_CALLBACK(on_activate), &program);
  g_signal_connect(program.app, "shutdown", G_CALLBACK(on_shutdown), &program);
  g_unix_signal_add(SIGTERM, on_quit_signal, &program);
  g_unix_signal_add(SIGINT, on_quit_signal, &program);
  int status = g_application_run(G_APPLICATION(program.app), 1, args);
  program.window.reset();
  // The start-up sweep and running commands are detached threads that may still use the
  // shared state; it stays alive until the process is gone.
  (void)program.host.release();
  return status;
}
