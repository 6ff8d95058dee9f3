/*
 * Fills plain variables from a JSON object, guided by a table that pairs each key with a pointer
 * to its target. decodeFields looks up each key of the object, and the pointer's type picks the
 * store overload that checks and converts the value. The first error ends the run, and nothing is
 * rolled back: targets stored before it keep their new values.
 */
#include "app/json_fields.h"

#include <limits>

#include <fmt/format.h>

#include "support/text.h"

namespace kelvane::app {
namespace {

using support::Error;
using support::errorf;
using support::quote;

// Two passes, so that an exact match anywhere in the table wins over an earlier field that differs
// only in letter case.
const jsonField* findField(std::span<const jsonField> fields, std::string_view key) {
  for (const auto& field : fields) {
    if (field.key == key)
      return &field;
  }
  for (const auto& field : fields) {
    if (support::equalFoldAscii(field.key, key))
      return &field;
  }
  return nullptr;
}

// "a string", "an object", or a number as written.
std::string describe(const nlohmann::json& value) {
  if (value.is_number())
    return value.dump();
  return fmt::format("{} {}", value.is_array() || value.is_object() ? "an" : "a",
                     value.type_name());
}

Error wrongKind(std::string_view key, std::string_view want, const nlohmann::json& got) {
  return errorf(fmt::format("key {} must be {}, not {}", quote(key), want, describe(got)));
}

Error readInteger(std::string_view key, const nlohmann::json& value, std::int64_t min,
                  std::int64_t max, std::int64_t& out) {
  std::int64_t number = 0;
  if (value.is_number_integer() && value.is_number_unsigned()) {
    auto unsignedNumber = value.get<std::uint64_t>();
    // Must be tested before the cast. 9223372036854775808 would turn into the lowest negative
    // number and then pass the range check below when min is the lowest std::int64_t.
    if (unsignedNumber > static_cast<std::uint64_t>(max)) {
      return errorf(fmt::format("key {} is out of range ({})", quote(key), value.dump()));
    }
    number = static_cast<std::int64_t>(unsignedNumber);
  } else if (value.is_number_integer()) {
    number = value.get<std::int64_t>();
  } else {
    return wrongKind(key, "an integer", value);
  }
  if (number < min || number > max) {
    return errorf(fmt::format("key {} is out of range ({})", quote(key), value.dump()));
  }
  out = number;
  return nullptr;
}

Error store(std::string_view key, const nlohmann::json& value, std::string* text) {
  if (!value.is_string())
    return wrongKind(key, "a string", value);
  *text = value.get<std::string>();
  return nullptr;
}

Error store(std::string_view key, const nlohmann::json& value, std::int64_t* number) {
  return readInteger(key, value, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max(), *number);
}

// Reads into a wide integer first, so 2147483648 is refused instead of being cut down to an int,
// and a failure leaves the target untouched.
Error store(std::string_view key, const nlohmann::json& value, int* number) {
  std::int64_t wide = 0;
  auto err = readInteger(key, value, std::numeric_limits<int>::min(),
                         std::numeric_limits<int>::max(), wide);
  if (!err)
    *number = static_cast<int>(wide);
  return err;
}

}  // namespace

Error decodeFields(const nlohmann::json& value, std::span<const jsonField> fields,
                   unknownKeys unknown) {
  if (!value.is_object()) {
    return errorf(fmt::format("the value is {}, not an object", describe(value)));
  }
  // Two keys that differ only in letter case can reach the same field; the one visited later then
  // sets the value.
  for (const auto& [key, item] : value.items()) {
    const jsonField* field = findField(fields, key);
    if (field == nullptr) {
      if (unknown == unknownKeys::refuse)
        return errorf(fmt::format("unknown key {}", quote(key)));
      continue;
    }
    // Errors about a value name the key as the table spells it, not as the object does.
    auto err =
        std::visit([&](auto* target) { return store(field->key, item, target); }, field->target);
    if (err)
      return err;
  }
  return nullptr;
}

std::string jsonErrorText(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos)
      text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace kelvane::app
