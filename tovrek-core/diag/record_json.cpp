/*
 * Writes decision records as compact JSON by appending to one output string. Both entry points go
 * through write_record, which writes a record's header and hands its decisions in order to
 * write_decision. Text values pass through write_json_string for quotes and escapes, while member
 * names and numbers go in raw. Optional parts of a decision are left out when absent.
 */
#include "tovrek-core/diag/record_json.hpp"

#include <fmt/format.h>

#include "tovrek-core/diag/record_utf8.hpp"

namespace tovrek::core {
namespace {

// The caller sets `first` to true for each object; the first call clears it, so later members get
// a leading comma. The name is not escaped, so pass plain literals.
void member(std::string& out, bool& first, std::string_view name) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += name;
  out += "\":";
}

void write_decision(std::string& out, const Decision& d) {
  bool first = true;
  out += '{';
  member(out, first, "at_us");
  out += fmt::format("{}", d.at.as_micros());
  member(out, first, "reason");
  write_json_string(out, reason_text(d.reason));
  if (d.message) {
    member(out, first, "direction");
    write_json_string(out, to_string(d.message->direction));
    if (auto* status = std::get_if<StatusCode>(&d.message->kind)) {
      member(out, first, "status");
      out += fmt::format("{}", status->code());
    } else {
      member(out, first, "method");
      write_json_string(out, std::get<Method>(d.message->kind).as_str());
    }
    member(out, first, "bytes");
    out += fmt::format("{}", d.message->bytes);
  }
  if (d.address) {
    member(out, first, "address");
    write_json_string(out, to_string(*d.address));
  }
  if (d.protocol) {
    member(out, first, "protocol");
    write_json_string(out, to_string(*d.protocol));
  }
  if (d.size) {
    member(out, first, "size");
    out += fmt::format("{}", d.size->size);
    member(out, first, "limit");
    out += fmt::format("{}", d.size->limit);
  }
  out += '}';
}

void write_record(std::string& out, const DiagnosticRecord& record) {
  out += "{\"call_id\":";
  // A null pointer gives a bare null, which stays distinct from a Call-ID that reads "null".
  if (record.call_id())
    write_json_string(out, *record.call_id());
  else
    out += "null";
  out += fmt::format(",\"dropped\":{},\"decisions\":[", record.dropped());
  bool first = true;
  for (const auto& d : record.decisions()) {
    if (!first) out += ',';
    first = false;
    write_decision(out, d);
  }
  out += "]}";
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  out += '"';
  for_each_utf8_piece(text, [&](std::string_view piece) {
    // A longer piece is a whole non-ASCII character or U+FFFD, and neither needs escaping in JSON.
    if (piece.size() != 1) {
      out += piece;
      return;
    }
    char c = piece[0];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out += c;
    }
  });
  out += '"';
}

std::string record_json(const DiagnosticRecord& record) {
  std::string out;
  write_record(out, record);
  return out;
}

std::string diagnostics_json(const DecisionLog& log) {
  std::string out = fmt::format("{{\"records_dropped\":{},\"records\":[", log.records_dropped());
  // This record is written even when it is empty, so each one after it can take a comma unchecked.
  write_record(out, log.stack_record());
  for (const auto& r : log.records()) {
    out += ',';
    write_record(out, r);
  }
  out += "]}";
  return out;
}

}  // namespace tovrek::core
