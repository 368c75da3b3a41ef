// Serves the embedded page on the loopback interface exactly as the window's
// scheme does (same table, fallbacks, headers and policy with fresh nonces),
// for the browser tests of the page. Prints "port N" once it listens and
// runs until it is ended. Usage: vm_page_server [PORT]

#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app_config.h"
#include "assets/asset_server.h"

namespace {

void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer) {
  if (std::string(soup_server_message_get_method(message)) != "GET") {
    soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    return;
  }
  auto served = vm::assets::serve_asset(vm::assets::embedded_page_assets(), path != nullptr ? path : "",
                                        vm::config::kContentSecurityPolicy);
  if (!served) {
    soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  for (const auto& [name, value] : served->headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_server_message_set_response(message, served->mime_type.c_str(), SOUP_MEMORY_COPY, served->body.data(),
                                   served->body.size());
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 0;
  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(server, nullptr, handle, nullptr, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(server, port, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::fprintf(stderr, "vm_page_server: %s\n", error->message);
    return 1;
  }
  GSList* uris = soup_server_get_uris(server);
  std::printf("port %d\n", uris != nullptr ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1);
  std::fflush(stdout);
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
