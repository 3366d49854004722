#include "common/durationreport.hpp"

namespace common {

bool IsValid(const DurationReport& report) { return report.AverageTime >= 0; }

void WriteJSON(util::json::Writer& writer, const DurationReport& report) {
  writer.BeginObject();
  writer.Key("url").String(report.URL);
  writer.Key("average_time").Int(report.AverageTime);
  writer.EndObject();
}

void ReadJSON(util::json::Reader& reader, const util::json::Value& value, DurationReport& report) {
  reader.Object(value, "DurationReport",
                {reader.StringField("url", report.URL), reader.IntField("average_time", report.AverageTime)});
}

}  // namespace common
