// Reading what an incoming INVITE says about its caller (RFC 3325, RFC 3323,
// RFC 5806, RFC 7044, the verstat of 3GPP TS 24.229) and about how it wants
// to be alerted and answered (RFC 5373, RFC 7462, Call-Info answer-after).
// What does not read is left out; only From, To and Call-ID are required.
#include "tovrek-ua/call/caller_identity.hpp"

#include <algorithm>
#include <charconv>

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/name_addr.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/field_presence.hpp"

namespace tovrek::ua {
namespace {

using core::HeaderName;
using core::NameAddr;
using core::Params;

// Copies the bytes as they came, with no UTF-8 check, so a URI or display name in another encoding
// is kept rather than dropped. Values stored as std::string go through is_utf8 first, as in
// utf8_param.
Bytes identity_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A missing display name is stored as empty bytes, so a reader of Party can't tell it from a name
// that was sent empty.
Party party_of(const NameAddr& address) {
  return Party{identity_bytes(address.uri().text()), identity_bytes(address.display_name().value_or(std::string()))};
}

std::string_view identity_trim(std::string_view text) { return core::trim_blank(text); }

// Every element of the fields of that name that reads as a name-addr.
template <class F>
void each_name_addr(const core::RawMessage& request, const FieldPresence& present, std::string_view name, F&& take) {
  if (!present.has(name)) return;
  core::HeaderValues values = request.header_values(HeaderName::other(std::string(name)));
  while (auto element = values.next()) {
    // An element that doesn't parse is skipped and the loop goes on, so one malformed entry
    // doesn't cost the well-formed ones after it.
    auto address = NameAddr::parse(identity_trim(*element));
    if (address) take(*address);
  }
}

// Returns none both for a missing parameter and for one that isn't UTF-8; callers don't learn
// which it was.
std::optional<std::string> utf8_param(std::string_view params, std::string_view name) {
  auto value = Params::find(params, name);
  if (!value || !is_utf8(value->view())) return std::nullopt;
  return std::string(value->view());
}

// A decimal number up to `max`, one leading "+" allowed.
template <class T>
std::optional<T> identity_decimal(std::string_view text, uint64_t max) {
  // Removes a single sign, so "+5" reads as 5 while "++5" fails the digit check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  // The empty test is needed because all_of holds for an empty range, which a lone "+" leaves
  // behind.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars reports a value past 64 bits, and the comparison with `max` keeps the cast from
  // wrapping: 256 with a `max` of 255 gives none instead of 0 in a uint8_t.
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return static_cast<T>(v);
}

// Whole seconds of an answer-after or delay value.
std::optional<Duration> identity_seconds(std::string_view text) {
  // identity_decimal takes no blanks, so they are trimmed here. A fraction such as "1.5" has a
  // non-digit in it and gives none rather than a rounded value.
  text = identity_trim(text);
  if (!is_utf8(text)) return std::nullopt;
  auto secs = identity_decimal<uint64_t>(text, UINT64_MAX);
  if (!secs) return std::nullopt;
  return Duration::from_secs(*secs);
}

// Searches the whole URI text instead of its parameters, because the mark may stand in the user
// part, before the "@". In "sip:100;verstat=TN-Validation-Passed@host" the value starts after
// "verstat=" and is cut at the "@", which gives Passed.
std::optional<VerificationStatus> verstat_param(std::string_view text) {
  if (text.size() < 8) return std::nullopt;
  std::string lower = ascii_lowercase(text);
  size_t at = lower.find("verstat=");
  if (at == std::string::npos) return std::nullopt;
  // Lowercasing ASCII keeps the length, so an offset found in `lower` is valid in `text`. Cutting
  // from `text` keeps the sender's spelling for Kind::Other.
  std::string_view value = text.substr(at + 8);
  value = value.substr(0, value.find_first_of(",;>?@"));
  if (value.empty() || !is_utf8(value)) return std::nullopt;
  VerificationStatus out;
  if (ascii_iequals(value, "TN-Validation-Passed"))
    out.kind = VerificationStatus::Kind::Passed;
  else if (ascii_iequals(value, "TN-Validation-Failed"))
    out.kind = VerificationStatus::Kind::Failed;
  else if (ascii_iequals(value, "No-TN-Validation"))
    out.kind = VerificationStatus::Kind::NotValidated;
  else
    out = VerificationStatus{VerificationStatus::Kind::Other, std::string(value)};
  return out;
}

// A mode that is neither Manual nor Auto is kept as Other with its text, so the host can still see
// it. "Auto;require" gives Auto with `required` set.
std::optional<AnswerModeField> read_answer_mode(const core::RawMessage& request, const FieldPresence& present,
                                                std::string_view name) {
  if (!present.has(name)) return std::nullopt;
  auto field = request.header(HeaderName::other(std::string(name)));
  if (!field) return std::nullopt;
  core::ParamsSplit split = core::split_params(*field);
  std::string_view mode = identity_trim(split.main);
  if (mode.empty() || !is_utf8(mode)) return std::nullopt;
  AnswerModeField out;
  if (ascii_iequals(mode, "Manual"))
    out.mode.kind = AnswerMode::Kind::Manual;
  else if (ascii_iequals(mode, "Auto"))
    out.mode.kind = AnswerMode::Kind::Auto;
  else
    out.mode = AnswerMode{AnswerMode::Kind::Other, std::string(mode)};
  out.required = Params::has(split.params, "require");
  return out;
}

// Flags are only ever set here, so repeated fields and tokens add up, and unknown tokens change
// nothing. Both "," and ";" separate tokens.
void read_privacy(const core::RawMessage& request, const FieldPresence& present, Privacy& privacy) {
  if (!present.has("Privacy")) return;
  for (std::string_view value : request.values_of("Privacy")) {
    size_t start = 0;
    // With `<=`, a value ending in a separator gets one more round with an empty token, which
    // matches no name and leaves through the break.
    while (start <= value.size()) {
      size_t end = value.find_first_of(",;", start);
      std::string_view token = identity_trim(value.substr(start, end == std::string_view::npos ? end : end - start));
      if (ascii_iequals(token, "header")) privacy.header = true;
      if (ascii_iequals(token, "session")) privacy.session = true;
      if (ascii_iequals(token, "user")) privacy.user = true;
      if (ascii_iequals(token, "id")) privacy.id = true;
      if (ascii_iequals(token, "critical")) privacy.critical = true;
      if (ascii_iequals(token, "none")) privacy.none = true;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
}

// An entry without an index gives none, and the caller drops it. The index and target come from
// the parameters after the name-addr, while cause and reason come from inside the URI. For
// "<sip:a;cause=302?Reason=SIP%3Bcause%3D302>;index=1" the index is "1", the cause 302, and
// Reason::parse receives "SIP;cause=302".
std::optional<HistoryEntry> history_entry(const NameAddr& address) {
  std::string_view params = address.params_text();
  auto index = Params::find(params, "index");
  if (!index) return std::nullopt;
  HistoryEntry out;
  out.index = std::string(index->view());
  static constexpr std::pair<std::string_view, HistoryTargetKind> kTargets[] = {
      {"rc", HistoryTargetKind::Changed}, {"mp", HistoryTargetKind::Mapped}, {"np", HistoryTargetKind::Unchanged}};
  // The table's order decides: if an entry carries several of these parameters, the first of rc,
  // mp and np is kept.
  for (const auto& [name, kind] : kTargets)
    if (auto value = Params::find(params, name)) {
      out.target = std::pair{kind, std::string(value->view())};
      break;
    }
  out.party = party_of(address);
  std::string_view uri = address.uri().text();
  const size_t question = uri.find('?');
  // The cause is looked for only before the "?", so a "cause=" inside an embedded header isn't
  // taken for the URI's own. Without a "?" the npos length takes the whole URI.
  std::string_view before = uri.substr(0, question);
  const size_t semi = before.find(';');
  if (semi != std::string_view::npos)
    if (auto cause = Params::find(before.substr(semi + 1), "cause"))
      out.cause = identity_decimal<uint16_t>(cause->view(), UINT16_MAX);
  if (question != std::string_view::npos) {
    std::string_view headers = uri.substr(question + 1);
    for (size_t start = 0; start <= headers.size();) {
      size_t amp = headers.find('&', start);
      std::string_view header = headers.substr(start, amp == std::string_view::npos ? amp : amp - start);
      // The size test passes over an empty "Reason=" and lets the search go on. The first one with
      // a value ends it, whatever Reason::parse makes of that value.
      if (header.size() > 7 && ascii_iequals(header.substr(0, 7), "reason=")) {
        // Decoding comes after the split on "&", so an escaped "%26" stays part of the reason
        // instead of ending it.
        core::CowText decoded = core::percent_decode(header.substr(7));
        out.reason = Reason::parse(decoded.view());
        break;
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  return out;
}

// The smallest delay any hint names wins.
void offer_answer_after(Answering& answering, std::optional<Duration> candidate) {
  // An empty candidate changes nothing, so callers can pass an unreadable value straight in. Hints
  // of 5, none and 2 seconds leave 2.
  if (candidate && (!answering.answer_after || *candidate < *answering.answer_after)) answering.answer_after = candidate;
}

// The first source found stays; later hints that disagree are ignored.
void set_source_once(Answering& answering, Scope scope) {
  if (!answering.source) answering.source = scope;
}

// Reads the parameters of one Alert-Info element, with or without a URI before them. The info word
// is kept in `alert_names` even when it is one of the words acted on below.
void read_alert_params(Answering& answering, std::string_view params) {
  if (auto after = Params::find(params, "answer-after")) offer_answer_after(answering, identity_seconds(after->view()));
  auto info = Params::find(params, "info");
  if (!info) return;
  std::string_view word = info->view();
  if (!word.empty() && is_utf8(word)) answering.alert_names.emplace_back(word);
  if (ascii_iequals(word, "internal") || ascii_iequals(word, "alert-internal")) set_source_once(answering, Scope::Internal);
  if (ascii_iequals(word, "external") || ascii_iequals(word, "alert-external")) set_source_once(answering, Scope::External);
  // This word asks for an automatic answer by itself, so a missing or unreadable delay still
  // offers a default Duration. An unreadable answer-after, by contrast, offers nothing.
  if (ascii_iequals(word, "alert-autoanswer")) {
    std::optional<Duration> delay;
    if (auto d = Params::find(params, "delay")) delay = identity_seconds(d->view());
    offer_answer_after(answering, delay.value_or(Duration()));
  }
}

void read_alert_info(const core::RawMessage& request, const FieldPresence& present, Answering& answering) {
  if (!present.has("Alert-Info")) return;
  core::HeaderValues values = request.header_values(HeaderName::other("Alert-Info"));
  while (auto raw = values.next()) {
    std::string_view element = identity_trim(*raw);
    if (element.empty()) continue;
    // An element without angle brackets, such as "info=internal", has no URI to store and is read
    // as parameters throughout.
    if (!element.starts_with('<')) {
      read_alert_params(answering, element);
      continue;
    }
    const size_t semi = core::find_outside_quotes(element, ';');
    std::string_view value = element.substr(0, semi);
    std::string_view params = semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
    value = identity_trim(value);
    if (value.size() >= 2 && value.front() == '<' && value.back() == '>') {
      std::string_view uri = value.substr(1, value.size() - 2);
      // 25 is the length of both URNs compared below. Only that prefix is compared, so a longer
      // URN that begins with one of them counts as well.
      if (uri.size() >= 25) {
        std::string head = ascii_lowercase(uri.substr(0, 25));
        if (head == "urn:alert:source:internal") set_source_once(answering, Scope::Internal);
        if (head == "urn:alert:source:external") set_source_once(answering, Scope::External);
      }
      answering.alert_info.push_back(identity_bytes(uri));
    }
    // Runs after the URN check, so when the two disagree within one element, the source named by
    // the URN is kept. It also runs when the bracketed part didn't read.
    read_alert_params(answering, params);
  }
}

// Only answer-after is used; the element's URI and other parameters are ignored.
void read_call_info(const core::RawMessage& request, const FieldPresence& present, Answering& answering) {
  if (!present.has("Call-Info")) return;
  core::HeaderValues values = request.header_values(HeaderName::other("Call-Info"));
  while (auto element = values.next()) {
    core::ParamsSplit split = core::split_params(*element);
    if (auto after = Params::find(split.params, "answer-after"))
      offer_answer_after(answering, identity_seconds(after->view()));
  }
}

}  // namespace

// Both lists are filled only for a trusted peer, so an identity read from an untrusted one reports
// no party here. An asserted identity goes before any Remote-Party-ID.
std::optional<Party> CallerIdentity::reported_party() const {
  if (!asserted.empty()) return asserted.front();
  for (const RemoteParty& r : remote_party)
    if (r.calling) return r.party;
  return std::nullopt;
}

// For callers that have no FieldPresence of the request yet.
std::optional<CallIdentity> read_caller_identity(const core::RawMessage& request, bool trusted) {
  return read_caller_identity(request, trusted, FieldPresence(request));
}

// `present` must describe this same request, since the readers skip any field it doesn't list.
std::optional<CallIdentity> read_caller_identity(const core::RawMessage& request, bool trusted,
                                                 const FieldPresence& present) {
  auto from = request.from_header();
  if (!from) return std::nullopt;
  auto to = request.to_header();
  if (!to) return std::nullopt;
  auto call_id = request.call_id();
  if (!call_id) return std::nullopt;

  CallIdentity out;
  out.from_uri = identity_bytes(from->uri().text());
  out.from_display = identity_bytes(from->display_name().value_or(std::string()));
  out.to_uri = identity_bytes(to->uri().text());
  out.call_id = identity_bytes(*call_id);

  CallerIdentity& caller = out.caller;
  caller.trusted = trusted;
  // RFC 3325 section 8: asserted identities count only from a trusted peer.
  if (trusted) {
    each_name_addr(request, present, "P-Asserted-Identity", [&](const NameAddr& a) { caller.asserted.push_back(party_of(a)); });
    each_name_addr(request, present, "Remote-Party-ID", [&](const NameAddr& a) {
      RemoteParty r;
      r.party = party_of(a);
      auto role = Params::find(a.params_text(), "party");
      // An entry without a party parameter counts as the calling party.
      r.calling = !role || ascii_iequals(role->view(), "calling");
      auto screen = Params::find(a.params_text(), "screen");
      r.screened = screen && ascii_iequals(screen->view(), "yes");
      r.privacy = utf8_param(a.params_text(), "privacy");
      caller.remote_party.push_back(std::move(r));
    });
    for (const Party& p : caller.asserted) {
      caller.verstat = verstat_param(as_text(ByteSpan(p.uri)));
      if (caller.verstat) break;
    }
    // The From is consulted only when no asserted identity gave a verstat, and only inside the
    // trusted branch, so an untrusted caller can't supply its own verdict.
    if (!caller.verstat) caller.verstat = verstat_param(from->uri().text());
  }
  // From here on fields are read whatever `trusted` says; `caller.trusted` tells a reader how far
  // to rely on them.
  read_privacy(request, present, caller.privacy);
  each_name_addr(request, present, "Diversion", [&](const NameAddr& a) {
    Diversion d;
    d.party = party_of(a);
    std::string_view params = a.params_text();
    d.reason = utf8_param(params, "reason");
    // A counter over 255 is left unset rather than clamped.
    if (auto counter = Params::find(params, "counter")) d.counter = identity_decimal<uint8_t>(counter->view(), 255);
    d.privacy = utf8_param(params, "privacy");
    // A missing or different value leaves `screened` at its default, so it stays distinct from an
    // explicit "yes" or "no". Remote-Party-ID above treats everything but "yes" as unscreened.
    if (auto screen = Params::find(params, "screen")) {
      if (ascii_iequals(screen->view(), "yes")) d.screened = true;
      if (ascii_iequals(screen->view(), "no")) d.screened = false;
    }
    caller.diversions.push_back(std::move(d));
  });
  each_name_addr(request, present, "History-Info", [&](const NameAddr& a) {
    if (std::optional<HistoryEntry> entry = history_entry(a)) caller.history.push_back(std::move(*entry));
  });

  Answering& answering = out.answering;
  answering.answer_mode = read_answer_mode(request, present, "Answer-Mode");
  answering.priv_answer_mode = read_answer_mode(request, present, "Priv-Answer-Mode");
  auto is_auto = [](const std::optional<AnswerModeField>& f) { return f && f->mode.kind == AnswerMode::Kind::Auto; };
  // Assigned before the two readers below, so their hints are compared with it and the smallest
  // wins. Placed after them, this plain assignment would overwrite what they found.
  if (is_auto(answering.answer_mode) || is_auto(answering.priv_answer_mode)) answering.answer_after = Duration();
  read_alert_info(request, present, answering);
  read_call_info(request, present, answering);
  return out;
}

}  // namespace tovrek::ua
