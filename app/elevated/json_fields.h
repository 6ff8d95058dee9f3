// Reading and writing the small fixed records of the job directory as JSON objects, from a table
// of their keys and fields. Keys are matched as written, or else without regard to ASCII case.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace kelvane::app {

template <typename Record>
struct jsonField {
  std::string_view key;
  std::variant<std::string Record::*, std::int64_t Record::*, int Record::*> member;
};

enum class unknownKeys { refuse, ignore };

namespace json_detail {

// Calls `store` with the index of the key that each key of the object matches. Fails for a value
// that is not an object, a failure of `store`, or (when refused) a key that matches none.
support::Error forEachField(
    const nlohmann::json& object, std::span<const std::string_view> keys, unknownKeys unknown,
    const std::function<support::Error(std::size_t field, const nlohmann::json& value)>& store);

// Stores a value of the right kind; fails for another kind, or a number out of range.
support::Error read(std::string_view key, const nlohmann::json& value, std::string& out);
support::Error read(std::string_view key, const nlohmann::json& value, std::int64_t& out);
support::Error read(std::string_view key, const nlohmann::json& value, int& out);

}  // namespace json_detail

// Stores the object's values into the record's fields; fields whose keys are absent keep their
// values.
template <typename Record, std::size_t N>
support::Error decodeFields(const nlohmann::json& object,
                            const std::array<jsonField<Record>, N>& fields, unknownKeys unknown,
                            Record& out) {
  std::array<std::string_view, N> keys;
  for (std::size_t i = 0; i < N; ++i)
    keys[i] = fields[i].key;
  return json_detail::forEachField(object, keys, unknown, [&](std::size_t i, const auto& value) {
    return std::visit(
        [&](auto member) { return json_detail::read(fields[i].key, value, out.*member); },
        fields[i].member);
  });
}

// The text of a JSON library exception without its "[json.exception...] " tag.
std::string jsonErrorText(const std::exception& e);

}  // namespace kelvane::app
