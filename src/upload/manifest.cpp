/*
 * Reads YAML text into plain JSON data, checks such data against a JSON schema, and writes it back
 * as YAML. Reading first counts the documents, then lets yaml-cpp build its node tree, then copies
 * that tree recursively into JSON under limits on depth and on the number of values. Writing is a
 * separate recursion between `emit` and `emit_value`, which append to one string and pass the
 * indent along. The two directions depend on one shared rule: text values are written in double
 * quotes, and quoted scalars are read as text, so "12" does not return as a number.
 */
#include "upload/manifest.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "common/errors.h"
#include "common/utf8.h"
#include "upload/exceptions.h"

namespace nuv::upload {

namespace {

// The long form that "!!" stands for, so !!str arrives as this prefix followed by "str".
const std::string YAML_TAG = "tag:yaml.org,2002:";

// Plain scalars resolve as in the YAML core schema; quoted ones are always text.
nlohmann::json resolve_plain(const std::string& s) {
  // The empty alternative in the null pattern makes a key with nothing after it read as null. The
  // patterns are static so that they are compiled once, not for each scalar.
  static const std::regex null_re("^(~|null|Null|NULL|)$");
  static const std::regex true_re("^(true|True|TRUE)$");
  static const std::regex false_re("^(false|False|FALSE)$");
  static const std::regex int_re("^[-+]?[0-9]+$");
  static const std::regex oct_re("^0o[0-7]+$");
  static const std::regex hex_re("^0x[0-9a-fA-F]+$");
  static const std::regex float_re("^[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?$");
  static const std::regex inf_re("^[-+]?\\.(inf|Inf|INF)$");
  static const std::regex nan_re("^\\.(nan|NaN|NAN)$");
  if (std::regex_match(s, null_re)) return nullptr;
  if (std::regex_match(s, true_re)) return true;
  if (std::regex_match(s, false_re)) return false;
  try {
    // Integers must be tried before floats, because the float pattern also matches bare digits and
    // would turn 12 into 12.0.
    if (std::regex_match(s, int_re)) {
      if (s[0] == '-') return std::stoll(s);
      // Non-negative numbers are read unsigned to reach past the signed range: 9223372036854775808
      // stays an exact unsigned integer, while anything up to INT64_MAX is stored as signed.
      unsigned long long v = std::stoull(s[0] == '+' ? s.substr(1) : s);
      if (v <= static_cast<unsigned long long>(INT64_MAX)) return static_cast<long long>(v);
      return v;
    }
    // The prefix is cut off because stoull does not know "0o"; 0o17 gives 15.
    if (std::regex_match(s, oct_re)) return static_cast<long long>(std::stoull(s.substr(2), nullptr, 8));
    if (std::regex_match(s, hex_re)) return static_cast<long long>(std::stoull(s.substr(2), nullptr, 16));
  } catch (const std::out_of_range&) {
    return std::stod(s);  // beyond 64 bits: keep it a number
  }
  if (std::regex_match(s, float_re)) return std::stod(s);
  if (std::regex_match(s, inf_re))
    return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (std::regex_match(s, nan_re)) return std::numeric_limits<double>::quiet_NaN();
  return s;
}

// yaml-cpp counts lines and columns from zero, hence the + 1. A node without a position adds
// nothing to the message.
std::string where(const YAML::Node& node) {
  const YAML::Mark m = node.Mark();
  if (m.is_null()) return "";
  return " (line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ")";
}

// Aliases let a few bytes name the same subtree again and again, so the plain data a document
// expands to is bounded, as is its nesting.
constexpr int MAX_DEPTH = 64;
// The allowance grows with the text: 1000 bytes may expand to 100000 + 4 * 1000 = 104000 values.
constexpr long long BASE_VALUES = 100000;
constexpr long long VALUES_PER_BYTE = 4;

// One object is passed by reference through the whole conversion, so siblings draw on the same
// allowance. `limit` keeps the starting figure for the error message.
struct Bounds {
  long long values_left;
  long long limit;
};

nlohmann::json convert(const YAML::Node& node, Bounds& bounds, int depth);

// yaml-cpp tags an untagged plain scalar "?" and a quoted one "!", which is how 12 and '12' are
// told apart. With an explicit tag the text is resolved as if plain and must then have the tagged
// type, so !!int abc is refused.
nlohmann::json convert_scalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  if (tag == "?") return resolve_plain(text);
  if (tag == "!" || tag == YAML_TAG + "str") return text;
  if (tag == YAML_TAG + "null" || tag == YAML_TAG + "bool" || tag == YAML_TAG + "int" ||
      tag == YAML_TAG + "float") {
    nlohmann::json v = resolve_plain(text);
    const bool ok = (tag == YAML_TAG + "null" && v.is_null()) ||
                    (tag == YAML_TAG + "bool" && v.is_boolean()) ||
                    (tag == YAML_TAG + "int" && v.is_number_integer()) ||
                    (tag == YAML_TAG + "float" && v.is_number());
    if (!ok) throw ValidationError("invalid value for tag " + tag + ": \"" + text + "\"" + where(node));
    // !!float 3 resolves to the integer 3 first and is widened here to 3.0.
    if (tag == YAML_TAG + "float") return v.get<double>();
    return v;
  }
  throw ValidationError("could not determine a constructor for the tag " + tag + where(node));
}

