// Reading and writing the small fixed records of the job directory as JSON objects. Keys are
// matched as the program has always written them, or else without regard to ASCII letter case.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace kelvane::app {

struct jsonField {
  std::string_view key;
  std::variant<std::string*, std::int64_t*, int*> target;
};

enum class unknownKeys { refuse, ignore };

// Stores the object's values into the fields' targets; keys that are absent leave their targets
// alone. Fails on a value that is not an object, a value of the wrong kind, or (when refused)
// a key that no field has.
support::Error decodeFields(const nlohmann::json& value, std::span<const jsonField> fields,
                            unknownKeys unknown);

// The text of a JSON library exception without its "[json.exception...] " tag.
std::string jsonErrorText(const std::exception& e);

}  // namespace kelvane::app
