// The opening handshake: what the client sends and what the server's
// answer must say before frames may flow.
#include "tovrek-ua/websocket/handshake.hpp"

#include <fmt/format.h>

#include "tovrek-base/base64.hpp"
#include "tovrek-base/text.hpp"
#include "tovrek-crypto/digest.hpp"

namespace tovrek::ua {
namespace {

// Accepts bytes 33 to 126 except `banned`, and refuses empty text. That shuts out spaces, CR and
// LF, which would break up the request line or a header.
bool printable_without(std::string_view text, char banned) {
  if (text.empty()) return false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126 || c == banned) return false;
  }
  return true;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const std::vector<std::string>* field_values(const HandshakeFields& fields, std::string_view name) {
  auto found = fields.find(name);
  return found == fields.end() ? nullptr : &found->second;
}

}  // namespace

std::string to_string(WebSocketConfigError error) {
  return error == WebSocketConfigError::BadHost ? "not a host a Host header can carry"
                                                : "not a resource name: a path from /, with no space or fragment";
}

Result<WebSocketConfig, WebSocketConfigError> WebSocketConfig::create(std::string_view host, std::string_view resource) {
  if (!printable_without(host, '/')) return make_unexpected(WebSocketConfigError::BadHost);
  // front() is reached only after printable_without() has refused an empty resource. "/ws" passes,
  // while "ws" and "/a#b" are refused.
  if (!printable_without(resource, '#') || resource.front() != '/')
    return make_unexpected(WebSocketConfigError::BadResource);
  return WebSocketConfig{std::string(host), std::string(resource)};
}

// Hashes the seed followed by the counter as eight bytes, high byte first. With a 32-character
// seed that is 40 bytes in and 20 out. The counter must move on with each draw, or the next one
// would repeat the same bytes.
std::array<uint8_t, 20> LinkRandom::draw() {
  Bytes input(seed.begin(), seed.end());
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<uint8_t>(counter >> shift));
  ++counter;
  return crypto::sha1(input);
}

std::string invalid_host_name(LinkRandom& random) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  const auto block = random.draw();
  std::string name;
  // Each byte is reduced modulo the 36 characters: 255 leaves 3 and gives 'd'. Twelve of the
  // draw's twenty bytes are used.
  for (size_t i = 0; i < 12; ++i) name.push_back(kAlphabet[block[i] % kAlphabet.size()]);
  return name + ".invalid";
}

// Joins the key and the fixed GUID of RFC 6455, hashes them with SHA-1 and encodes the 20 bytes as
// 28 base64 characters. The key goes in as its base64 text, not decoded.
std::string websocket_accept(std::string_view key) {
  std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const auto digest = crypto::sha1(ByteSpan(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()));
  return base64_encode(digest);
}

// The arguments go in as they are, so `resource` and `host` must already be free of spaces and
// line breaks.
std::string upgrade_request(std::string_view resource, std::string_view host, std::string_view key) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: sip\r\n\r\n",
      resource, host, key);
}

// Looks through each value of the field, piece by piece. "keep-alive, Upgrade" gives "keep-alive"
// and then "Upgrade", so a Connection header with several tokens still matches.
bool header_has_token(const HandshakeFields& fields, std::string_view name, std::string_view token) {
  const auto* values = field_values(fields, name);
  if (!values) return false;
  for (std::string_view value : *values) {
    for (;;) {
      const size_t comma = value.find(',');
      // Without a comma the substr() takes the whole remainder, so the last piece is compared
      // before the loop ends.
      if (ascii_iequals(trim_ws(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Splits the head into lines, checks the status, gathers the header fields and then tests what the
// handshake demands. The first failing test decides the reason text.
Result<void, std::string> check_handshake_answer(ByteSpan head_bytes, std::string_view expected_accept) {
  std::string_view head(reinterpret_cast<const char*>(head_bytes.data()), head_bytes.size());
  if (!is_utf8(head)) return make_unexpected(std::string("an answer that is not text"));
  std::vector<std::string_view> lines;
  // The head ends in a blank line, so the split leaves empty strings at the end; the header loop
  // skips them.
  for (;;) {
    const size_t end = head.find("\r\n");
    lines.push_back(head.substr(0, end));
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  const std::string_view status = lines.front();
  const size_t space = status.find(' ');
  const std::string_view version = status.substr(0, space);
  std::string_view code;
  // In "HTTP/1.1 101 Switching Protocols" the spaces are at 8 and 12, so three characters from 9
  // are taken: "101". With no second space the count is huge and substr() stops at the end of the
  // line.
  if (space != std::string_view::npos) code = status.substr(space + 1, status.find(' ', space + 1) - space - 1);
  if (version.size() < 7 || !version.starts_with("HTTP/1.") || code != "101")
    return make_unexpected(fmt::format("the server answered \"{}\", not 101", status));

  HandshakeFields fields;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return make_unexpected(fmt::format("a header line with no colon: \"{}\"", line));
    std::string name(trim_ws(line.substr(0, colon)));
    for (char& c : name) c = ascii_lower(c);
    // Repeated headers add to the same entry, which lets the checks below refuse a doubled accept
    // or protocol.
    fields[name].emplace_back(trim_ws(line.substr(colon + 1)));
  }

  if (!header_has_token(fields, "upgrade", "websocket")) return make_unexpected(std::string("the answer's Upgrade is not websocket"));
  if (!header_has_token(fields, "connection", "upgrade"))
    return make_unexpected(std::string("the answer's Connection is not Upgrade"));
  const auto* accept = field_values(fields, "sec-websocket-accept");
  if (!accept) return make_unexpected(std::string("the answer has no Sec-WebSocket-Accept"));
  // The comparison is exact, case included, because base64 text is case-sensitive.
  if (accept->size() != 1 || accept->front() != expected_accept)
    return make_unexpected(std::string("the answer's Sec-WebSocket-Accept is not the key's"));
  const auto* protocol = field_values(fields, "sec-websocket-protocol");
  if (!protocol || protocol->size() != 1 || !ascii_iequals(protocol->front(), "sip"))
    return make_unexpected(std::string("the server did not agree to the sip subprotocol"));
  // The request offers no extensions, so even an empty header of this name is refused.
  if (field_values(fields, "sec-websocket-extensions"))
    return make_unexpected(std::string("the server turned on an extension nobody offered"));
  return {};
}

std::optional<HostPortSpan> uri_hostport_span(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!ascii_iequals(scheme, "sip") && !ascii_iequals(scheme, "sips")) return std::nullopt;
  size_t begin = colon + 1;
  // A user part (which may hold ';') ends at '@'; headers come after '?'.
  const size_t at = text.substr(0, text.find('?', begin)).find('@', begin);
  if (at != std::string_view::npos) begin = at + 1;
  const size_t end = std::min(text.find_first_of(";?", begin), text.size());
  if (end <= begin) return std::nullopt;
  return HostPortSpan{begin, end};
}

bool uri_names_address(const core::Uri& uri, const SocketAddress& address) {
  const auto parts = uri.parts();
  if (!parts || parts->host.kind == core::UriHost::Kind::Name) return false;
  if (parts->host.address.family() != address.ip().family() || parts->host.address != address.ip()) return false;
  const uint16_t port = parts->port.value_or(parts->sips ? 5061 : 5060);
  return port == address.port();
}

}  // namespace tovrek::ua
