/*
 * Turns the embedded templates into parsed pages, and a view into the HTML of an answer.
 * parsePages() sets each page's content and the banner into the layout and parses the result,
 * while updates are parsed on their own; both kinds end up in one pageSet under their names.
 * sendPage() has renderNamed() look a name up there, and renderPage() converts the view with
 * toData() and renders it. Failures travel back as errors, and sendPage() answers them with a
 * plain 500.
 */
#include "app/front/pages.h"

#include <algorithm>
#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "app/front/server.h"

namespace kelvane::app {
namespace {

using kainjow::mustache::data;

// Both slots are found by plain text search before the engine sees them, so the templates have to
// spell them exactly like this, blank included. A layout without the content slot is an error;
// content without a banner slot just shows no banner.
constexpr std::string_view contentSlot = "{{> content}}";
// Where a page shows the layout's alert banner: below its heading.
constexpr std::string_view bannerSlot = "{{> banner}}";

support::Result<std::string> templateText(const std::vector<embedded::File>& files,
                                          const std::string& name) {
  std::string path = "templates/" + name + ".html";
  auto text = embedded::find(files, path);
  // A missing template is reported like a failed open of a file, with its path.
  if (!text)
    return support::fail(support::pathError("open", path, support::errnoError(ENOENT)));
  return std::string(*text);
}

support::Error parseError(const std::string& page, const pageTemplate& parsed) {
  // The engine keeps a parse failure in the template object instead of throwing, so each new
  // template has to be asked.
  if (parsed.is_valid())
    return nullptr;
  return support::wrap(support::errorf(parsed.error_message()), "template " + page);
}

// The layout with the page's content in place of its content slot, and the banner in place of
// the content's banner slot, as one template.
support::Result<pageTemplate> parsePage(const std::string& page, const std::string& layout,
                                        std::string content, const std::string& banner) {
  // Done before the content is parsed below, so that the check covers the banner as well. Only the
  // first slot is filled.
  if (auto slot = content.find(bannerSlot); slot != std::string::npos)
    content.replace(slot, bannerSlot.size(), banner);
  // Layout and content are each parsed alone first, though only the whole is kept. A section left
  // open in one and closed in the other could pass in the joined text.
  if (auto err = parseError(page, pageTemplate(layout)))
    return support::fail(err);
  if (auto err = parseError(page, pageTemplate(content)))
    return support::fail(err);
  auto slot = layout.find(contentSlot);
  if (slot == std::string::npos) {
    return support::fail(support::wrap(
        support::errorf(fmt::format("the layout has no {}", contentSlot)), "template " + page));
  }
  // Works on a copy, because the same layout serves every page.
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
  // The engine has no number type, so numbers go in as text. A section on a number therefore shows
  // for 0 too, and where that matters a flag such as HasPart goes with it.
  d.set(name, std::to_string(number));
}
void setFlag(data& d, const std::string& name, bool flag) {
  // False is set as well, not left out: Mustache looks a name it does not find up in the enclosing
  // data, and a false value ends that search.
  d.set(name, data(flag));
}

// The keys are the names the templates use. A key renamed only here raises no error, as Mustache
// renders an unknown name as nothing.
data toData(const cardView& c) {
  data d;
  setText(d, "Path", c.Path);
  setText(d, "Model", c.Model);
  setText(d, "Bus", c.Bus);
  setText(d, "Human", c.Human);
  setText(d, "Mounted", c.Mounted);
  setText(d, "Unavailable", c.Unavailable);
  setText(d, "MountNote", c.MountNote);
  setText(d, "Confirm", c.Confirm);
  setText(d, "BootNote", c.BootNote);
  setNumber(d, "Size", c.Size);
  setFlag(d, "Selected", c.Selected);
  setFlag(d, "New", c.New);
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
  setFlag(d, "Compressed", i.Compressed);
  setText(d, "Packed", i.Packed);
  setNumber(d, "WrittenSize", i.WrittenSize);
  setText(d, "WrittenSHA256", i.WrittenSHA256);
  return d;
}

// The pace's figures go in beside the page's own, as the templates read them.
void addPace(data& d, const paceView& p) {
  // These keys share one level with those the caller sets, so a caller must not use the same names
  // for something else.
  setNumber(d, "Percent", p.Percent);
  setNumber(d, "Done", p.Done);
  setNumber(d, "Total", p.Total);
  setText(d, "Speed", p.Speed);
  setText(d, "Elapsed", p.Elapsed);
  setText(d, "Left", p.Left);
  setFlag(d, "Estimate", p.Estimate);
}

data toData(const progressInfo& p) {
  data d;
  setFlag(d, "Verify", p.Verify);
  setFlag(d, "Cancelling", p.Cancelling);
  setNumber(d, "PhaseN", p.PhaseN);
  setFlag(d, "HasPart", p.PhaseN != 0);  // the figures show only with a part number
  setText(d, "PhaseName", p.PhaseName);
  setText(d, "Note", p.Note);
  setText(d, "DoneHuman", p.DoneHuman);
  setText(d, "TotalHuman", p.TotalHuman);
  setNumber(d, "PartPercent", p.PartPercent);
  setFlag(d, "CheckFigures", p.CheckFigures);
  addPace(d, p.Pace);
  return d;
}

data toData(const verifyInfo& c) {
  data d;
  setText(d, "Name", c.Name);
  setFlag(d, "Cancelling", c.Cancelling);
  setText(d, "DoneHuman", c.DoneHuman);
  setText(d, "TotalHuman", c.TotalHuman);
  addPace(d, c.Pace);
  return d;
}

data toData(const resultView& r) {
  data d;
  setNumber(d, "Bytes", r.Bytes);
  setNumber(d, "Chunks", r.Chunks);
  setText(d, "SHA256", r.SHA256);
  setText(d, "Expected", r.Expected);
  setText(d, "Shipped", r.Shipped);
  setText(d, "Manifest", r.Manifest);
  setText(d, "Human", r.Human);
  setText(d, "Took", r.Took);
  setText(d, "Speed", r.Speed);
  setNumber(d, "Session", r.Session);
  // Mustache cannot compare values, so the comparison is made here and passed on as a flag.
  setFlag(d, "OneCard", r.Session == 1);
  setFlag(d, "Ejectable", r.Ejectable);
  setFlag(d, "Ejected", r.Ejected);
  return d;
}

data toData(const stepView& s) {
  data d;
  setNumber(d, "N", s.N);
  setText(d, "Name", s.Name);
  setText(d, "Class", s.Class);
  // The step the page is about is the current one, also when it failed.
  setFlag(d, "Current", s.Class == "current" || s.Class == "failed");
  // With the class "failed", Current and Failed are true and Done is false; with "done", Done
  // alone is true.
  setFlag(d, "Done", s.Class == "done");
  setFlag(d, "Failed", s.Class == "failed");
  return d;
}

template <typename T>
data listOf(const std::vector<T>& items) {
  // The type is given because a default data is an object. An empty vector thus gives an empty
  // list, whose section shows nothing.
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
  setText(d, "KeyWarning", v.KeyWarning);
  setText(d, "Refusal", v.Refusal);
  setText(d, "RefusalTitle", v.RefusalTitle);
  setText(d, "Lead", v.Lead);
  // A page that reports a failure itself shows the reason in its content, not in a banner.
  setFlag(d, "Banner", !v.Refusal.empty() && !v.Outcome);
  // With Field "sha256", the lead goes in as "sha256Error" too, unless it is empty.
  if (!v.Field.empty()) {
    setText(d, "Field", v.Field);
    setText(d, "FieldLabel", fieldLabel(v.Field));
    // The field's own error, next to it: "sha256Error" and so on.
    setText(d, v.Field + "Error", v.Lead);
  }
  // Lets several fields carry an error at once, each under its own key.
  for (const auto& [field, lead] : v.Fields)
    setText(d, field + "Error", lead);
  setFlag(d, "Refused", v.Refused);
  setText(d, "Command", v.Command);
  setText(d, "ElevationNote", v.ElevationNote);
  setText(d, "EnumErr", v.EnumErr);
  data cards{data::type::list};
  // Does the work of listOf() by hand, because each row also needs its number, counted from 1.
  for (std::size_t i = 0; i < v.Cards.size(); ++i) {
    data card = toData(v.Cards[i]);
    setNumber(card, "N", static_cast<std::int64_t>(i + 1));  // names the row's own elements
    cards.push_back(card);
  }
  d.set("Cards", cards);
  setFlag(d, "HasCards", !v.Cards.empty());  // the card list's form needs it
  // False for an empty list too, since any_of finds nothing there.
  setFlag(d, "HasUsable",
          std::ranges::any_of(v.Cards, [](const cardView& c) { return c.Unavailable.empty(); }));
  // Dev, Image, Progress, Check and Result go in only when present, so a section on one of them
  // shows exactly then and reads its names from that object.
  if (v.Dev)
    d.set("Dev", toData(*v.Dev));
  if (v.Image)
    d.set("Image", toData(*v.Image));
  setText(d, "PathDefault", v.PathDefault);
  setText(d, "SHADefault", v.SHADefault);
  setFlag(d, "ByPath", v.ByPath);
  setFlag(d, "ImageChosen", v.ImageChosen);
  setText(d, "Typed", v.Typed);
  setFlag(d, "Finished", v.Finished);
  setFlag(d, "NewPhase", v.NewPhase);
  if (v.Progress)
    d.set("Progress", toData(*v.Progress));
  if (v.Check)
    d.set("Check", toData(*v.Check));
  if (v.Result)
    d.set("Result", toData(*v.Result));
  return d;
}

}  // namespace

support::Result<pageSet> parsePages(const std::vector<embedded::File>& files) {
  auto layout = templateText(files, "layout");
  if (!layout)
    return support::fail(layout.error());
  auto banner = templateText(files, "banner");
  if (!banner)
    return support::fail(banner.error());
  // The first template that is missing or does not parse fails the whole call, so a returned set
  // holds every name of both lists.
  pageSet pages;
  for (const auto& name : pageNames) {
    auto content = templateText(files, name);
    if (!content)
      return support::fail(content.error());
    auto page = parsePage(name, *layout, *content, *banner);
    if (!page)
      return support::fail(page.error());
    pages.emplace(name, std::move(*page));
  }
  for (const auto& name : updateNames) {
    auto text = templateText(files, name);
    if (!text)
      return support::fail(text.error());
    // Updates get neither layout nor banner.
    pageTemplate update(*text);
    if (auto err = parseError(name, update))
      return support::fail(err);
    pages.emplace(name, std::move(update));
  }
  return pages;
}

support::Result<std::string> renderPage(const pageTemplate& page, const view& v) {
  // Exceptions from the conversion or the engine become errors here, so callers have one kind of
  // failure to handle.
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

support::Result<std::string> renderNamed(const pageSet& pages, const std::string& name,
                                         const view& v) {
  auto page = pages.find(name);
  if (page == pages.end())
    return support::fail(support::errorf("no such page"));
  return renderPage(page->second, v);
}

void sendPage(httplib::Response& w, int status, const pageSet& pages, const std::string& name,
              const view& v) {
  // The page is rendered in full before the response is touched, so a failure never leaves half a
  // page or the caller's status behind.
  auto html = renderNamed(pages, name, v);
  if (!html) {
    plainError(w, 500, "internal error");
    return;
  }
  w.status = status;
  w.set_content(std::move(*html), "text/html; charset=utf-8");
}

}  // namespace kelvane::app
