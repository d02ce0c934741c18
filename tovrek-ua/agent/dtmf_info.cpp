#include "tovrek-ua/agent/dtmf_info.hpp"

#include <charconv>

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"

namespace tovrek::ua {
namespace {

std::optional<char> digit_of(std::string_view text) {
  if (text.size() != 1) return std::nullopt;
  char c = ascii_upper(text[0]);
  if ((c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D')) return c;
  return std::nullopt;
}

}  // namespace

std::optional<DtmfInfo> read_dtmf_relay(std::string_view body) {
  std::optional<DtmfInfo> out;
  std::optional<uint32_t> held;
  while (!body.empty()) {
    size_t end = body.find('\n');
    std::string_view line = core::trim_blank(body.substr(0, end));
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = core::trim_blank(line.substr(0, eq));
    std::string_view value = core::trim_blank(line.substr(eq + 1));
    if (ascii_iequals(name, "Signal")) {
      std::optional<char> d = digit_of(value);
      if (!d || out) return std::nullopt;
      out = DtmfInfo{*d, std::nullopt};
    } else if (ascii_iequals(name, "Duration")) {
      uint32_t ms = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec != std::errc() || p != value.data() + value.size() || held) return std::nullopt;
      held = ms;
    }
  }
  if (out) out->held_ms = held;
  return out;
}

std::optional<DtmfInfo> read_dtmf(std::string_view body) {
  std::optional<char> d = digit_of(core::trim_blank(body));
  if (!d) return std::nullopt;
  return DtmfInfo{*d, std::nullopt};
}

}  // namespace tovrek::ua
