#pragma once

// The elements the report's page is made of. Their arguments are markup
// already (text from outside goes through EscapeHtml first), so that a
// table's row reads as its cells rather than as one long format string.

#include <initializer_list>
#include <string>
#include <string_view>

namespace insightcli::html {

// <tag class="cls">inner</tag>, without the class attribute when `cls` is empty.
std::string Element(std::string_view tag, std::string_view cls, std::string_view inner);

// A table cell of words, and one of a figure (right-aligned, its class
// "num" with `tone` after it: "bad", "warn").
inline std::string Td(std::string_view inner, std::string_view cls = "") { return Element("td", cls, inner); }
std::string Num(std::string_view inner, std::string_view tone = "");

// The row of one site: its URL (escaped here) as the first cell and as the
// row's data-url, then `cells`.
std::string SiteRow(std::string_view url, std::string_view cells);

// A table's opening tag with its row of headings (plain words).
std::string TableHead(std::initializer_list<std::string_view> headings);

// A section's opening tag with its heading: <section id="id"><h2>title</h2>.
std::string SectionStart(std::string_view id, std::string_view title);

// A chart's rectangle: its geometry's attributes (x="1.0" y="0" ...), its
// colour and the title shown over it.
std::string SvgRect(std::string_view geometry, std::string_view fill, std::string_view title);

// One entry of a legend: a square of `colour`, then `text`.
std::string LegendItem(std::string_view colour, std::string_view text);

// The line said where a list has nothing, or has more than it shows.
inline std::string None(std::string_view inner) { return Element("p", "none", inner); }

}  // namespace insightcli::html
