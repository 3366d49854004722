#include "cliresponse/response.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <ctime>

namespace cliresponse {

namespace {

constexpr std::array<std::string_view, 4> kValueKeys{"status", "report", "config", "email"};

// Appends `text` as a JSON string with the envelope's escaping rules.
void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    bool valid = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      valid = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

}  // namespace

std::string_view ValueKey(ResponseKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  if (index >= kValueKeys.size()) std::abort();
  return kValueKeys[index];
}

CliResponse NewSuccessResponse(ResponseKind kind, Value value, Context context) {
  CliResponse envelope;
  envelope.response.emplace("result", std::string("success"));
  envelope.response.insert_or_assign(std::string(ValueKey(kind)), std::move(value));
  envelope.response.insert_or_assign("timestamp", std::to_string(std::time(nullptr)));
  envelope.context = std::move(context);
  return envelope;
}

CliResponse NewUnknownErrorResponse(ResponseKind kind) {
  CliResponse envelope = NewSuccessResponse(kind, std::string(), Context{{"error", "Internal RVX error"}});
  envelope.response.insert_or_assign("result", std::string(kErrorResult));
  return envelope;
}

CliResponse NewFailureResponse(Context context) {
  CliResponse envelope =
      NewSuccessResponse(ResponseKind::StatusResponse, std::string(), std::move(context));
  envelope.response.insert_or_assign("result", std::string(kErrorResult));
  return envelope;
}

util::Expected<std::string> CliResponse::MarshalJSON() const {
  // "context" takes the place of any member of that name.
  std::map<std::string_view, const Value*> members;
  for (const auto& [key, value] : response) members.emplace(key, &value);
  members.erase("context");

  std::string out = "{";
  bool contextWritten = false;
  const auto writeContext = [&] {
    if (out.size() > 1) out.push_back(',');
    out += "\"context\":{";
    bool first = true;
    for (const auto& [key, value] : context) {
      if (!first) out.push_back(',');
      first = false;
      appendString(out, key);
      out.push_back(':');
      appendString(out, value);
    }
    out.push_back('}');
    contextWritten = true;
  };
  for (const auto& [key, value] : members) {
    if (!contextWritten && key > std::string_view("context")) writeContext();
    if (out.size() > 1) out.push_back(',');
    appendString(out, key);
    out.push_back(':');
    if (const auto* text = std::get_if<std::string>(value)) {
      appendString(out, *text);
    } else {
      const std::string& raw = std::get<RawJson>(*value).text;
      if (!nlohmann::json::accept(raw)) {
        return util::Unexpected(util::Error::New("json: value of \"" + std::string(key) + "\" is not valid JSON"));
      }
      out += raw;
    }
  }
  if (!contextWritten) writeContext();
  out.push_back('}');
  return out;
}

}  // namespace cliresponse
