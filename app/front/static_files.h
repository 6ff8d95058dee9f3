// Serving the built-in static assets: which names are valid, which content type an asset has,
// and how range and conditional requests are answered. The assets have no modification time and
// no entity tag, so only the conditions that need neither apply.
#pragma once

#include <string>
#include <string_view>

#include <httplib.h>

namespace kelvane::app {

// The path cleaned lexically with "/" separators: empty and "." elements removed, ".." resolved
// against the element before it; "." when nothing is left.
std::string cleanSlashPath(std::string_view path);

// A relative path of the asset tree: "." or elements joined by "/" that are none of "", "." and
// "..".
bool validAssetPath(std::string_view name);

// The content type for a file name, from its extension, else from a look at the content.
std::string contentType(std::string_view name, std::string_view content);

// Answers a GET for the asset `name` with `content`: the whole of it (200), the requested byte
// ranges (206), or 304, 412 or 416 as the request's conditions and ranges call for.
void serveContent(httplib::Response& w, const httplib::Request& r, std::string_view name,
                  std::string_view content);

}  // namespace kelvane::app
