/*
 * Stores the members of a JSON object into a record and turns a value of the wrong kind or range
 * into an error naming its key. forEachField matches each member to an index in the key table and
 * passes it to store, through which decodeFields picks the read overload for the field's type. The
 * first error ends the walk, so a failed record may be left half filled.
 */
#include "app/elevated/json_fields.h"

#include <limits>

#include <fmt/format.h>

#include "support/text.h"

namespace kelvane::app {
namespace {

using support::Error;
using support::errorf;
using support::quote;

// The index of the key that `key` matches, or the number of keys when none does.
std::size_t findKey(std::span<const std::string_view> keys, std::string_view key) {
  // An exact match anywhere in the table wins over an earlier one that differs in case: with keys
  // ID and id, id gives 1.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key)
      return i;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (support::equalFoldAscii(keys[i], key))
      return i;
  }
  return keys.size();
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
    // Compared while still unsigned, since 9223372036854775808 cast to a signed 64-bit number
    // would turn negative and could pass the range check below. This needs a max that is not
    // negative.
    if (unsignedNumber > static_cast<std::uint64_t>(max)) {
      return errorf(fmt::format("key {} is out of range ({})", quote(key), value.dump()));
    }
    number = static_cast<std::int64_t>(unsignedNumber);
  } else if (value.is_number_integer()) {
    number = value.get<std::int64_t>();
  } else {
    // A number written with a fraction lands here too, so 1.0 is refused.
    return wrongKind(key, "an integer", value);
  }
  if (number < min || number > max) {
    return errorf(fmt::format("key {} is out of range ({})", quote(key), value.dump()));
  }
  out = number;
  return nullptr;
}

}  // namespace

namespace json_detail {

Error forEachField(
    const nlohmann::json& object, std::span<const std::string_view> keys, unknownKeys unknown,
    const std::function<Error(std::size_t field, const nlohmann::json& value)>& store) {
  if (!object.is_object()) {
    return errorf(fmt::format("the value is {}, not an object", describe(object)));
  }
  // Two keys that differ only in case can match one field; both are stored and the one visited
  // later wins.
  for (const auto& [key, value] : object.items()) {
    std::size_t field = findKey(keys, key);
    if (field == keys.size()) {
      if (unknown == unknownKeys::refuse)
        return errorf(fmt::format("unknown key {}", quote(key)));
      continue;
    }
    if (auto err = store(field, value))
      return err;
  }
  return nullptr;
}

Error read(std::string_view key, const nlohmann::json& value, std::string& out) {
  if (!value.is_string())
    return wrongKind(key, "a string", value);
  out = value.get<std::string>();
  return nullptr;
}

Error read(std::string_view key, const nlohmann::json& value, std::int64_t& out) {
  return readInteger(key, value, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max(), out);
}

Error read(std::string_view key, const nlohmann::json& value, int& out) {
  // Read at 64 bits first, so that 3000000000 is refused by the limits of a 32-bit int instead of
  // being cut short; out changes only on success.
  std::int64_t wide = 0;
  auto err = readInteger(key, value, std::numeric_limits<int>::min(),
                         std::numeric_limits<int>::max(), wide);
  if (!err)
    out = static_cast<int>(wide);
  return err;
}

}  // namespace json_detail

std::string jsonErrorText(const std::exception& e) {
  std::string_view text = e.what();
  // A message without the tag, or without the bracket and space that close it, is returned whole.
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos)
      text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace kelvane::app
