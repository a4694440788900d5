#include "backend/metadata.h"

#include "base/json_decode.h"

namespace korvex::backend {
namespace {

Status DecodeConfig(const json::Value& object, AgentConfig& config) {
  auto member = json::ObjectMember(object, "Config", "field ComponentMetaData.Config, a KorvexServiceConfig");
  if (!member) return Fail(member.error());
  if (*member == nullptr) return {};
  return json::ReadStringFields(**member, "ComponentMetaData.Config", config, {{"api_url", &AgentConfig::api_url}});
}

// JSON string contents with the HTML-safe escapes.
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the last two bytes of the sequence; the loop's own increment passes the first.
      i += 2;
      continue;
    }
    // Other bytes, including those of UTF-8 sequences, are copied unchanged and not validated.
    out.push_back(static_cast<char>(c));
  }
}

}  // namespace

Result<ComponentMetadata> DecodeComponentMetadata(std::string_view bytes) {
  auto value = json::DecodeWholeValue(bytes);
  if (!value) return Fail(value.error());
  auto object = json::ObjectOf(*value, "ComponentMetaData");
  if (!object) return Fail(object.error());
  ComponentMetadata record;
  if (*object == nullptr) return record;
  const json::Value& o = **object;
  if (auto read = json::ReadStringFields(o, "ComponentMetaData", record,
                                         {{"Download_url", &ComponentMetadata::download_url},
                                          {"Download_url_v2", &ComponentMetadata::download_url_v2},
                                          {"Filename", &ComponentMetadata::filename},
                                          {"Version", &ComponentMetadata::version},
                                          {"Config_name", &ComponentMetadata::config_name}});
      !read) {
    return Fail(read.error());
  }
  if (auto config = DecodeConfig(o, record.config); !config) return Fail(config.error());
  return record;
}

std::string EncodeAgentConfig(const AgentConfig& config) {
  std::string out = "{\"api_url\":\"";
  AppendEscaped(out, config.api_url);
  out += "\"}";
  return out;
}

}  // namespace korvex::backend
