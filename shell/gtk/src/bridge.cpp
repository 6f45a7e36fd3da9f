/*
 * Turns page addresses, navigations and posted messages into decisions and calls, with no GTK
 * involved. page_uri and is_local agree on the one local origin, request_path gives the asset
 * server its path, and decide_navigation checks is_local first. read_message records whether the
 * sender's address is local, so refuse_remote can later reject calls from any other origin.
 * deliver_script builds the script that answers a page callback.
 */
#include "bridge.hpp"

#include <array>

namespace tavlin_shell::gtk {

std::string page_uri(std::string_view path) {
  std::string uri(kLocalOrigin);
  if (!path.starts_with('/')) uri += '/';
  uri += path;
  return uri;
}

bool is_local(std::string_view uri) {
  if (!uri.starts_with(kLocalOrigin)) return false;
  std::string_view rest = uri.substr(kLocalOrigin.size());
  // "tavlin://localhost.evil/" and "tavlin://localhost:99/" are other origins.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string request_path(std::string_view uri) {
  std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  std::string_view rest = uri.substr(scheme_end + 3);
  std::size_t path_start = rest.find('/');
  if (path_start == std::string_view::npos) return "/";
  std::string_view path = rest.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path);
}

Navigation decide_navigation(const NavigationRequest& request) {
  if (!request.new_window && is_local(request.uri)) return Navigation::Allow;
  static constexpr std::array<std::string_view, 4> kExternal = {"http:", "https:", "mailto:", "tel:"};
  bool external_scheme = false;
  for (std::string_view scheme : kExternal) {
    if (request.uri.size() >= scheme.size() &&
        std::equal(scheme.begin(), scheme.end(), request.uri.begin(),
                   [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); })) {
      external_scheme = true;
    }
  }
  // Only a primary-button link click that asks for a new window, or is held with Control or Shift,
  // may leave the application; a local URI asking for a new window ends up refused.
  bool to_browser = request.link_click && request.button == 1 && !request.alt && !request.super &&
                    (request.new_window || request.control || request.shift);
  if (to_browser && external_scheme) return Navigation::OpenExternally;
  return Navigation::Refuse;
}

tavlin_base::Result<Invocation> read_message(std::string_view text, std::string window, std::string uri) {
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return tavlin_base::fail("invalid IPC message: expected a JSON object with `cmd` and `args`");
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return tavlin_base::fail("invalid IPC message: `cmd` must be a string");
  Invocation call;
  call.name = cmd->get<std::string>();
  auto args = message.find("args");
  // Moved, not copied: a copy of a deeply nested value recurses once per level.
  call.body = args == message.end() ? Json::object() : std::move(*args);
  if (std::optional<std::string> refused = refuse_deep_args(call)) return tavlin_base::fail(std::move(*refused));
  call.window = std::move(window);
  // Read before uri is moved into origin below.
  call.local_origin = is_local(uri);
  call.origin = std::move(uri);
  return call;
}

std::optional<std::string> refuse_remote(const Invocation& call) {
  if (call.local_origin) return std::nullopt;
  return "Command " + call.name + " not allowed in window `" + call.window + "` from remote content";
}

std::string deliver_script(long long handler, const Json& message) {
  // ASCII-only JSON is a valid script expression even where U+2028/2029 would end a line.
  std::string payload = message.dump(-1, ' ', true, Json::error_handler_t::replace);
  return "window.__tavlinBridge && window.__tavlinBridge.deliver(" + std::to_string(handler) + ", " +
         payload + ");";
}

}  // namespace tavlin_shell::gtk
