// The listing page's HTML. Every name is escaped for where it goes: text
// and attributes through html_escape, links through url_path.
#include <string>

#include "listing.h"
#include "mime_types.h"
#include "text_escape.h"

namespace orva3http {
namespace {

std::string last_component(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string breadcrumbs(const std::string &folder) {
  std::string out = "<nav class=\"crumbs\" aria-label=\"Folders\">";
  out += folder.empty() ? "<span aria-current=\"page\">Library</span>" : "<a href=\"/\">Library</a>";
  size_t start = 0;
  while (start < folder.size()) {
    size_t slash = folder.find('/', start);
    if (slash == std::string::npos) slash = folder.size();
    const std::string name = folder.substr(start, slash - start);
    out += "<span class=\"sep\">/</span>";
    if (slash == folder.size())
      out += "<span aria-current=\"page\">" + html_escape(name) + "</span>";
    else
      out += "<a href=\"/b/" + url_path(folder.substr(0, slash)) + "/\">" + html_escape(name) + "</a>";
    start = slash + 1;
  }
  return out + "</nav>";
}

std::string when_cell(long long mtime) {
  if (mtime < 0) return "<td class=\"when\"></td>";
  return "<td class=\"when\"><time>" + human_time(mtime) + "</time></td>";
}

std::string row(const remote_item &it) {
  const std::string name = html_escape(it.name);
  if (it.folder)
    return "<tr class=\"folder\" data-name=\"" + name + "\"><td class=\"name\"><a href=\"/b/" + url_path(it.path) +
           "/\">" + name + "/</a></td><td class=\"size\"></td>" + when_cell(it.mtime) + "</tr>\n";
  const media_type t = type_of(it.name);
  const bool playable = t.kind == media_kind::video || t.kind == media_kind::audio;
  std::string r = "<tr class=\"file\" data-kind=\"" + std::string(kind_name(t.kind)) + "\" data-name=\"" + name +
                  "\"><td class=\"name\"><a href=\"/f/" + url_path(it.path) + "\"";
  if (playable) r += " data-play=\"" + std::string(kind_name(t.kind)) + "\"";
  r += ">" + name + "</a></td><td class=\"size\"";
  if (it.size >= 0) r += " title=\"" + std::to_string(it.size) + " bytes\"";
  return r + ">" + human_size(it.size) + "</td>" + when_cell(it.mtime) + "</tr>\n";
}

}  // namespace

std::string listing_html(const std::string &folder, const std::vector<remote_item> &items) {
  const std::string title = folder.empty() ? "Library" : html_escape(last_component(folder));
  std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" + title + " \xE2\x80\x93 orva3</title><link rel=\"stylesheet\" href=\"/assets/page.css\"><link rel=\"icon\" href=\"data:,\"></head>\n"
      "<body><header>" + breadcrumbs(folder) +
      "<input id=\"search\" type=\"search\" placeholder=\"Filter this folder\" aria-label=\"Filter this folder\" "
      "autocomplete=\"off\"></header>\n<main>"
      "<section id=\"player\" hidden><div id=\"stage\"></div><p id=\"now-playing\"></p>"
      "<p id=\"other-subtitles\"></p></section>\n";
  if (items.empty()) {
    page += "<p class=\"empty\">This folder is empty.</p>";
  } else {
    page += "<table id=\"entries\"><thead><tr><th>Name</th><th class=\"size\">Size</th><th>Modified (UTC)</th>"
            "</tr></thead><tbody>\n";
    for (const remote_item &it : items) page += row(it);
    page += "</tbody></table><p id=\"no-match\" class=\"empty\" hidden>Nothing here matches the filter.</p>";
  }
  return page + "</main><script src=\"/assets/page.js\"></script></body></html>\n";
}

}  // namespace orva3http
