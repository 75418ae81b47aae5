// Answers of the program's URI scheme from the built-in table.
#include "desktop/gtk/app_scheme.h"

#include <libsoup/soup.h>

#include <exception>
#include <string>
#include <string_view>

#include "desktop/gtk/bridge.h"

namespace qm::desktop {

namespace {

// Sends one complete response. Errors take the same route as files, so the security policy and the
// other headers go out with both.
void answer(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
            std::string_view content_type) {
  // The body moves to the heap because the stream may be read after this function has returned.
  // The free function deletes the string when the last reference to the bytes is dropped.
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  // A string_view need not end in a null character, which the C calls below rely on.
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops this function's own references only; the request and the stream hold theirs for as long
  // as they need them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_request(WebKitURISchemeRequest* request, gpointer table_ptr) {
  const auto& table = *static_cast<const EmbeddedTable*>(table_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!uri || !path || !is_app_uri(uri)) return answer(request, 404, "Not Found", "not found", "text/plain; charset=utf-8");
  std::string key = path;
  if (key.empty() || key == "/") key = "/index.html";
  // An exception must not travel on into the C code that called this handler, so a file that does
  // not decompress becomes a logged warning and a 500 answer.
  try {
    if (auto file = find_file(table, key)) return answer(request, 200, "OK", std::move(file->body), file->content_type);
  } catch (const std::exception& e) {
    g_warning("%s", e.what());
    return answer(request, 500, "Internal Server Error", "broken built-in file", "text/plain; charset=utf-8");
  }
  answer(request, 404, "Not Found", "not found", "text/plain; charset=utf-8");
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, const EmbeddedTable& table) {
  std::string scheme(APP_SCHEME);
  // Only the table's address is stored, and no destroy function is given, so ownership stays with
  // the caller. The cast removes const just to fit gpointer; on_request reads the table as const
  // again.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, const_cast<EmbeddedTable*>(&table),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace qm::desktop
