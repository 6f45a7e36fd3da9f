// Development stand-in for the command-line client `tavlin`: takes the client's argument vector,
// reads TAVLIN_HOME and TAVLIN_TOKEN, and prints JSON lines on stdout as the real client would.
// What it prints is chosen by TAVLIN_DEV_* variables (see README.md) so that tests of the
// supervisor can script a client run. It never opens a tunnel.
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(1);  // nobody is reading any more
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void usage_error(const std::string& text) {
  write_all(STDERR_FILENO, "tavlin: " + text + "\n");
  std::exit(2);
}

// Arguments and environment may hold any bytes; the echo must not fail on them.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One object per line, written straight to the descriptor so the reader sees it at once.
void print_line(const Json& value) { write_all(STDOUT_FILENO, dump(value) + "\n"); }

template <typename T>
std::optional<T> parse_number(std::string_view text, T max = std::numeric_limits<T>::max()) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > max)
    return std::nullopt;
  return value;
}

struct Arguments {
  std::string protocol;
  std::uint16_t port = 0;
  std::uint16_t inspect_port = 4040;
};

std::uint16_t parse_port(std::string_view text, std::string_view what) {
  const auto port = parse_number<std::uint16_t>(text);
  if (!port) usage_error("invalid " + std::string(what) + " '" + std::string(text) + "'");
  return *port;
}

Arguments parse_arguments(const std::vector<std::string>& args) {
  if (args.empty()) usage_error("missing protocol: expected 'http' or 'tcp'");
  Arguments parsed;
  parsed.protocol = args[0];
  if (parsed.protocol != "http" && parsed.protocol != "tcp")
    usage_error("unknown argument '" + args[0] + "': expected 'http' or 'tcp'");
  if (args.size() < 2) usage_error("missing local port");
  parsed.port = parse_port(args[1], "local port");

  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") continue;  // JSON lines are the only output this stand-in has
    if (arg != "--subdomain" && arg != "--domain" && arg != "--basic-auth" && arg != "--inspect")
      usage_error("unknown argument '" + arg + "'");
    if (i + 1 >= args.size()) usage_error("option " + arg + " needs a value");
    const std::string& value = args[++i];
    if (arg == "--inspect") parsed.inspect_port = parse_port(value, "inspector port");
  }
  return parsed;
}

std::string env_text(const char* name, std::string fallback = {}) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

Json env_json(const char* name) {
  const char* value = std::getenv(name);
  return value ? Json(value) : Json(nullptr);
}

template <typename T>
T env_number(const char* name, T fallback, T max = std::numeric_limits<T>::max()) {
  const std::string text = env_text(name);
  if (text.empty()) return fallback;
  const auto value = parse_number<T>(text, max);
  if (!value) usage_error("invalid " + std::string(name) + " '" + text + "'");
  return *value;
}

enum class Step { Echo, Noise, Stderr, Error, Flood, EventFlood, Helper, SetsidHelper, Ready, Exit };

std::vector<Step> parse_scenario(std::string_view text) {
  std::vector<Step> steps;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view name = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name == "echo") steps.push_back(Step::Echo);
    else if (name == "noise") steps.push_back(Step::Noise);
    else if (name == "stderr") steps.push_back(Step::Stderr);
    else if (name == "error") steps.push_back(Step::Error);
    else if (name == "flood") steps.push_back(Step::Flood);
    else if (name == "event-flood") steps.push_back(Step::EventFlood);
    else if (name == "helper") steps.push_back(Step::Helper);
    else if (name == "setsid-helper") steps.push_back(Step::SetsidHelper);
    else if (name == "ready") steps.push_back(Step::Ready);
    else if (name == "exit") steps.push_back(Step::Exit);
    else usage_error("unknown step '" + std::string(name) + "' in TAVLIN_DEV_SCENARIO");
  }
  if (steps.empty()) steps.push_back(Step::Ready);
  return steps;
}

// Everything the scenario needs, read and checked before the first line is printed.
struct Scenario {
  std::vector<Step> steps;
  unsigned ready_delay_ms = 0;
  Json inspector;
  std::string error_message;
  std::uint64_t flood_lines = 0;
  unsigned flood_rate = 0;
  unsigned flood_ms = 0;
  int exit_code = 0;
  unsigned exit_delay_ms = 0;
};

Scenario read_scenario(const Arguments& args) {
  Scenario s;
  s.steps = parse_scenario(env_text("TAVLIN_DEV_SCENARIO"));
  s.ready_delay_ms = env_number<unsigned>("TAVLIN_DEV_READY_DELAY_MS", 0);
  const std::string inspector = env_text("TAVLIN_DEV_INSPECTOR");
  if (inspector == "1")
    s.inspector = "http://127.0.0.1:" + std::to_string(args.inspect_port);
  else if (!inspector.empty())
    s.inspector = inspector;
  s.error_message = env_text("TAVLIN_DEV_ERROR_MESSAGE", "stand-in client failure");
  s.flood_lines = env_number<std::uint64_t>("TAVLIN_DEV_FLOOD_LINES", 10000);
  s.flood_rate = env_number<unsigned>("TAVLIN_DEV_FLOOD_RATE", 8700);
  s.flood_ms = env_number<unsigned>("TAVLIN_DEV_FLOOD_MS", 10000);
  s.exit_code = static_cast<int>(env_number<unsigned>("TAVLIN_DEV_EXIT_CODE", 0, 255));
  s.exit_delay_ms = env_number<unsigned>("TAVLIN_DEV_EXIT_DELAY_MS", 0);
  return s;
}

