#pragma once
// Payloads exchanged with the page keep their keys in the order they were written.
#include <nlohmann/json.hpp>

namespace tavlin_shell {
using Json = nlohmann::ordered_json;
}
