// Files built into the executable (templates, style sheets, fonts, scripts).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace kelvane::embedded {

struct File {
  std::string_view name;  // path relative to the embedded folder, with "/" separators
  std::string_view data;
};

inline std::optional<std::string_view> find(const std::vector<File>& files, std::string_view name) {
  for (const auto& file : files) {
    if (file.name == name)
      return file.data;
  }
  return std::nullopt;
}

}  // namespace kelvane::embedded
