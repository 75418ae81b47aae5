// The window "main" and its web view.
#include "desktop/gtk/main_window.h"

#include <cstdio>
#include <utility>

#include "desktop/gtk/app_scheme.h"
#include "desktop/gtk/embedded_pages.h"
#include "desktop/gtk/navigation.h"

namespace qm::desktop {

namespace {

// Builds the window around a web view and connects the page to the command host. Page messages
// enter through on_message, go through the bridge, and return to the main loop as a PendingReply
// that send_reply answers and frees; program events travel the other way as scripts run in the
// page. Navigation passes through on_decide_policy. Once the GTK window is destroyed, window_ and
// view_ are null, and the methods that use them check for that. WebKit and GTK objects are touched
// on the main loop only.
constexpr int WINDOW_WIDTH = 1280, WINDOW_HEIGHT = 860, MIN_WINDOW_WIDTH = 980, MIN_WINDOW_HEIGHT = 640;

// On Linux the window keeps the system's title bar, so the page needs no band for window
// buttons; the drag-region markers stay plain attributes.
constexpr const char* TITLEBAR_STYLE = ":root { --titlebar-h: 0px !important; }";

// The page's background colour (its --zv-bg), red, green and blue.
constexpr unsigned PAGE_COLOUR[] = {0x0F, 0x12, 0x17};
// The same colour as PAGE_COLOUR (0F, 12, 17), written for GTK's CSS; change both together.
constexpr const char* WINDOW_STYLE = "window { background-color: #0F1217; }";

// Developer builds running a test's script: asks the page, before its own scripts run, to
// let the test in through `window.qm`.
constexpr const char* TEST_HOOKS = "window.qmTestHooks = true;";

// Developer builds: tells the program when the page has painted for the first time.
constexpr const char* PAINT_PROBE =
    "requestAnimationFrame(() => requestAnimationFrame(() => "
    "window.webkit.messageHandlers.quillmoorDev.postMessage('painted')));";

// Decodes each built-in icon and hands the whole list to GTK, which picks a size as needed. An
// entry that is not found or does not decode is left out, and with no icon at all the window keeps
// its defaults.
void set_icons(GtkWindow* window) {
  GList* icons = nullptr;
  const EmbeddedTable& table = embedded_icons();
  for (size_t i = 0; i < table.count; ++i) {
    auto file = find_file(table, table.files[i].path);
    if (!file) continue;
    // The stream reads the bytes in place without owning them, so it must be finished with before
    // `file` goes at the end of this pass.
    GInputStream* in = g_memory_input_stream_new_from_data(file->body.data(), static_cast<gssize>(file->body.size()), nullptr);
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) icons = g_list_append(icons, pixbuf);
    g_object_unref(in);
  }
  if (!icons) return;
  gtk_window_set_icon_list(window, icons);
  gtk_window_set_default_icon_list(icons);
  // GTK holds its own references to the pixbufs, so the list and the references made here are
  // released.
  g_list_free_full(icons, g_object_unref);
}

// Trusts each certificate the host names for its host alone (WebKit's per-host allowance);
// a file that cannot be read is passed over, so the page then sees the server refuse.
void trust_certificates(WebKitWebContext* web, const CommandHost& host) {
  // The host is asked for its list on each call, so certificates added since the last call are
  // picked up.
  for (const TrustedCertificate& c : host.trusted_certificates()) {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(c.pem_file.c_str(), &error);
    if (!cert) {
      g_clear_error(&error);
      continue;
    }
    webkit_web_context_allow_tls_certificate_for_host(web, cert, c.host.c_str());
    g_object_unref(cert);
  }
}

// One page command on its way back to the main loop.
struct PendingReply {
  // The three GObject-style pointers here each carry a reference taken in on_message and given
  // back in send_reply, so they stay valid even if the window closes while the command runs.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  WebKitWebContext* web;
  // Not owned: the host must still exist when the reply is sent.
  const CommandHost* host;
  std::string text;
};

// Runs on the main loop, exactly once for each PendingReply, and frees it. Returning
// G_SOURCE_REMOVE keeps a queued call from repeating with the freed pointer.
gboolean send_reply(gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  // Done before the answer goes out, so a page that connects to the new server as soon as it hears
  // back finds the certificate already allowed.
  trust_certificates(p->web, *p->host);  // an install may have brought a server's certificate
  g_object_unref(p->web);
  JSCValue* value = jsc_value_new_string(p->context, p->text.c_str());
  webkit_script_message_reply_return_value(p->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
  return G_SOURCE_REMOVE;
}

// Ends the asynchronous snapshot begun in on_dev_message. The path is a heap copy made for this
// call, which deletes it whether or not the snapshot succeeded.
void snapshot_done(GObject* view, GAsyncResult* result, gpointer path_ptr) {
  auto* path = static_cast<std::string*>(path_ptr);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (surface) {
    cairo_surface_write_to_png(surface, path->c_str());
    cairo_surface_destroy(surface);
    std::printf("snapshot %s\n", path->c_str());
  } else {
    std::printf("snapshot failed: %s\n", error ? error->message : "unknown");
    g_clear_error(&error);
  }
  // Output to a pipe is buffered in blocks, so without the flush a waiting test would not see the
  // line in time.
  std::fflush(stdout);
  delete path;
}

}  // namespace

// The order matters: the context gets its scheme, sandbox and certificates first, then the content
// manager gets its handlers and scripts, then the view is created from both, and the first load
// starts only after the signals are connected.
MainWindow::MainWindow(GtkApplication* app, CommandHost& host, WindowOptions options)
    : host_(host), options_(std::move(options)), bridge_(host) {
  std::string data = (options_.data_dir / "webview").string();
  std::string cache = (options_.data_dir / "webview" / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                     "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager.
  g_object_unref(manager);
  // WebKit requires this before the context starts its first web process.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  register_app_scheme(context_, embedded_pages());
  trust_certificates(context_, host_);

  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, BRIDGE_HANDLER, nullptr);
  // The part after "::" selects messages of one handler, so it must be the same name as
  // BRIDGE_HANDLER.
  g_signal_connect(content_, "script-message-with-reply-received::quillmoor", G_CALLBACK(on_message), this);
  // The bridge goes only into the top frame, and only on the program's own pages.
  const gchar* const own_pages[] = {"quillmoor://app/*", nullptr};
  // Injected at document start, so the bridge exists before the page's own scripts run.
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  // A user-level !important rule outranks even an !important rule of the page itself, so the title
  // bar height stays 0.
  WebKitUserStyleSheet* style = webkit_user_style_sheet_new(TITLEBAR_STYLE, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content_, style);
  webkit_user_style_sheet_unref(style);
  if (options_.report || !options_.snapshot_path.empty()) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "quillmoorDev", nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::quillmoorDev", G_CALLBACK(on_dev_message), this);
    // Given no address list, unlike the bridge, so a test page allowed through extra_allowed
    // reports its first paint too.
    WebKitUserScript* probe = webkit_user_script_new(PAINT_PROBE, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, probe);
    webkit_user_script_unref(probe);
  }
  if (!options_.probe_script.empty()) {
    // The hooks go in at document start and the test's script at document end, so the page's
    // scripts have seen the flag by the time the test looks for what it exposes.
    WebKitUserScript* hooks = webkit_user_script_new(TEST_HOOKS, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
    webkit_user_content_manager_add_script(content_, hooks);
    webkit_user_script_unref(hooks);
    WebKitUserScript* probe =
        webkit_user_script_new(options_.probe_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, own_pages, nullptr);
    webkit_user_content_manager_add_script(content_, probe);
    webkit_user_script_unref(probe);
  }

  // Context and content manager can be given to a view only at construction. The new view's
  // reference is floating; the window takes it over in gtk_container_add.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                                       nullptr));
  // The page is dark: the view and the window paint its colour from the start, so no light
  // toolkit grey shows before the first paint.
  const GdkRGBA page_colour{PAGE_COLOUR[0] / 255.0, PAGE_COLOUR[1] / 255.0, PAGE_COLOUR[2] / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &page_colour);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Connected before the first load, so the start address must pass the navigation rules as well.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // A web process that crashed leaves a blank window: show the page again.
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason,
                                                                  gpointer self_ptr) {
                     webkit_web_view_load_uri(view, static_cast<MainWindow*>(self_ptr)->options_.start_uri.c_str());
                   }),
                   this);

  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, "Quillmoor");
  gtk_window_set_default_size(window_, WINDOW_WIDTH, WINDOW_HEIGHT);
  GdkGeometry hints{};
  hints.min_width = MIN_WINDOW_WIDTH;
  hints.min_height = MIN_WINDOW_HEIGHT;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_icons(window_);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, WINDOW_STYLE, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  // window.close() from the page closes the window like its close button.
  g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);
  webkit_web_view_load_uri(view_, options_.start_uri.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
}

