/*
 * Reads, writes and validates the whole day's report, whose summary, two lists and list entries
 * may each be absent. Writing turns each absent part into null. Reading goes through a Reader that
 * visits the three keys, and each handler replaces its part; error entries are parsed by the error
 * report's own reader, and its failure aborts the Reader. IsValid checks the summary first, then
 * the rules linking summary counts to the lists, then every entry.
 */
#include "common/fullreport.hpp"

namespace common {

namespace {

template <typename T>
bool allPresentAndValid(const std::optional<std::vector<std::optional<T>>>& list) {
  // An absent list has no entries that could fail, but an absent entry inside a present list is a
  // fault.
  if (!list) return true;
  for (const std::optional<T>& entry : *list) {
    if (!entry || !IsValid(*entry)) return false;
  }
  return true;
}

template <typename T>
bool isEmpty(const std::optional<std::vector<std::optional<T>>>& list) {
  return !list || list->empty();
}

template <typename T>
void writeList(util::json::Writer& writer, const std::optional<std::vector<std::optional<T>>>& list) {
  if (!list) {
    writer.Null();
    return;
  }
  writer.BeginArray();
  for (const std::optional<T>& entry : *list) {
    if (entry) {
      WriteJSON(writer, *entry);
    } else {
      writer.Null();
    }
  }
  writer.EndArray();
}

// A repeated list key replaces the earlier list as a whole.
template <typename T, typename ReadEntry>
void readList(util::json::Reader& reader, const util::json::Value& value,
              std::optional<std::vector<std::optional<T>>>& list, ReadEntry readEntry) {
  if (value.type == util::json::Type::Null) {
    list.reset();
    return;
  }
  if (value.type != util::json::Type::Array) {
    reader.Mismatch(value, "array");
    return;
  }
  // Entries start absent, so a null item and every item not reached after an abort stay absent,
  // and the vector's size always equals the array's.
  std::vector<std::optional<T>> entries(value.items.size());
  for (std::size_t i = 0; i < value.items.size() && !reader.Aborted(); ++i) {
    if (value.items[i].type == util::json::Type::Null) continue;
    // emplace first makes a default entry, so the entry reader fills its fields over zero values.
    readEntry(value.items[i], entries[i].emplace());
  }
  list = std::move(entries);
}

void readFullReport(util::json::Reader& reader, const util::json::Value& value, FullReport& report) {
  reader.Object(value, "FullReport",
                {{"summary_report",
                  [&](const util::json::Value& summary) {
                    if (summary.type == util::json::Type::Null) {
                      report.Summary.reset();
                    } else if (summary.type != util::json::Type::Object) {
                      reader.Mismatch(summary, "object SummaryReport");
                    } else {
                      // A present summary is rebuilt from defaults, so a repeated key does not
                      // merge with the earlier summary.
                      report.Summary.emplace();
                      ReadJSON(reader, summary, *report.Summary);
                    }
                  }},
                 {"error_report",
                  [&](const util::json::Value& list) {
                    readList(reader, list, report.Errors, [&](const util::json::Value& entry, ErrorReport& out) {
                      // Abort takes the error entry's own error, and the loop in readList stops
                      // before the next entry.
                      if (auto res = UnmarshalJSON(entry, out); !res) reader.Abort(std::move(res).error());
                    });
                  }},
                 {"duration_report", [&](const util::json::Value& list) {
                    readList(reader, list, report.Durations, [&](const util::json::Value& entry, DurationReport& out) {
                      ReadJSON(reader, entry, out);
                    });
                  }}});
}

}  // namespace

bool IsValid(const FullReport& report) {
  if (!report.Summary || !IsValid(*report.Summary)) return false;
  const SummaryReport& summary = *report.Summary;
  // Example: CountAll 0 with an error list of [null] fails here, before the entry check, while an
  // absent list or [] passes.
  if (summary.CountAll == 0 && (!isEmpty(report.Errors) || !isEmpty(report.Durations))) return false;
  if (summary.CountFailed == 0 && !isEmpty(report.Errors)) return false;
  if (summary.CountSuccessful == 0 && !isEmpty(report.Durations)) return false;
  return allPresentAndValid(report.Errors) && allPresentAndValid(report.Durations);
}

void WriteJSON(util::json::Writer& writer, const ErrorReportList& list) { writeList(writer, list); }

void WriteJSON(util::json::Writer& writer, const DurationReportList& list) { writeList(writer, list); }

void WriteJSON(util::json::Writer& writer, const FullReport& report) {
  writer.BeginObject();
  writer.Key("summary_report");
  if (report.Summary) {
    WriteJSON(writer, *report.Summary);
  } else {
    writer.Null();
  }
  writer.Key("error_report");
  WriteJSON(writer, report.Errors);
  writer.Key("duration_report");
  WriteJSON(writer, report.Durations);
  writer.EndObject();
}

std::string MarshalJSON(const FullReport& report) {
  util::json::Writer writer;
  WriteJSON(writer, report);
  return writer.Take();
}

util::Expected<void> UnmarshalJSON(std::string_view text, FullReport& report) {
  RVX_TRY_ASSIGN(const util::json::Value value, util::json::Parse(text));
  util::json::Reader reader;
  // A parse error returns before any Reader exists; errors from reading come only through Finish.
  readFullReport(reader, value, report);
  return reader.Finish();
}

util::Expected<void> UnmarshalFirstJSON(std::string_view text, FullReport& report) {
  RVX_TRY_ASSIGN(const std::optional<util::json::Value> value, util::json::ParseFirst(text));
  if (!value) return {};
  util::json::Reader reader;
  readFullReport(reader, *value, report);
  return reader.Finish();
}

}  // namespace common