nlohmann::json convert(const YAML::Node& node, Bounds& bounds, int depth) {
  // The root has depth 0, so depth 64 still passes and 65 is refused. This also ends the recursion
  // for an alias that lies inside its own anchor.
  if (depth > MAX_DEPTH)
    throw ValidationError("The document nests deeper than " + std::to_string(MAX_DEPTH) + " levels" + where(node) +
                          "; a manifest needs only a list of entries.");
  // Counted per visit and not per distinct node, so a subtree costs its full size at each alias.
  // Keys count too: {a: 1} uses three values, for the map, the key and the number.
  if (--bounds.values_left < 0)
    throw ValidationError("The document expands to more than " + std::to_string(bounds.limit) +
                          " values through its aliases; write the entries out without aliases.");
  const std::string& tag = node.Tag();
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      if (!tag.empty() && tag != "?" && tag != "!" && tag != YAML_TAG + "null")
        throw ValidationError("could not determine a constructor for the tag " + tag + where(node));
      // The "!" tag asks for text, so an empty value carrying it becomes "" and not null.
      return (tag == "!") ? nlohmann::json("") : nlohmann::json(nullptr);
    case YAML::NodeType::Scalar:
      return convert_scalar(node);
    case YAML::NodeType::Sequence: {
      if (tag != "?" && tag != "!" && tag != YAML_TAG + "seq")
        throw ValidationError("could not determine a constructor for the tag " + tag + where(node));
      nlohmann::json list = nlohmann::json::array();
      for (const auto& item : node) list.push_back(convert(item, bounds, depth + 1));
      return list;
    }
    case YAML::NodeType::Map: {
      if (tag != "?" && tag != "!" && tag != YAML_TAG + "map")
        throw ValidationError("could not determine a constructor for the tag " + tag + where(node));
      nlohmann::json map = nlohmann::json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar())
          throw ValidationError("found a mapping key that is not a scalar" + where(kv.first));
        nlohmann::json key = convert(kv.first, bounds, depth + 1);
        // JSON keys must be text, so other scalars use their JSON form: 1 becomes "1" and ~
        // becomes "null". When two keys end up equal, the later entry replaces the earlier.
        map[key.is_string() ? key.get<std::string>() : key.dump()] = convert(kv.second, bounds, depth + 1);
      }
      return map;
    }
  }
  return nullptr;
}

