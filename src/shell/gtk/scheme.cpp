/*
 * Answers the web view's requests for the program's own address scheme from the manifest's
 * embedded assets. register_asset_scheme hands `serve` the shell's Impl as its user data, and
 * `serve` reads the manifest from it on each request. `serve` finds the asset by the request's
 * full address, decompresses it and answers with a 200 that carries the manifest's content
 * security policy. A request with no matching asset, or one whose asset cannot be decompressed, is
 * finished with a GIO error instead.
 */
#include "shell/gtk/scheme.hpp"

#include <string>

#include <fmt/format.h>

#include "shell/assets.hpp"
#include "shell/gtk/impl.hpp"
#include "shell/page_address.hpp"

namespace tarnwick::gtk_shell {
namespace {

constexpr const char* policy_header = "Content-Security-Policy";

void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& impl = *static_cast<const GtkShell::Impl*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const shell::Asset* asset = shell::asset_for(impl.manifest.assets, uri);
  if (asset == nullptr) {
    fail(request, G_IO_ERROR_NOT_FOUND, fmt::format("{} not found", uri));
    return;
  }
  const std::string_view path = asset->path;
  std::string bytes = shell::decompress(*asset);
  // An empty result with non-empty compressed data means decompression failed; an asset whose
  // stored data is itself empty is served as an empty body.
  if (bytes.empty() && !asset->compressed.empty()) {
    fail(request, G_IO_ERROR_INVALID_DATA, fmt::format("{} cannot be decompressed", path));
    return;
  }
  const auto size = static_cast<gint64>(bytes.size());
  // The decompressed string is moved to the heap so the GBytes can point into its buffer without a
  // copy; the free function deletes it once the stream drops the last reference to the bytes.
  auto* owned = new std::string(std::move(bytes));
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  const std::string content_type(asset->content_type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, policy_header, impl.manifest.content_security_policy.c_str());
  // The type is set apart for WebKit; as a header too, the page's fetch answers show it.
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_asset_scheme(GtkShell::Impl& impl, WebKitWebContext* context) {
  const std::string scheme(shell::asset_scheme);
  // No destroy notify is given and `impl` is borrowed, so the Impl has to outlive the context's
  // use of this scheme.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tarnwick::gtk_shell
