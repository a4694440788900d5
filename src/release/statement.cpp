#include "release/statement.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "crypto/file_digest.h"
#include "release/utc_time.h"

namespace korvex::release {
namespace {

// Members in the order written: Restate keeps the others' order.
using Value = nlohmann::ordered_json;

// The members this program reads; Restate writes these itself.
constexpr std::string_view kKnownKeys[] = {"component", "version", "file",    "size",   "sha256",
                                           "config_name", "config_sha256", "expires", "rollout"};

constexpr std::size_t kMaxDepth = 32;

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

// The library's DOM builder with the checks a plain parse lacks: a key
// repeated in one object (which readers resolve differently, so that two
// programs could read two statements from one signed text) and depth. The
// first fault stops the parse.
class StrictBuilder : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  explicit StrictBuilder(Value& result) : json_sax_dom_parser(result, /*allow_exceptions_=*/false) {}

  bool start_object(std::size_t elements) {
    keys_.emplace_back();
    return Deeper() && json_sax_dom_parser::start_object(elements);
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t elements) {
    keys_.emplace_back();  // arrays hold no keys; kept level with depth_
    return Deeper() && json_sax_dom_parser::start_array(elements);
  }
  bool end_array() {
    keys_.pop_back();
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  bool key(std::string& name) {
    if (!keys_.back().insert(name).second) return Stop("the key \"" + name + "\" appears twice in one object");
    return json_sax_dom_parser::key(name);
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& /*last_token*/, const Exception& /*ex*/) {
    return Stop("not valid JSON at byte " + std::to_string(position));
  }

  std::string fault;

 private:
  bool Deeper() { return ++depth_ <= kMaxDepth || Stop("nested more than 32 deep"); }
  bool Stop(std::string why) {
    if (fault.empty()) fault = std::move(why);
    return false;
  }

  std::vector<std::set<std::string>> keys_;
  std::size_t depth_ = 0;
};

Status ReadText(const Value& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end()) return Fail(std::string("\"") + key + "\" is missing");
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
    return Fail(std::string("\"") + key + "\" is not a non-empty string");
  }
  out = it->get<std::string>();
  return {};
}

Status ReadDigest(const Value& object, const char* key, crypto::Sha256Digest& out) {
  std::string text;
  if (auto read = ReadText(object, key, text); !read) return read;
  const std::string quoted = std::string("\"") + key + "\"";
  if (text.size() != 2 * out.size()) return Fail(quoted + " is not 64 hexadecimal digits");
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char high = text[2 * i];
    const char low = text[2 * i + 1];
    // Lower case only: one digest, one spelling.
    if ((high >= 'A' && high <= 'F') || (low >= 'A' && low <= 'F') || HexDigitValue(high) < 0 ||
        HexDigitValue(low) < 0) {
      return Fail(quoted + " is not 64 lower-case hexadecimal digits");
    }
    out[i] = static_cast<std::uint8_t>(HexDigitValue(high) * 16 + HexDigitValue(low));
  }
  return {};
}

Status ReadConfig(const Value& object, std::optional<StatedConfig>& out) {
  const bool named = object.contains("config_name");
  if (named != object.contains("config_sha256")) {
    return Fail("\"config_name\" and \"config_sha256\" go together, and only one of them is there");
  }
  if (!named) return {};
  StatedConfig config;
  if (auto read = ReadText(object, "config_name", config.name); !read) return read;
  if (auto read = ReadDigest(object, "config_sha256", config.sha256); !read) return read;
  out = std::move(config);
  return {};
}

Status ReadExpiry(const Value& object, std::optional<std::chrono::sys_seconds>& out) {
  if (!object.contains("expires")) return {};
  std::string text;
  if (auto read = ReadText(object, "expires", text); !read) return read;
  out = ParseUtcTime(text);
  if (!out) return Fail("\"expires\" is not a UTC time written as 2027-02-01T00:00:00Z");
  return {};
}

Status ReadRollout(const Value& object, std::optional<Rollout>& out) {
  const auto it = object.find("rollout");
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail("\"rollout\" is not an object of \"start\" and \"hours\"");
  const auto start = it->find("start");
  if (start == it->end()) return Fail("\"rollout.start\" is missing");
  std::optional<std::chrono::sys_seconds> time;
  if (start->is_string()) time = ParseUtcTime(start->get_ref<const std::string&>());
  if (!time) return Fail("\"rollout.start\" is not a UTC time written as 2027-02-01T00:00:00Z");
  const auto hours = it->find("hours");
  if (hours == it->end()) return Fail("\"rollout.hours\" is missing");
  // As for "size": only the plain unsigned form is a whole number.
  if (!hours->is_number_unsigned() || hours->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxRolloutHours)) {
    return Fail("\"rollout.hours\" is not a whole number from 0 to " + std::to_string(kMaxRolloutHours));
  }
  out = Rollout{.start = *time, .hours = std::chrono::hours(hours->get<std::int64_t>())};
  return {};
}

