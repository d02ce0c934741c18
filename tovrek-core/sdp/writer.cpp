// The writer: RFC 8866 line order, CRLF line ends, every text byte for byte.
#include <fmt/format.h>

#include "tovrek-core/sdp/model.hpp"

namespace tovrek::core::sdp {
namespace {

void line(std::string& out, char type, std::string_view value) {
  out += type;
  out += '=';
  out += value;
  out += "\r\n";
}

void connection_line(std::string& out, const Connection& c) {
  fmt::format_to(std::back_inserter(out), "c={} {} {}\r\n", c.net_type, c.addr_type, c.address);
}

void attribute_lines(std::string& out, const std::vector<Attribute>& attributes) {
  for (const auto& a : attributes) {
    out += "a=";
    out += a.name;
    if (a.value) {
      out += ':';
      out += *a.value;
    }
    out += "\r\n";
  }
}

}  // namespace

void MediaDescription::fmt(std::string& out) const {
  fmt::format_to(std::back_inserter(out), "m={} {}", media, port);
  if (port_count) fmt::format_to(std::back_inserter(out), "/{}", *port_count);
  out += ' ';
  out += protocol;
  for (const auto& f : formats) {
    out += ' ';
    out += f;
  }
  out += "\r\n";
  if (title) line(out, 'i', *title);
  if (connection) connection_line(out, *connection);
  for (const auto& b : bandwidths) line(out, 'b', b);
  if (key) line(out, 'k', *key);
  attribute_lines(out, attributes);
}

void SessionDescription::fmt(std::string& out) const {
  out += "v=0\r\n";
  fmt::format_to(std::back_inserter(out), "o={} {} {} {} {} {}\r\n", origin.username, origin.session_id,
                 origin.session_version, origin.net_type, origin.addr_type, origin.address);
  line(out, 's', session_name);
  if (information) line(out, 'i', *information);
  if (uri) line(out, 'u', *uri);
  for (const auto& e : emails) line(out, 'e', e);
  for (const auto& p : phones) line(out, 'p', p);
  if (connection) connection_line(out, *connection);
  for (const auto& b : bandwidths) line(out, 'b', b);
  for (const auto& t : times) {
    fmt::format_to(std::back_inserter(out), "t={} {}\r\n", t.start, t.stop);
    for (const auto& r : t.repeats) line(out, 'r', r);
  }
  if (zone) line(out, 'z', *zone);
  if (key) line(out, 'k', *key);
  attribute_lines(out, attributes);
  for (const auto& m : media) m.fmt(out);
}

std::string SessionDescription::to_string() const {
  std::string out;
  fmt(out);
  return out;
}

}  // namespace tovrek::core::sdp
