/*
 * Builds the report page's small HTML fragments with fmt: each function wraps markup it is given
 * in one tag or a fixed pattern, and of them only SiteRow escapes anything, its URL. Num and
 * TableHead are built on Element, so a change to Element's output changes cells and headings too.
 */
#include "htmlparts.hpp"

#include "util/html.hpp"

#include <fmt/format.h>

namespace insightcli::html {

std::string Element(std::string_view tag, std::string_view cls, std::string_view inner) {
  if (cls.empty()) return fmt::format("<{0}>{1}</{0}>", tag, inner);
  return fmt::format(R"(<{0} class="{1}">{2}</{0}>)", tag, cls, inner);
}

std::string Num(std::string_view inner, std::string_view tone) {
  return Td(inner, tone.empty() ? std::string("num") : fmt::format("num {}", tone));
}

std::string SiteRow(std::string_view url, std::string_view cells) {
  const std::string escaped = util::EscapeHtml(url);
  // The same escaped text fills both the data-url attribute and the url cell through the repeated
  // {0}, so the URL is escaped once and used twice.
  return fmt::format(R"(<tr class="site-row" data-url="{0}"><td class="url">{0}</td>{1}</tr>)", escaped, cells);
}

std::string TableHead(std::initializer_list<std::string_view> headings) {
  std::string out = "<table><tr>";
  for (const std::string_view h : headings) out += Element("th", "", h);
  return out + "</tr>";
}

std::string SectionStart(std::string_view id, std::string_view title) {
  return fmt::format(R"(<section id="{}"><h2>{}</h2>)", id, title);
}

std::string SvgRect(std::string_view geometry, std::string_view fill, std::string_view title) {
  return fmt::format(R"(<rect {} fill="{}"><title>{}</title></rect>)", geometry, fill, title);
}

std::string LegendItem(std::string_view colour, std::string_view text) {
  return fmt::format(R"(<span><i style="background:{}"></i>{}</span>)", colour, text);
}

}  // namespace insightcli::html
