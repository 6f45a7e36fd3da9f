#pragma once
// Calls from the page: the Invocation as the backend received it and the Responder that answers it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavlin_shell/json.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_shell {

class App;

using Bytes = std::vector<std::uint8_t>;

struct Invocation {
  std::string name;                  // "start_tunnel", "plugin:store|load", ...
  std::variant<Json, Bytes> body;    // a JSON value (normally an object of named arguments) or raw bytes
  std::string window;                // label of the calling window ("main")
  std::string origin;                // URL of the calling page
  bool local_origin = false;         // the page embedded in the executable
};

// Answers one Invocation exactly once; later answers are ignored. Copyable, any thread: the
// answer is handed to the reply function on the main thread (at once when already there).
// When the last copy goes without an answer, the call is rejected so the page never waits forever.
class Responder {
 public:
  using Reply = std::function<void(tavlin_base::Result<Json>)>;
  Responder(App& app, std::string command, Reply reply);

  void resolve(Json value) const;
  void reject(std::string text) const;
  void answer(tavlin_base::Result<Json> result) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Argument reading: the texts a call gets when a JSON argument cannot be read.
//   "invalid args `KEY` for command `NAME`: REASON"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// A JSON body nested deeper than max_json_depth, refused before anything copies it: the
// invalid-args text for the first key whose value is too deep ("args" for a body that is not an
// object). Nothing for any other body.
std::optional<std::string> refuse_deep_args(const Invocation& call);

// Looks `key` up in the call's argument object. Failures carry the whole invalid-args text:
// a bytes payload ("command NAME expected a value for key KEY but the IPC call used a bytes
// payload") or a missing key or non-object body ("command NAME missing required key KEY").
// A null value is returned as found; the reader of the value decides.
tavlin_base::Result<Json> arg_value(const Invocation& call, std::string_view key);

// arg_value, then `reader` on the value; the reader's failure text becomes the reason.
template <class T, class Reader>
tavlin_base::Result<T> read_arg(const Invocation& call, std::string_view key, Reader&& reader) {
  tavlin_base::Result<Json> value = arg_value(call, key);
  if (!value) return tavlin_base::fail(value.error());
  tavlin_base::Result<T> read = reader(*value);
  if (!read) return tavlin_base::fail(invalid_args(key, call.name, read.error()));
  return read;
}

// The shell's rejection of a name nobody handles: "Command NAME not found".
std::string command_not_found(std::string_view name);

}  // namespace tavlin_shell
