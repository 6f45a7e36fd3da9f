#pragma once
// Reading what the page probe (probe_main.cpp) answered: one JSON object a line in its "out"
// file, each with the id of the request it answers.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "tavlin_test/desktop.hpp"

// The answer to request `id` in `out`, if the probe has written it.
inline std::optional<nlohmann::json> probe_answer(const std::filesystem::path& out, int id) {
  std::istringstream lines(tavlin_test::read_file(out));
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && parsed.value("id", 0) == id) return parsed;
  }
  return std::nullopt;
}