// The bytes as one strictly formed JSON object, or why not.
Result<Value> ParseObject(std::string_view bytes) {
  if (bytes.size() > kMaxStatementBytes) {
    return Fail("longer than " + std::to_string(kMaxStatementBytes) + " bytes");
  }
  // The library would skip a byte-order mark; a statement has none.
  const std::size_t first = bytes.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || bytes[first] != '{') return Fail("it does not begin with a JSON object");
  Value value;
  StrictBuilder builder(value);
  const bool ok = Value::sax_parse(bytes.begin(), bytes.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true);
  if (!ok || !builder.fault.empty()) {
    return Fail(builder.fault.empty() ? std::string("not valid JSON") : builder.fault);
  }
  if (!value.is_object()) return Fail("it is not a JSON object");
  return value;
}

Result<Statement> ReadStatement(const Value& value) {
  Statement statement;
  for (auto [key, field] : {std::pair{"component", &statement.component}, std::pair{"version", &statement.version},
                            std::pair{"file", &statement.file}}) {
    if (auto read = ReadText(value, key, *field); !read) return Fail(read.error());
  }
  const auto size = value.find("size");
  if (size == value.end()) return Fail("\"size\" is missing");
  // A negative number parses as a signed integer, a fraction, an exponent
  // or one past 2^64 - 1 as a float: only the plain unsigned form is a size.
  if (!size->is_number_unsigned()) return Fail("\"size\" is not a whole number of bytes");
  statement.size = size->get<std::uint64_t>();
  if (auto read = ReadDigest(value, "sha256", statement.sha256); !read) return Fail(read.error());
  if (auto read = ReadConfig(value, statement.config); !read) return Fail(read.error());
  if (auto read = ReadExpiry(value, statement.expires); !read) return Fail(read.error());
  if (auto read = ReadRollout(value, statement.rollout); !read) return Fail(read.error());
  return statement;
}

Error NotAStatement(const Error& error) { return Error::Wrap("not a release statement", error); }

}  // namespace

std::chrono::sys_seconds Rollout::At(double position) const {
  // Written so that NaN, too, is the start.
  if (!(position > 0)) return start;
  if (position >= 1) return start + hours;
  const double seconds = std::floor(position * static_cast<double>(std::chrono::seconds(hours).count()));
  return start + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::string EncodeStatement(const Statement& statement) {
  std::string out = "{\"component\":";
  AppendQuoted(out, statement.component);
  out += ",\"version\":";
  AppendQuoted(out, statement.version);
  out += ",\"file\":";
  AppendQuoted(out, statement.file);
  out += ",\"size\":" + std::to_string(statement.size);
  out += ",\"sha256\":\"" + crypto::LowerHex(statement.sha256) + "\"";
  if (statement.config) {
    out += ",\"config_name\":";
    AppendQuoted(out, statement.config->name);
    out += ",\"config_sha256\":\"" + crypto::LowerHex(statement.config->sha256) + "\"";
  }
  if (statement.expires) out += ",\"expires\":\"" + FormatUtcTime(*statement.expires) + "\"";
  if (statement.rollout) {
    out += ",\"rollout\":{\"start\":\"" + FormatUtcTime(statement.rollout->start) +
           "\",\"hours\":" + std::to_string(statement.rollout->hours.count()) + "}";
  }
  out += "}\n";
  return out;
}

Result<Statement> DecodeStatement(std::string_view bytes) {
  auto value = ParseObject(bytes);
  if (!value) return Fail(NotAStatement(value.error()));
  auto statement = ReadStatement(*value);
  if (!statement) return Fail(NotAStatement(statement.error()));
  return statement;
}

Result<std::string> Restate(std::string_view bytes, const std::function<void(Statement&)>& change) {
  auto value = ParseObject(bytes);
  if (!value) return Fail(NotAStatement(value.error()));
  auto statement = ReadStatement(*value);
  if (!statement) return Fail(NotAStatement(statement.error()));
  change(*statement);
  std::string out = EncodeStatement(*statement);
  std::string others;
  for (const auto& [key, member] : value->items()) {
    if (std::ranges::find(kKnownKeys, key) != std::end(kKnownKeys)) continue;
    others += ",";
    AppendQuoted(others, key);
    others += ":" + member.dump(-1, ' ', /*ensure_ascii=*/false);
  }
  out.insert(out.size() - 2, others);  // before "}\n"
  if (out.size() > kMaxStatementBytes) {
    return Fail("changed, the statement would be longer than " + std::to_string(kMaxStatementBytes) + " bytes");
  }
  return out;
}

Result<std::string> ChangeExpiry(std::string_view bytes, std::chrono::sys_seconds expires) {
  return Restate(bytes, [expires](Statement& statement) { statement.expires = expires; });
}

}  // namespace korvex::release
