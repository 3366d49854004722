#pragma once

// A table of text for the terminal: each column as wide as its widest cell
// (or its least width), columns two blanks apart, words left-aligned and
// figures right-aligned. The rows are measured first and laid out after, so
// a table of many thousand sites never holds them all.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace insightcli {

class TextTable {
 public:
  enum class Align { Left, Right };

  struct Column {
    std::string heading;
    Align align = Align::Left;
    std::size_t leastWidth = 0;
  };

  // The columns in order; their headings are measured as a row.
  explicit TextTable(std::vector<Column> columns);

  // Widens the columns to hold `cells` (one per column, or fewer).
  void Measure(const std::vector<std::string>& cells);

  // `cells` laid out in the columns' widths, without a line end. A row may
  // have fewer cells than there are columns; its last left-aligned cell
  // gets no trailing blanks.
  std::string Line(const std::vector<std::string>& cells) const;

  // The headings laid out as a row.
  std::string Headings() const;

  // Columns on the terminal: code points ("µs" takes two bytes and two
  // columns, "µ" one).
  static std::size_t Width(std::string_view text);

 private:
  std::vector<Column> columns_;
  std::vector<std::size_t> widths_;
};

}  // namespace insightcli