// One line per violation: where it is, then what is wrong.
std::string report(valijson::ValidationResults& results) {
  // popError removes what it returns, so the report can be built once; a second call on the same
  // results would give the fallback text.
  std::string text;
  valijson::ValidationResults::Error error;
  while (results.popError(error)) {
    std::string context;
    for (const auto& c : error.context) context += c;
    if (!text.empty()) text += "\n";
    text += context + ": " + error.description;
  }
  return text.empty() ? "validation failed" : text;
}

// Sees a document's events and keeps none of them.
struct IgnoreEvents : YAML::EventHandler {
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The number of documents in `text`, counting no further than `limit`. yaml-cpp's LoadAll never
// returns on some malformed texts (a lone ","): it finds one empty document after another.
int count_documents(const std::string& text, int limit) {
  // The parser reads from `in`, which has to stay alive for the whole loop. Syntax errors thrown
  // while counting pass through to the handlers in parse_yaml.
  std::istringstream in(text);
  YAML::Parser parser(in);
  IgnoreEvents events;
  int documents = 0;
  while (documents < limit && parser.HandleNextDocument(events)) ++documents;
  return documents;
}

// ---- YAML writing ----

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  static const char* HEX = "0123456789ABCDEF";
  out += prefix;
  // Goes from the highest digit down and pads with zeros: 0xE9 with four digits gives 00E9.
  for (int i = digits - 1; i >= 0; --i) out += HEX[(value >> (4 * i)) & 0xF];
}

// Builds a double-quoted scalar of ASCII characters, working through the text one code point at a
// time.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and pass the
    // ASCII test below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case 0: out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) append_hex(out, "\\x", c, 2);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::optional<CodePoint> cp = decode_utf8(s, i);
    if (!cp) {
      // Not UTF-8: keep the byte's value as a code point so nothing is lost silently.
      append_hex(out, "\\x", c, 2);
      // Skips a single byte, so a valid character right after a bad one is still decoded.
      ++i;
    } else {
      const auto v = static_cast<unsigned>(cp->value);
      if (v <= 0xFF) append_hex(out, "\\x", v, 2);
      else if (v <= 0xFFFF) append_hex(out, "\\u", v, 4);
      else append_hex(out, "\\U", v, 8);
      i += cp->length;
    }
  }
  return out + "\"";
}

// Words such as yes, on and n are quoted although resolve_plain takes them as text, because YAML
// 1.1 readers see booleans in them. Keys with other characters, such as a-b, are quoted too.
bool plain_key(const std::string& k) {
  static const std::regex ident("^[A-Za-z_][A-Za-z0-9_]*$");
  static const std::regex reserved(
      "^(null|Null|NULL|true|True|TRUE|false|False|FALSE|yes|Yes|YES|no|No|NO|on|On|ON|off|Off|"
      "OFF|y|Y|n|N)$");
  return std::regex_match(k, ident) && !std::regex_match(k, reserved);
}

// Expects a value that is neither object nor array; the callers branch on those first, and the
// final get would throw on them.
std::string scalar(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Both special cases come before dump(), which writes NaN and infinities as null.
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
    std::string t = v.dump();
    // Without a point or an exponent the text would read back as an integer.
    if (t.find_first_of(".eE") == std::string::npos) t += ".0";
    return t;
  }
  return quoted(v.get<std::string>());
}

bool empty_collection(const nlohmann::json& v) {
  return (v.is_object() || v.is_array()) && v.empty();
}

void emit(std::string& out, const nlohmann::json& v, int indent);

