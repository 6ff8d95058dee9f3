/*
 * Checks how page templates are parsed, rendered and sent, in two ways. The first tests build
 * small template sets in which every page and update shares one content text, so a single rule
 * such as escaping or a parse error can be seen alone. The later ones use a fixture that parses
 * the program's embedded templates, fill a view with startView, change a few fields and search the
 * HTML for exact fragments. Those fragments include attribute order and line breaks, so a change
 * to template markup can need a matching change here.
 */
#include "app/front/pages.h"

#include <gtest/gtest.h>

#include "app/front/assets.h"

namespace kelvane::app {
namespace {

// A layout and the same content for every page.
std::vector<embedded::File> withLayout(std::string_view layout, std::string_view content) {
  // Built once, on the first call, and kept until the program ends, so the returned files may
  // refer to these names without owning them.
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> all;
    for (const auto& page : pageNames)
      all.push_back("templates/" + page + ".html");
    for (const auto& update : updateNames)
      all.push_back("templates/" + update + ".html");
    return all;
  }();
  // The banner is empty but has to be there: parsePages fails without it even when the layout does
  // not mention it.
  std::vector<embedded::File> files = {{"templates/layout.html", layout},
                                       {"templates/banner.html", ""}};
  for (const auto& path : paths)
    files.push_back({path, content});
  return files;
}

// A failed rendering marks the test as failed and gives an empty string, so the caller's remaining
// checks still run. A name that is not in the set makes at() throw.
std::string rendered(const pageSet& pages, const std::string& name, const view& v) {
  auto html = renderPage(pages.at(name), v);
  EXPECT_TRUE(html) << (html ? "" : html.error()->message());
  return html.value_or("");
}

TEST(ParsePages, ReportsMissingAndBrokenTemplates) {
  // The pages are missing here too, yet the error names the banner, so this also fixes the order
  // in which files are looked up.
  auto noBanner = parsePages({{"templates/layout.html", "{{> content}}"}});
  ASSERT_FALSE(noBanner);
  EXPECT_EQ(noBanner.error()->message(), "open templates/banner.html: no such file or directory");
  auto missing = parsePages(
      {{"templates/layout.html", "{{> content}}"}, {"templates/banner.html", "{{Refusal}}"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(support::isNotFound(missing.error()));
  EXPECT_EQ(missing.error()->message(),
            "open templates/" + pageNames.front() + ".html: no such file or directory");

  // A fault in the layout is reported under a page's name as well, because each page is parsed
  // together with the layout. All three cases therefore fail at the first page and begin with
  // "template card: ".
  const struct {
    std::string_view layout, content;
  } broken[] = {
      {"{{#Steps}}{{> content}}", "x"},   // unclosed section in the layout
      {"{{> content}}", "{{#Refusal}}"},  // unclosed section in the page
      {"<main></main>", "x"},             // nowhere to put the page
  };
  for (const auto& b : broken) {
    auto pages = parsePages(withLayout(b.layout, b.content));
    ASSERT_FALSE(pages) << b.layout << " / " << b.content;
    EXPECT_TRUE(pages.error()->message().starts_with("template " + pageNames.front() + ": "))
        << pages.error()->message();
  }
}

TEST(RenderPage, EscapesEveryValueAndShowsSectionsOnlyForNonEmptyTexts) {
  auto pages = parsePages(withLayout("<{{Title}}>{{> content}}",
                                     "{{#Refusal}}[{{RefusalTitle}}: {{Refusal}}]{{/Refusal}}"
                                     "{{^Refusal}}none{{/Refusal}}{{#Dev}}{{Model}}{{/Dev}}"));
  ASSERT_TRUE(pages);
  view v;
  v.Title = "a<b>&\"c'";
  // With Refusal empty the inverted section gives "none", and with no card set the Dev section
  // gives nothing. All five special characters of the title are escaped, the apostrophe as a named
  // entity.
  EXPECT_EQ(rendered(*pages, "quit", v), "<a&lt;b&gt;&amp;&quot;c&apos;>none");
  v.Refusal = "<script>";
  v.RefusalTitle = "Refused";
  // Dev must hold a card before its Model can be set, and its presence alone opens the section.
  v.Dev = cardView();
  v.Dev->Model = "M&M";
  EXPECT_EQ(rendered(*pages, "quit", v),
            "<a&lt;b&gt;&amp;&quot;c&apos;>[Refused: &lt;script&gt;]M&amp;M");
}

TEST(RenderPage, AnEngineFailureIsAnErrorAndAnswers500) {
  // A partial the data cannot fill is the one failure the engine reports while rendering.
  auto pages = parsePages(withLayout("{{> content}}", "{{> missing}}"));
  ASSERT_TRUE(pages);
  // Built directly, not through parsePages, because this template has to parse and fail later. The
  // engine takes the partial's text from the view's Title and parses it while rendering, so the
  // unclosed section put there below becomes a rendering error.
  pageTemplate broken("{{#Steps}}{{/Steps}}{{> Title}}");
  view v;
  v.Title = "{{#unclosed}}";
  EXPECT_FALSE(renderPage(broken, v));

  httplib::Response w;
  pageSet set;
  set.emplace("quit", broken);
  // The caller asks for 200, but the failure must replace the status, the body and the content
  // type together.
  sendPage(w, 200, set, "quit", v);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "internal error\n");
  EXPECT_EQ(w.get_header_value("Content-Type"), "text/plain; charset=utf-8");

  httplib::Response ok;
  // A partial that is simply unknown is no failure, so this page goes out as HTML with the status
  // that was asked for.
  sendPage(ok, 422, *pages, "quit", view{});
  EXPECT_EQ(ok.status, 422);
  EXPECT_EQ(ok.get_header_value("Content-Type"), "text/html; charset=utf-8");
}

class BuiltInPages : public ::testing::Test {
 protected:
  void SetUp() override {
    auto parsed = parsePages(embedded::appAssets);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the set
    // without checking it again.
    ASSERT_TRUE(parsed) << parsed.error()->message();
    pages = std::move(*parsed);
  }
  pageSet pages;
};

TEST_F(BuiltInPages, EveryPageWarnsWhenTheKeyIsMissing) {
  // Eight pages and two updates make ten entries; the layout and the banner are parts of pages and
  // have no entry of their own.
  ASSERT_EQ(pages.size(), pageNames.size() + updateNames.size());
  for (const auto& name : pageNames) {
    view v = startView("Title", 0, "/T", support::errorf("no release key pinned: bad <key>"));
    std::string html = rendered(pages, name, v);
    auto bar = html.find(
        "<div class=\"key-warning\" role=\"alert\"><strong>This build cannot verify any "
        "image.</strong> no release key pinned: bad &lt;key&gt;</div>");
    EXPECT_NE(bar, std::string::npos) << name;
    EXPECT_LT(bar, html.find("<main>")) << name;

    // The text alone decides whether the bar is shown, so clearing it must remove the whole
    // element.
    v.KeyWarning.clear();
    EXPECT_EQ(rendered(pages, name, v).find("key-warning"), std::string::npos) << name;
  }
}

TEST_F(BuiltInPages, TheLayoutCarriesTheHeadHeaderBannerAndNoScripts) {
  // Step 3 is current, so step 1 must come out as done and step 5 with an empty class.
  view v = startView("Confirm the card", 3, "/T0", nullptr);
  v.Refusal = "line one\nline two";
  v.RefusalTitle = "Refused. Nothing was written";
  v.Lead = "Type it <exactly>.";
  v.Field = "confirm";
  std::string html = rendered(pages, "quit", v);
  for (const char* part : {
           "<html lang=\"en\">",
           "<meta charset=\"utf-8\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
           "<meta name=\"theme-color\" content=\"#1E1E1E\">",
           "<meta name=\"referrer\" content=\"no-referrer\">",
           "<link rel=\"icon\" type=\"image/svg+xml\" "
           "href=\"/T0/static/logos/tarrowind-icon-color.svg\">",
           "<title>Confirm the card · Tarrowind Kelvane</title>",
           "<img src=\"/T0/static/logos/tarrowind-horizontal-color-reversed.svg\" "
           "alt=\"Tarrowind\" width=\"172\" height=\"41\">",
           "<span class=\"product\">KELVANE</span>",
           "<ol class=\"steps\" aria-label=\"Steps\">",
           "<li class=\"done\">1. Card<span class=\"visually-hidden\"> (done)</span></li>",
           "<li class=\"current\" aria-current=\"step\">3. Confirm</li>",
           "<li class=\"\">5. Done</li>",
           "<div class=\"error-banner refusal\" role=\"alert\">",
           "<strong>Refused. Nothing was written</strong>",
           "<p class=\"lead\">Type it &lt;exactly&gt;.</p>",
           "<a href=\"#confirm\">Go to the confirmation</a>",
           "<details>\n<summary>Technical details</summary>\n"
           "<p data-refusal>line one\nline two</p>\n</details>",
           "Tarrowind Kelvane has stopped",
           "You can close this tab.",
       }) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  // The order matters in CSS: of two equally specific rules, the one in the later sheet wins.
  EXPECT_LT(html.find("/static/tokens.css"), html.find("/static/app.css"));
  // The banner stands below the page's heading, which says where the user is.
  EXPECT_LT(html.find("</h1>"), html.find("error-banner"));
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("http-equiv=\"refresh\""), std::string::npos);
  // Equal first and last positions mean a single match, as the list above has already shown that
  // there is one.
  EXPECT_EQ(html.find("aria-current"), html.rfind("aria-current"));

  // Step 0 stands for a page outside the wizard's steps, which has no step list.
  view plain = startView("Stopped", 0, "/T0", nullptr);
  html = rendered(pages, "quit", plain);
  EXPECT_EQ(html.find("class=\"steps\""), std::string::npos);
  EXPECT_EQ(html.find("error-banner"), std::string::npos);

  // A page that reports the failure itself has no banner above it.
  v.Outcome = true;
  // The view still carries its Refusal, so Outcome by itself must hide the banner.
  EXPECT_EQ(rendered(pages, "quit", v).find("error-banner"), std::string::npos);
}

TEST_F(BuiltInPages, AFailedStepIsMarkedForEveryone) {
  view v = startView("The card is not usable", 4, "/T0", nullptr);
  // Marking the view as failed turns the current step's class into "failed" but keeps it as the
  // current step. The hidden "(failed)" tells screen reader users what the class shows by sight.
  markFailed(v);
  std::string html = rendered(pages, "failed", v);
  EXPECT_NE(html.find("<li class=\"failed\" aria-current=\"step\">4. Write<span "
                      "class=\"visually-hidden\"> (failed)</span></li>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<title>The card is not usable · Tarrowind Kelvane</title>"),
            std::string::npos);
  EXPECT_NE(html.find("<h1>The card is not usable<span"), std::string::npos);
}

// The error of a field sits next to it and describes it; every hint describes its field.
TEST_F(BuiltInPages, AFieldsErrorIsTiedToIt) {
  view v = startView("Choose the image", 2, "/T0", nullptr);
  v.Refusal = "checksum mismatch";
  v.Lead = "Copy the checksum again.";
  v.Field = "sha256";
  std::string html = rendered(pages, "image", v);
  for (const char* part : {
           "<p class=\"field-error\" id=\"sha256-error\">Copy the checksum again.</p>",
           "aria-describedby=\"sha256-hint sha256-error\" aria-invalid=\"true\">",
           "aria-describedby=\"path-hint\">",
           "aria-describedby=\"signature-hint\">",
       }) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  // The error belongs to the checksum field, so no other input may be marked invalid.
  EXPECT_EQ(html.find("aria-invalid"), html.rfind("aria-invalid"));

  view confirm = startView("Confirm the card", 3, "/T0", nullptr);
  confirm.Dev = cardView{.Path = "\\\\.\\PhysicalDrive1", .Model = "SD", .Confirm = "SD:512"};
  // Differs from the expected "SD:512" in letter case alone. The refused text must come back in
  // the input unchanged, while the text to copy keeps its capitals.
  confirm.Typed = "sd:512";
  confirm.Refusal = "typed text does not match";
  confirm.Lead = "Type it exactly.";
  confirm.Field = "confirm";
  html = rendered(pages, "confirm", confirm);
  EXPECT_NE(html.find("value=\"sd:512\""), std::string::npos);
  EXPECT_NE(html.find("<code class=\"type-this\" id=\"confirm-text\">SD:512</code>"),
            std::string::npos);
  EXPECT_NE(html.find("Type it exactly as shown: letter case, spaces and the colon matter."),
            std::string::npos);
  // Screen readers read the descriptions in the order of these ids: the text to type, the hint,
  // then the error.
  EXPECT_NE(html.find("aria-describedby=\"confirm-text confirm-hint confirm-error\" "
                      "aria-invalid=\"true\""),
            std::string::npos);
}

// The progress pages stay open and grow: a marker says where their updates go.
TEST_F(BuiltInPages, TheLivePagesHaveAPlaceForTheirUpdatesAndNoRefresh) {
  view v = startView("Writing the card", 4, "/T0", nullptr);
  // One view serves both pages of the loop, so it carries the data of the writing and of the
  // check.
  v.Progress = progressInfo{};
  v.Check = verifyInfo{};
  for (const char* name : {"progress", "verify"}) {
    std::string html = rendered(pages, name, v);
    EXPECT_NE(html.find("<div class=\"updates\" aria-live=\"polite\">\n<!--live-->"),
              std::string::npos)
        << name;
    EXPECT_EQ(html.find("http-equiv"), std::string::npos) << name;
  }
  view done = startView("", 4, "/T0", nullptr);
  // The last update ends the wait: it carries a refresh with no delay that takes the browser on to
  // an address under the view's base path. The match stops at that base, so the page it leads to
  // is not fixed here.
  done.Finished = true;
  for (const char* name : {"progress-update", "verify-update"}) {
    std::string html = rendered(pages, name, done);
    EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0; url=/T0/"), std::string::npos)
        << name;
  }
}

}  // namespace
}  // namespace kelvane::app
