/*
 * Turns a plan into JSON text and a JSON file back into a plan, both driven by one table that ties
 * a key to a member. Encoding walks the table in order. Reading goes in fixed steps, and the first
 * to fail ends it: size, JSON syntax, keys and types, text after the value, version. Exceptions
 * from dumping and parsing are caught here and leave as errors.
 */
#include "app/elevated/plan.h"

#include <array>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/elevated/json_fields.h"
#include "support/files.h"

namespace kelvane::app {
namespace {

using support::errorf;
using support::fail;

constexpr std::size_t maxPlanBytes = 65536;

// A member missing from this table would not be written, and its key would be refused as unknown
// on reading. The order here is the order of the lines in the file, which the encoding test
// compares byte for byte.
constexpr std::array<jsonField<plan>, 13> planFields = {{{"version", &plan::Version},
                                                         {"image", &plan::Image},
                                                         {"signature", &plan::Signature},
                                                         {"sha256", &plan::SHA256},
                                                         {"image_size", &plan::ImageSize},
                                                         {"device", &plan::Device},
                                                         {"model", &plan::Model},
                                                         {"size", &plan::Size},
                                                         {"identity", &plan::Identity},
                                                         {"confirm", &plan::Confirm},
                                                         {"format", &plan::Format},
                                                         {"written_size", &plan::WrittenSize},
                                                         {"written_sha256", &plan::WrittenSHA256}}};

support::Error malformed(std::string_view why) {
  return errorf(fmt::format("the plan is malformed: {}", why));
}

// std::isspace would also take vertical tab and form feed, which are not white space in JSON.
bool jsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

support::Result<std::string> encodePlan(const plan& p) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& field : planFields) {
    std::visit([&](auto member) { object[std::string(field.key)] = p.*member; }, field.member);
  }
  // The default error handler of dump is strict and throws on invalid UTF-8; the status lines ask
  // for replacement instead.
  try {
    return object.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail(errorf(fmt::format("the plan cannot be encoded: {}", jsonErrorText(e))));
  }
}

support::Result<plan> readPlan(const std::string& path, const support::FileOpener& open) {
  auto content = support::readSmallFile(path, open, maxPlanBytes);
  if (!content) {
    return fail(errorf(fmt::format("cannot read the plan: {}", content.error()->message())));
  }
  if (content->size() > maxPlanBytes)
    return fail(errorf("the plan is too large"));

  // Extraction from a stream stops after one value and leaves the rest to the loop below;
  // nlohmann::json::parse would report that rest as a syntax error.
  std::istringstream in(*content);
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return fail(malformed(jsonErrorText(e)));
  }
  plan p;
  if (auto err = decodeFields(value, planFields, unknownKeys::refuse, p)) {
    return fail(malformed(err->message()));
  }
  // The parser stopped right after the value. Anything but white space after it is a second
  // value, except a closing bracket, which a streaming reader takes as the end of its input.
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    if (jsonSpace(static_cast<char>(c)))
      continue;
    if (c != ']' && c != '}')
      return fail(malformed("more than one value"));
    break;
  }
  // A plan without a version key still has the default 0 and ends here.
  if (p.Version != planVersion) {
    return fail(errorf(fmt::format("the plan has version {}, this program reads version {}",
                                   p.Version, planVersion)));
  }
  return p;
}

}  // namespace kelvane::app
