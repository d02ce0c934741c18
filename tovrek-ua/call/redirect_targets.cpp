/*
 * Picks from a 3xx response the URIs a placed call may try next. Each Contact URI is first cut
 * down to the text that will be sent, and that text is what gets compared with the tried, pending
 * and already taken targets. What remains is ordered by q-value and returned without it.
 */
#include "tovrek-ua/call/redirect_targets.hpp"

#include <algorithm>
#include <string>

#include "tovrek-base/text.hpp"

namespace tovrek::ua {
namespace {

// The URI text as it is sent on: no "?headers", no method parameter.
std::string redirect_uri_text(std::string_view uri) {
  uri = uri.substr(0, uri.find('?'));
  std::string out;
  bool first = true;
  for (;;) {
    size_t semi = uri.find(';');
    std::string_view piece = uri.substr(0, semi);
    const bool method = piece.size() >= 7 && ascii_iequals(piece.substr(0, 7), "method=");
    // The first piece holds scheme and address, so it is kept whatever it says:
    // sip:a@h;method=INVITE;lr?x=1 becomes sip:a@h;lr.
    if (first || !method) {
      if (!first) out += ';';
      out.append(piece);
    }
    first = false;
    if (semi == std::string_view::npos) break;
    uri.remove_prefix(semi + 1);
  }
  return out;
}

bool names_target(const std::vector<core::Uri>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(), [&](const core::Uri& u) { return u.text() == text; });
}

}  // namespace

std::vector<core::Uri> redirect_targets(const core::RawMessage& response, const std::vector<core::Uri>& tried,
                                        const std::vector<core::Uri>& pending) {
  auto contacts = response.contacts();
  if (!contacts || contacts->wildcard) return {};
  struct Candidate {
    core::Uri uri;
    uint16_t q;
  };
  std::vector<Candidate> found;
  std::vector<core::Uri> taken;
  while (auto next = contacts->next()) {
    if (!*next) continue;
    std::string text = redirect_uri_text((*next)->uri().text());
    auto uri = core::Uri::parse(text);
    if (!uri || names_target(tried, text) || names_target(pending, text) || names_target(taken, text)) continue;
    // A Contact with no readable q ranks as 1000.
    uint16_t q = 1000;
    if (auto qv = (*next)->qvalue(); qv && *qv) q = **qv;
    taken.push_back(*uri);
    found.push_back({std::move(*uri), q});
  }
  // The sort must be stable to keep Contact order between equals: q 500, 1000, 1000 yields the
  // second, the third, then the first.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.q > b.q; });
  std::vector<core::Uri> out;
  for (Candidate& c : found) out.push_back(std::move(c.uri));
  return out;
}

}  // namespace tovrek::ua
