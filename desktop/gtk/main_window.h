// The window "main": a GTK window holding the web view that shows the built-in pages
// through the program's own scheme, with the bridge, the navigation rules, the page's
// persistent website data and the quit hook.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "desktop/gtk/bridge.h"
#include "desktop/gtk/command_host.h"

namespace qm::desktop {

struct WindowOptions {
  // WebKit's website data (localStorage among it) goes to <data_dir>/webview.
  std::filesystem::path data_dir;
  // The first address shown.
  std::string start_uri = std::string(APP_ORIGIN) + "/index.html";
  // Developer builds only: one more address prefix the window may show (a test page on
  // 127.0.0.1), a PNG of the page after its first paint (and
  // again when the page posts "snapshot" to the handler quillmoorDev), and lines on standard
  // output: "painted" at that first paint, "presented" when a second launch handed over;
  // and a script of the tests run in the top frame of the program's own pages once they
  // have loaded (to observe the real page from outside; with it the page exposes
  // `window.qm`).
  std::string extra_allowed;
  std::string snapshot_path;
  bool report = false;
  std::string probe_script;
};

class MainWindow {
 public:
  // Builds and shows the window; `host` must outlive it. The window's destruction calls
  // host.quit().
  MainWindow(GtkApplication* app, CommandHost& host, WindowOptions options);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Un-minimises, shows and focuses the window (the single-instance hand-over).
  void present();
  // Hands a program event to the page; main thread only. Dropped while the window shows
  // anything but the program's own pages.
  void deliver_event(const std::string& event, const Json& payload);

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

 private:
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static gboolean on_dev_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);

  CommandHost& host_;
  WindowOptions options_;
  Bridge bridge_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool painted_ = false;
};

}  // namespace qm::desktop