// After a user's close, on_destroy has already nulled window_, and only the content manager and
// context are left to release. Otherwise the handlers are disconnected first, so destroying the
// window here does not call back into this half-destroyed object, and host.quit() is not called
// from here.
MainWindow::~MainWindow() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  if (context_) g_object_unref(context_);
}

void MainWindow::present() {
  // Null once the window has been closed.
  if (!window_) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

// The address is checked at each delivery, because the view may be showing a developer's test
// page. A dropped event is not queued for later.
void MainWindow::deliver_event(const std::string& event, const Json& payload) {
  if (!view_) return;
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || !is_app_uri(uri)) return;
  std::string script = event_delivery_script(event, payload);
  // The script runs in the page's own world, and with no callback its result is ignored.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// GTK is already destroying the widgets, so the pointers are cleared to keep later calls and the
// destructor away from them, and this happens before the host is told to quit.
void MainWindow::on_destroy(GtkWidget*, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->host_.quit();
}

// Returning TRUE tells WebKit the decision was made here. A clicked https link, for example, is
// opened by the desktop's handler and ignored in the view, so the current page stays.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: WebKit's default
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  bool gesture = webkit_navigation_action_is_user_gesture(action);
  // A missing address becomes an empty one, which has no scheme and so cannot come back as
  // open_outside; `uri` is therefore not null where it is opened below.
  NavigationDecision what = decide_navigation(uri ? uri : "", gesture, self->options_.extra_allowed);
  // The window never opens a second window of its own.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && what == NavigationDecision::allow)
    what = NavigationDecision::refuse;
  if (what == NavigationDecision::allow) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (what == NavigationDecision::open_outside && self->window_)
    gtk_show_uri_on_window(self->window_, uri, GDK_CURRENT_TIME, nullptr);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Starts a command and returns before its answer is necessarily known; TRUE tells WebKit that the
// reply will be sent through the reference kept in `pending`.
gboolean MainWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  // The page's address comes from the view, not from the message, so a page cannot claim another
  // address.
  const char* page = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
  std::string message;
  // Any other kind of value reaches the bridge as an empty message.
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    message = s;
    g_free(s);
  }
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                   WEBKIT_WEB_CONTEXT(g_object_ref(self->context_)), &self->host_, {}};
  // The callback captures only `pending`, not `self`, and may finish on another thread.
  // g_main_context_invoke can run send_reply at once when already on the main loop, so `pending`
  // must not be touched after it.
  self->bridge_.handle(page ? page : "", message, [pending](CommandResult result) {
    pending->text = reply_text(result);
    g_main_context_invoke(nullptr, send_reply, pending);
  });
  return TRUE;
}

gboolean MainWindow::on_dev_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                                    gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  if (!self->view_) return FALSE;
  char* text = jsc_value_to_string(value);
  bool snapshot_asked = g_strcmp0(text, "snapshot") == 0;
  g_free(text);
  // Any text but "snapshot" counts as the paint signal, and only the first one acts: the probe
  // runs again on each page load, and painted_ filters those repeats. An explicit "snapshot" skips
  // this check and can be repeated.
  if (!snapshot_asked) {
    if (self->painted_) return FALSE;
    self->painted_ = true;
    if (self->options_.report) {
      std::printf("painted\n");
      std::fflush(stdout);
    }
  }
  if (!self->options_.snapshot_path.empty())
    webkit_web_view_get_snapshot(self->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 snapshot_done, new std::string(self->options_.snapshot_path));
  return FALSE;  // the page's promise resolves with nothing
}

}  // namespace qm::desktop