void sleep_ms(unsigned ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string local_address(const Arguments& args) {
  return "127.0.0.1:" + std::to_string(args.port);
}

void print_noise(const Arguments& args) {
  std::string text;
  text += dump(Json{{"status", "connecting"}, {"target", local_address(args)}});
  text += "\nconnecting to the tunnel service\n\n";
  text += dump(Json{{"status", "registering"}});
  text += "\n   \n";
  write_all(STDOUT_FILENO, text);
}

// As fast as possible: one write per large chunk rather than one per line.
void print_flood(std::uint64_t lines) {
  constexpr std::size_t chunk = 64 * 1024;
  std::string buffer;
  buffer.reserve(chunk + 64);
  for (std::uint64_t n = 1; n <= lines; ++n) {
    buffer += R"({"status":"flood","n":)";
    buffer += std::to_string(n);
    buffer += "}\n";
    if (buffer.size() >= chunk) {
      write_all(STDOUT_FILENO, buffer);
      buffer.clear();
    }
  }
  write_all(STDOUT_FILENO, buffer);
}

// Ready and error lines in turn, `rate` a second for `ms` milliseconds, written every 10 ms: the
// error lines say "stand-in flood error N", the ready lines carry the usual address; line N is a
// ready line when N is even. Ends with one line "{"status":"flood-done","lines":N}".
void print_event_flood(const Arguments& args, unsigned rate, unsigned ms) {
  using Clock = std::chrono::steady_clock;
  const std::string address = local_address(args);
  const std::string ready = dump(Json{{"status", "ready"},
                                      {"url", args.protocol + "://" + address},
                                      {"host", address},
                                      {"target", address},
                                      {"inspector", nullptr}}) + "\n";
  const Clock::time_point start = Clock::now();
  std::uint64_t written = 0;
  for (unsigned elapsed = 0; elapsed < ms; elapsed += 10) {
    const std::uint64_t due = static_cast<std::uint64_t>(rate) * (elapsed + 10) / 1000;
    std::string buffer;
    for (; written < due; ++written) {
      const std::uint64_t n = written + 1;
      buffer += n % 2 == 0 ? ready
                           : dump(Json{{"status", "error"}, {"message", "stand-in flood error " + std::to_string(n)}}) + "\n";
    }
    write_all(STDOUT_FILENO, buffer);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(elapsed + 10));
  }
  print_line(Json{{"status", "flood-done"}, {"lines", written}});
}

// A helper process, as a client may start one: it keeps our stdout and stderr open and waits to
// be killed; only ending our process group ends it.
void start_helper() {
  const pid_t pid = ::fork();
  if (pid < 0) {
    write_all(STDERR_FILENO, "tavlin: cannot start the helper\n");
    std::exit(1);
  }
  if (pid == 0) {
    for (;;) pause();
  }
  print_line(Json{{"status", "helper"}, {"pid", pid}});
}

// A helper that leaves our process group and session and whose parent is gone at once, as a
// daemon does: only a kill of our whole tree or scope ends it. Prints
// {"status":"helper","pid":PID} and keeps stdout and stderr open.
void start_setsid_helper() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  const pid_t middle = ::fork();
  if (middle < 0) std::exit(1);
  if (middle == 0) {
    ::setsid();
    const pid_t helper = ::fork();
    if (helper == 0) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      for (;;) pause();
    }
    write_all(pipe_fds[1], std::to_string(helper));
    std::_Exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char c = 0;
  while (::read(pipe_fds[0], &c, 1) == 1) text.push_back(c);
  ::close(pipe_fds[0]);
  ::waitpid(middle, nullptr, 0);
  print_line(Json{{"status", "helper"}, {"pid", std::stol(text)}});
}

void run_step(Step step, const Scenario& s, const Arguments& args,
              const std::vector<std::string>& argv) {
  switch (step) {
    case Step::Echo:
      print_line(Json{{"status", "echo"},
                      {"args", argv},
                      {"env",
                       {{"TAVLIN_HOME", env_json("TAVLIN_HOME")},
                        {"TAVLIN_TOKEN", env_json("TAVLIN_TOKEN")}}}});
      return;
    case Step::Noise:
      print_noise(args);
      return;
    case Step::Stderr:
      write_all(STDERR_FILENO, "tavlin: stand-in log line with bad bytes \xff\xfe\xc3( here\n");
      return;
    case Step::Error:
      print_line(Json{{"status", "error"}, {"message", s.error_message}});
      return;
    case Step::Flood:
      print_flood(s.flood_lines);
      return;
    case Step::EventFlood:
      print_event_flood(args, s.flood_rate, s.flood_ms);
      return;
    case Step::Helper:
      start_helper();
      return;
    case Step::SetsidHelper:
      start_setsid_helper();
      return;
    case Step::Ready: {
      sleep_ms(s.ready_delay_ms);
      const std::string address = local_address(args);
      print_line(Json{{"status", "ready"},
                      {"url", args.protocol + "://" + address},
                      {"host", address},
                      {"target", address},
                      {"inspector", s.inspector}});
      return;
    }
    case Step::Exit:
      sleep_ms(s.exit_delay_ms);
      std::exit(s.exit_code);
  }
}

// A parent may start us with signals blocked or ignored (a runtime thread's mask is inherited
// through exec); the supervisor's kill and a plain SIGTERM must still end us.
void restore_signals() {
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) std::signal(sig, SIG_DFL);
}

}  // namespace

int main(int argc, char** argv) {
  restore_signals();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const Arguments parsed = parse_arguments(args);
  const Scenario scenario = read_scenario(parsed);
  for (Step step : scenario.steps) run_step(step, scenario, parsed, args);
  for (;;) pause();  // until killed
}
