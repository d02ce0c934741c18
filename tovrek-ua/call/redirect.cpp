// Turning a received call away with a 3xx that points the caller elsewhere
// (RFC 3261 section 21.3), with the diversion it makes (RFC 5806), and
// following the 3xx a placed call gets.
#include "tovrek-ua/call/redirect.hpp"

#include <string_view>

#include "tovrek-base/text.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_redirects.hpp"
#include "tovrek-ua/call/redirect_targets.hpp"
#include "tovrek-ua/call/request.hpp"

namespace tovrek::ua {
namespace {

// RFC 3261 token characters besides letters and digits.
bool is_token_byte(uint8_t b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  return std::string_view("!%'*+-._`~").find(static_cast<char>(b)) != std::string_view::npos;
}

}  // namespace

Result<RedirectTargets, Error> redirect_status(uint16_t status) {
  if (status < 300 || status > 399) return make_unexpected(Error(error::NotARedirection{status}));
  RedirectTargets out;
  out.status = status;
  return out;
}

// An empty reason is not a token, so it comes out as a bare pair of quotes. For example, no-answer
// stays as it is, while a"b becomes "a\"b".
std::string diversion_reason_value(ByteSpan reason) {
  bool bare = !reason.empty();
  for (uint8_t b : reason) bare = bare && is_token_byte(b);
  if (bare) return std::string(reason.begin(), reason.end());
  std::string out = "\"";
  for (uint8_t b : reason) {
    if (b < 0x20 || b == 0x7F) continue;
    if (b == '"' || b == '\\') out += '\\';
    out += static_cast<char>(b);
  }
  out += '"';
  return out;
}

// Returns true once an INVITE to the next target is built; false covers a call that cannot be
// redirected, one with no target left and an INVITE that could not be built. A missing or non-3xx
// response adds no targets, but the call still moves on to one an earlier 3xx left pending.
bool CallRedirects::follow_redirect(UsageContext& ctx, CallHandle call,
                                    const std::optional<core::RawMessage>& response, Instant now) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return false;
  CallRecord& record = found->second;
  if (!record.addressing.request || !record.addressing.request->follow_redirects ||
      !record.signalling.invite_client_transaction)
    return false;
  const core::InviteClientHandle invite = *record.signalling.invite_client_transaction;
  if (calls_.invite_calls_of(invite).size() > 1) return false;  // forked: no redirect

  if (response && response->status() && response->status()->code() >= 300 && response->status()->code() < 400) {
    // The first target joins the tried list before the Contacts are read, so a 3xx naming the same
    // URI again is skipped, and the first target counts towards the limit below.
    if (record.addressing.redirect_tried.empty())
      record.addressing.redirect_tried.push_back(record.addressing.request->target);
    std::vector<core::Uri> found_targets =
        redirect_targets(*response, record.addressing.redirect_tried, record.addressing.redirect_pending);
    // New targets queue behind those still pending, so an earlier 3xx is used up before a later
    // one.
    record.addressing.redirect_pending.insert(record.addressing.redirect_pending.end(), found_targets.begin(),
                                              found_targets.end());
  }
  // With 8 entries in the tried list one more redirection goes out and makes 9; the next call
  // stops here.
  if (record.addressing.redirect_pending.empty() || record.addressing.redirect_tried.size() >= kMaxRedirectTargets)
    return false;
  core::Uri next = record.addressing.redirect_pending.front();
  record.addressing.redirect_pending.erase(record.addressing.redirect_pending.begin());
  record.addressing.redirect_tried.push_back(next);
  record.addressing.target = std::move(next);
  // The new INVITE takes the next CSeq, and at the top of the range the number stays put instead
  // of wrapping to 0.
  if (record.signalling.cseq != UINT32_MAX) ++record.signalling.cseq;
  record.state = CallState::Calling;
  if (!ctx.account(record.account)) return false;
  // The refused INVITE's transaction and dialog leave the indexes before the new one is built, so
  // nothing arriving late for them is matched to this call.
  state_.invite_transactions.erase(core::TransactionId(invite));
  if (record.signalling.dialog) state_.dialogs.erase(record.signalling.dialog->slot());
  calls_.set_call_dialog(ctx, call, std::nullopt);
  const CallRequest request = *record.addressing.request;
  return calls_.build_invite(ctx, record.account, request, call, now).has_value();
}

}  // namespace tovrek::ua
