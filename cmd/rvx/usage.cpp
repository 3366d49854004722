/*
 * Cuts one command's help out of the full usage text in a single pass. Empty lines advance a block
 * counter. inEntry records whether the current synopsis or description entry names the command,
 * and continuation lines inherit that answer. Matching synopses are re-led so the first reads
 * "usage: " and later ones line up under it. The notes block is kept whole.
 */
#include "usage.hpp"

#include <vector>

namespace insightcli {

namespace {

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    // Without a newline the rest is the last line; a trailing newline empties the text and ends
    // the loop, so "a\nb\n" gives two lines, not three.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

std::string_view withoutIndent(std::string_view line) {
  const auto start = line.find_first_not_of(' ');
  return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

// "rvx check --json URL..." names "check"; a word ends at a blank.
bool names(std::string_view rest, std::string_view prefix, std::string_view command) {
  if (!rest.starts_with(prefix)) return false;
  rest.remove_prefix(prefix.size());
  // The check after the command stops prefix matches: "rvx checkall" does not name "check",
  // because the byte after "check" is 'a', not a blank.
  return rest.starts_with(command) && (rest.size() == command.size() || rest[command.size()] == ' ');
}

}  // namespace

std::string CommandUsage(std::string_view usage, std::string_view command) {
  constexpr std::string_view kLead = "usage: ";
  std::string synopsis;
  std::string description;
  std::string notes;
  int block = 0;
  bool inEntry = false;
  for (std::string_view line : linesOf(usage)) {
    // Empty lines are never copied, and every block past the second counts as notes, so blank
    // lines inside the notes vanish from the output.
    if (line.empty()) {
      ++block;
      inEntry = false;
      continue;
    }
    if (block == 0) {
      std::string_view rest = line.starts_with(kLead) ? line.substr(kLead.size()) : withoutIndent(line);
      // Only a line that starts a synopsis decides inEntry; continuation lines keep the answer of
      // the synopsis above them.
      if (rest.starts_with("rvx ")) inEntry = names(rest, "rvx ", command);
      if (!inEntry) continue;
      if (rest.starts_with("rvx ")) {
        // The first matched synopsis is led by "usage: ", later ones by seven blanks, the same
        // width, so their "rvx" words align.
        synopsis += synopsis.empty() ? std::string(kLead) : std::string(kLead.size(), ' ');
        synopsis += rest;
      } else {
        // Continuation lines keep their own indent unchanged.
        synopsis += line;
      }
      synopsis += '\n';
    } else if (block == 1) {
      // An entry starts two blanks in; its further lines are indented deeper.
      if (!line.starts_with("   ")) inEntry = names(line, "  ", command);
      if (inEntry) (description += line) += '\n';
    } else {
      (notes += line) += '\n';
    }
  }
  // A matching description alone is not enough; without a synopsis the command counts as unknown.
  if (synopsis.empty()) return {};
  std::string out = synopsis;
  if (!description.empty()) (out += '\n') += description;
  if (!notes.empty()) (out += '\n') += notes;
  return out;
}

}  // namespace insightcli
