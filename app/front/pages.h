// The page templates and their rendering. Each page is the shared layout with the page's own
// content inside; every inserted value is HTML-escaped.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <httplib.h>
#include <kainjow/mustache.hpp>

#include "app/front/views.h"
#include "support/embedded.h"
#include "support/error.h"

namespace kelvane::app {

// The pages, in wizard order; each is "templates/NAME.html" and is shown inside
// "templates/layout.html".
inline const std::vector<std::string> pageNames = {"card",     "image", "verify", "confirm",
                                                   "progress", "done",  "failed", "quit"};
// The updates of the pages that stay open while a task runs ("templates/NAME.html", without
// the layout): each is appended to its page as it comes.
inline const std::vector<std::string> updateNames = {"verify-update", "progress-update"};

// One page's layout with its content, parsed.
using pageTemplate = kainjow::mustache::mustache;
using pageSet = std::map<std::string, pageTemplate>;

// Parses every page of `pageNames` and every update of `updateNames` from `files` (named
// "templates/..."). A missing file is a not-found error; a template that does not parse gives
// "template NAME: cause".
support::Result<pageSet> parsePages(const std::vector<embedded::File>& files);

// The whole page in memory, or the failure.
support::Result<std::string> renderPage(const pageTemplate& page, const view& v);
// The page or update `name` of the set in memory, or the failure.
support::Result<std::string> renderNamed(const pageSet& pages, const std::string& name,
                                         const view& v);

// Answers with the page: `status` and the HTML, or 500 "internal error" when rendering fails
// (nothing of a half-rendered page is sent).
void sendPage(httplib::Response& w, int status, const pageSet& pages, const std::string& name,
              const view& v);

}  // namespace kelvane::app
