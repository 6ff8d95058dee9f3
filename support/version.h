// The version text fixed when the program is built: VERSION+REVISION, "-dirty" for a build from
// modified sources.
#pragma once

#include <string_view>

namespace kelvane::support {
std::string_view versionText();
}
