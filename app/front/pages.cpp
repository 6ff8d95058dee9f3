#include "app/front/pages.h"

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "app/front/server.h"

namespace kelvane::app {
namespace {

using kainjow::mustache::data;

constexpr std::string_view contentSlot = "{{> content}}";

support::Result<std::string> templateText(const std::vector<embedded::File>& files,
                                          const std::string& name) {
  std::string path = "templates/" + name + ".html";
  auto text = embedded::find(files, path);
  if (!text)
    return support::fail(support::pathError("open", path, support::errnoError(ENOENT)));
  return std::string(*text);
}

support::Error parseError(const std::string& page, const pageTemplate& parsed) {
  if (parsed.is_valid())
    return nullptr;
  return support::wrap(support::errorf(parsed.error_message()), "template " + page);
}

// The layout with the page's content in place of its content slot, as one template.
support::Result<pageTemplate> parsePage(const std::string& page, const std::string& layout,
                                        const std::string& content) {
  if (auto err = parseError(page, pageTemplate(layout)))
    return support::fail(err);
  if (auto err = parseError(page, pageTemplate(content)))
    return support::fail(err);
  auto slot = layout.find(contentSlot);
  if (slot == std::string::npos) {
    return support::fail(support::wrap(
        support::errorf(fmt::format("the layout has no {}", contentSlot)), "template " + page));
  }
  std::string whole = layout;
  whole.replace(slot, contentSlot.size(), content);
  pageTemplate parsed(whole);
  if (auto err = parseError(page, parsed))
    return support::fail(err);
  return parsed;
}

// Texts go in only when they are not empty, so that a section on a text shows exactly when the
// text has something to say (the engine would take an empty text as true).
void setText(data& d, const std::string& name, const std::string& text) {
  if (!text.empty())
    d.set(name, text);
}
void setNumber(data& d, const std::string& name, std::int64_t number) {
  d.set(name, std::to_string(number));
}
void setFlag(data& d, const std::string& name, bool flag) {
  d.set(name, data(flag));
}

data toData(const cardView& c) {
  data d;
  setText(d, "Path", c.Path);
  setText(d, "Model", c.Model);
  setText(d, "Bus", c.Bus);
  setText(d, "Human", c.Human);
  setText(d, "Mounted", c.Mounted);
  setText(d, "Confirm", c.Confirm);
  setText(d, "BootNote", c.BootNote);
  setNumber(d, "Size", c.Size);
  setFlag(d, "Selected", c.Selected);
  return d;
}

data toData(const imageView& i) {
  data d;
  setText(d, "Name", i.Name);
  setText(d, "Path", i.Path);
  setFlag(d, "Uploaded", i.Uploaded);
  setFlag(d, "Verified", i.Verified);
  setNumber(d, "Size", i.Size);
  setText(d, "Human", i.Human);
  setText(d, "SHA256", i.SHA256);
  setText(d, "Format", i.Format);
  setText(d, "KeyID", i.KeyID);
  setText(d, "Trusted", i.Trusted);
  setText(d, "Manifest", i.Manifest);
  return d;
}

data toData(const progressInfo& p) {
  data d;
  setFlag(d, "Verify", p.Verify);
  setNumber(d, "Done", p.Done);
  setNumber(d, "Total", p.Total);
  setNumber(d, "DoneMiB", p.DoneMiB);
  setNumber(d, "TotMiB", p.TotMiB);
  setNumber(d, "Percent", p.Percent);
  setFlag(d, "Cancelling", p.Cancelling);
  setNumber(d, "PhaseN", p.PhaseN);
  setFlag(d, "HasPart", p.PhaseN != 0);  // the figures show only with a part number
  setText(d, "PhaseName", p.PhaseName);
  setText(d, "Note", p.Note);
  return d;
}

data toData(const resultView& r) {
  data d;
  setNumber(d, "Bytes", r.Bytes);
  setNumber(d, "Chunks", r.Chunks);
  setText(d, "SHA256", r.SHA256);
  setText(d, "Expected", r.Expected);
  setText(d, "Manifest", r.Manifest);
  setText(d, "Human", r.Human);
  return d;
}

data toData(const stepView& s) {
  data d;
  setNumber(d, "N", s.N);
  setText(d, "Name", s.Name);
  setText(d, "Class", s.Class);
  setFlag(d, "Current", s.Class == "current");  // for aria-current
  return d;
}

template <typename T>
data listOf(const std::vector<T>& items) {
  data list{data::type::list};
  for (const auto& item : items)
    list.push_back(toData(item));
  return list;
}

data toData(const view& v) {
  data d;
  setText(d, "Title", v.Title);
  setText(d, "Base", v.Base);
  d.set("Steps", listOf(v.Steps));
  setFlag(d, "HasSteps", !v.Steps.empty());  // the step bar's list element needs it
  setFlag(d, "Refresh", v.Refresh);
  setText(d, "KeyWarning", v.KeyWarning);
  setText(d, "Refusal", v.Refusal);
  setText(d, "RefusalTitle", v.RefusalTitle);
  setFlag(d, "Refused", v.Refused);
  setText(d, "Command", v.Command);
  setText(d, "ElevationNote", v.ElevationNote);
  setText(d, "EnumErr", v.EnumErr);
  d.set("Cards", listOf(v.Cards));
  setFlag(d, "HasCards", !v.Cards.empty());  // the card list's form needs it
  if (v.Dev)
    d.set("Dev", toData(*v.Dev));
  if (v.Image)
    d.set("Image", toData(*v.Image));
  setText(d, "PathDefault", v.PathDefault);
  setText(d, "SHADefault", v.SHADefault);
  if (v.Progress)
    d.set("Progress", toData(*v.Progress));
  if (v.Result)
    d.set("Result", toData(*v.Result));
  return d;
}

}  // namespace

support::Result<pageSet> parsePages(const std::vector<embedded::File>& files) {
  auto layout = templateText(files, "layout");
  if (!layout)
    return support::fail(layout.error());
  pageSet pages;
  for (const auto& name : pageNames) {
    auto content = templateText(files, name);
    if (!content)
      return support::fail(content.error());
    auto page = parsePage(name, *layout, *content);
    if (!page)
      return support::fail(page.error());
    pages.emplace(name, std::move(*page));
  }
  return pages;
}

support::Result<std::string> renderPage(const pageTemplate& page, const view& v) {
  try {
    // A render records its failure in the template, so each render works on its own copy.
    pageTemplate run = page;
    std::string html = run.render(toData(v));
    if (!run.is_valid())
      return support::fail(support::errorf(run.error_message()));
    return html;
  } catch (const std::exception& e) {
    return support::fail(support::errorf(e.what()));
  }
}

void sendPage(httplib::Response& w, int status, const pageSet& pages, const std::string& name,
              const view& v) {
  auto page = pages.find(name);
  auto html = page == pages.end()
                  ? support::Result<std::string>(support::fail(support::errorf("no such page")))
                  : renderPage(page->second, v);
  if (!html) {
    plainError(w, 500, "internal error");
    return;
  }
  w.status = status;
  w.set_content(std::move(*html), "text/html; charset=utf-8");
}

}  // namespace kelvane::app