// A value after "key:" or "- ": scalars and empty collections on the same line.
void emit_value(std::string& out, const nlohmann::json& v, int indent, bool after_dash) {
  if (empty_collection(v)) {
    out += v.is_object() ? " {}\n" : " []\n";  // block style has no empty form
  } else if (v.is_object() || v.is_array()) {
    if (after_dash && v.is_object()) {
      // "- key: value" with the next keys aligned under the first.
      out += " ";
      std::string inner;
      emit(inner, v, indent + 2);
      // `inner` starts with indent + 2 spaces, which "- " already takes up on this line. At indent
      // 0, {a: 1, b: 2} is emitted as "  a: 1\n  b: 2\n", and cutting two characters gives "- a:
      // 1\n  b: 2\n". The empty case was handled above, so there is a first line to cut.
      out += inner.substr(static_cast<size_t>(indent + 2));
    } else {
      out += "\n";
      // A list under a key keeps the key's own indent, so "- " lines up with it. Maps under a key,
      // and lists inside lists, move in by two.
      emit(out, v, v.is_array() && !after_dash ? indent : indent + 2);
    }
  } else {
    out += " " + scalar(v) + "\n";
  }
}

// Writes whole lines, so `out` must be at the start of a line. An empty collection would produce
// nothing, which is why callers deal with it first.
void emit(std::string& out, const nlohmann::json& v, int indent) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {  // nlohmann keeps object keys sorted
      out += pad + (plain_key(key) ? key : quoted(key)) + ":";
      emit_value(out, value, indent, false);
    }
  } else if (v.is_array()) {
    for (const auto& item : v) {
      out += pad + "-";
      emit_value(out, item, indent, true);
    }
  } else {
    out += pad + scalar(v) + "\n";
  }
}

}  // namespace

nlohmann::json parse_yaml(const std::string& text) {
  YAML::Node document;
  try {
    // Must come before Load, which would read the first document and ignore the rest. Counting to
    // two is enough to tell none, one and several apart.
    const int documents = count_documents(text, 2);
    // Empty text is null and not an error at this stage; load() leaves the verdict to the schema.
    if (documents == 0) return nullptr;
    if (documents > 1) throw ValidationError("expected a single YAML document, found several");
    // DeepRecursion derives from ParserException, so its handler has to stand first to be reached.
    document = YAML::Load(text);
  } catch (const YAML::DeepRecursion& e) {
    throw ValidationError("The document nests too deeply (line " + std::to_string(e.mark.line + 1) +
                          "); a manifest needs only a list of entries.");
  } catch (const YAML::ParserException& e) {
    throw ValidationError("The document is not valid YAML (line " + std::to_string(e.mark.line + 1) +
                          ", column " + std::to_string(e.mark.column + 1) + "): " + e.msg + ".");
  }
  const long long limit = BASE_VALUES + VALUES_PER_BYTE * static_cast<long long>(text.size());
  Bounds bounds{limit, limit};
  return convert(document, bounds, 0);
}

nlohmann::json load(std::istream& in, const nlohmann::json& schema) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw LocalIoError("cannot read the manifest");
  nlohmann::json document = parse_yaml(text);
  // The schema sees resolved values: a file_size of 12 arrives as an integer, '12' as text.
  validate(document, schema);
  return document;
}

// Compiles the schema anew on each call, under the draft 4 rules.
void validate(const nlohmann::json& document, const nlohmann::json& schema) {
  valijson::Schema compiled;
  valijson::SchemaParser parser(valijson::SchemaParser::kDraft4);
  valijson::adapters::NlohmannJsonAdapter schema_adapter(schema);
  parser.populateSchema(schema_adapter, compiled);

  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(document);
  // Handing over `results` is what gives report() the violations to list, beyond the plain yes or
  // no.
  if (!validator.validate(compiled, target, &results)) throw ValidationError(report(results));
}

std::string to_yaml(const nlohmann::json& document) {
  std::string out;
  // An empty root would leave emit with no lines to write, so it gets its flow form here, {} or
  // [].
  if (empty_collection(document) || !(document.is_object() || document.is_array()))
    return (document.is_object() ? std::string("{}") : document.is_array() ? "[]" : scalar(document)) + "\n";
  emit(out, document, 0);
  return out;
}

}  // namespace nuv::upload
