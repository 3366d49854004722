/*
 * Lays rows out in two passes. Every row first goes through Measure, which only ever raises the
 * per-column widths that the constructor seeded from headings and least widths. Each row is then
 * passed again to Line for padding. widths_ has one entry per column, so cells beyond the columns
 * are never measured and get no padding.
 */
#include "texttable.hpp"

#include <algorithm>
#include <utility>

namespace insightcli {

TextTable::TextTable(std::vector<Column> columns) : columns_(std::move(columns)) {
  widths_.reserve(columns_.size());
  for (const Column& c : columns_) widths_.push_back(std::max(c.leastWidth, Width(c.heading)));
}

void TextTable::Measure(const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size() && i < widths_.size(); ++i) {
    widths_[i] = std::max(widths_[i], Width(cells[i]));
  }
}

std::string TextTable::Line(const std::vector<std::string>& cells) const {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::size_t width = i < widths_.size() ? widths_[i] : 0;
    const std::size_t used = Width(cells[i]);
    // A cell wider than its column is not cut; pad stays zero and the line simply runs longer.
    const std::size_t pad = width > used ? width - used : 0;
    const bool right = i < columns_.size() && columns_[i].align == Align::Right;
    if (i > 0) line += "  ";
    if (right) line.append(pad, ' ');
    line += cells[i];
    // For left columns of widths 5 and 3 with cells "ab" and "c", "ab" gets 3 blanks, then the
    // 2-blank gap, then "c" with nothing after, giving "ab     c".
    if (!right && i + 1 < cells.size()) line.append(pad, ' ');
  }
  return line;
}

std::string TextTable::Headings() const {
  std::vector<std::string> headings;
  headings.reserve(columns_.size());
  for (const Column& c : columns_) headings.push_back(c.heading);
  return Line(headings);
}

std::size_t TextTable::Width(std::string_view text) {
  // Counts every byte that is not a continuation byte (10xxxxxx), which in valid UTF-8 is one per
  // code point.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace insightcli
