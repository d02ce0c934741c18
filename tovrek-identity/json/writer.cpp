#include "tovrek-identity/json/writer.hpp"

#include <algorithm>
#include <vector>

namespace tovrek::identity {

void write_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write_json(const JsonValue& value, std::string& out) {
  if (value.is_null()) {
    out += "null";
  } else if (const bool* b = value.as_bool()) {
    out += *b ? "true" : "false";
  } else if (const JsonNumber* n = value.as_number()) {
    out += n->text;
  } else if (const std::string* s = value.as_string()) {
    write_json_string(*s, out);
  } else if (const JsonValue::Array* a = value.as_array()) {
    out += '[';
    for (size_t i = 0; i < a->size(); ++i) {
      if (i) out += ',';
      write_json((*a)[i], out);
    }
    out += ']';
  } else if (const JsonValue::Object* o = value.as_object()) {
    // Sorting references leaves the value as it is.
    std::vector<const JsonMember*> sorted;
    sorted.reserve(o->size());
    for (const JsonMember& m : *o) sorted.push_back(&m);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const JsonMember* a, const JsonMember* b) { return a->name < b->name; });
    out += '{';
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i) out += ',';
      write_json_string(sorted[i]->name, out);
      out += ':';
      write_json(sorted[i]->value, out);
    }
    out += '}';
  }
}

std::string to_json(const JsonValue& value) {
  std::string out;
  write_json(value, out);
  return out;
}

}  // namespace tovrek::identity
