/*
 * Implements the Responder and the argument helpers. Every copy of a Responder shares one State
 * holding the main queue, the main thread's id and the reply. The first answer wins through an
 * atomic flag and reaches the reply on the main thread: directly when already there, through the
 * main queue otherwise. The helpers build the fixed invalid-args and not-found texts that handlers
 * and App::invoke send back.
 */
#include "tavlin_shell/command.hpp"

#include <atomic>
#include <thread>

#include "main_queue.hpp"
#include "tavlin_shell/app.hpp"

namespace tavlin_shell {

struct Responder::State {
  std::shared_ptr<detail::MainQueue> main;
  std::thread::id main_thread;
  std::string command;
  Reply reply;
  std::atomic<bool> answered{false};

  void deliver(tavlin_base::Result<Json> result) {
    // exchange tests and sets in one step, so of two racing answers only one gets past; any later
    // answer, the destructor's included, is dropped.
    if (answered.exchange(true)) return;
    if (std::this_thread::get_id() == main_thread) {
      reply(std::move(result));
      return;
    }
    // The reply is moved into the task: it runs once, on the main thread.
    main->post([reply = std::move(reply), result = std::move(result)]() mutable {
      reply(std::move(result));
    });
  }

  ~State() {
    // Runs on whichever thread drops the last copy; from a worker, the rejection is posted like
    // any other answer.
    if (!answered.load()) deliver(tavlin_base::fail("command " + command + " ended without an answer"));
  }
};

Responder::Responder(App& app, std::string command, Reply reply) : state_(std::make_shared<State>()) {
  state_->main = app.main_;
  state_->main_thread = app.main_thread_;
  state_->command = std::move(command);
  state_->reply = std::move(reply);
}

void Responder::resolve(Json value) const { state_->deliver(std::move(value)); }
void Responder::reject(std::string text) const { state_->deliver(tavlin_base::fail(std::move(text))); }
void Responder::answer(tavlin_base::Result<Json> result) const { state_->deliver(std::move(result)); }

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return text;
}

std::optional<std::string> refuse_deep_args(const Invocation& call) {
  const Json* args = std::get_if<Json>(&call.body);
  // Bytes bodies and bodies within the limit pass. Members are tested against one level less
  // because each sits one level below the body; a non-object body, or one where no single member
  // is found too deep, is reported under "args".
  if (args == nullptr || !nested_deeper_than(*args)) return std::nullopt;
  constexpr std::string_view kReason = "nested too deeply";
  if (args->is_object()) {
    for (const auto& member : args->items()) {
      if (nested_deeper_than(member.value(), max_json_depth - 1)) return invalid_args(member.key(), call.name, kReason);
    }
  }
  return invalid_args("args", call.name, kReason);
}

tavlin_base::Result<Json> arg_value(const Invocation& call, std::string_view key) {
  if (std::holds_alternative<Bytes>(call.body)) {
    std::string reason = "command " + call.name + " expected a value for key ";
    reason.append(key).append(" but the IPC call used a bytes payload");
    return tavlin_base::fail(invalid_args(key, call.name, reason));
  }
  const Json& args = std::get<Json>(call.body);
  if (args.is_object()) {
    // A null value is a found value and is returned as is. Example: body {"id":1}, key "name",
    // command "x" fails with "invalid args `name` for command `x`: command x missing required key
    // name".
    auto it = args.find(key);
    if (it != args.end()) return *it;
  }
  std::string reason = "command " + call.name + " missing required key ";
  reason.append(key);
  return tavlin_base::fail(invalid_args(key, call.name, reason));
}

std::string command_not_found(std::string_view name) {
  std::string text = "Command ";
  text.append(name).append(" not found");
  return text;
}

}  // namespace tavlin_shell
