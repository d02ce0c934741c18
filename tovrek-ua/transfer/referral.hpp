#pragma once
// What a received REFER asks, and the state of one referral with its
// implicit subscription: held by a call for a REFER in its dialog, or by a
// TransferRecord for one outside any dialog.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

struct ReferRequest {
  core::Uri target;                    // the Refer-To URI without its headers part
  std::optional<Bytes> replaces;       // percent-decoded; present: an attended transfer
  std::optional<std::string> referred_by;  // unfolded, never verified; absent when repeated
  bool refer_sub_false = false;

  // None when the REFER cannot be read: no single Refer-To URI, or a
  // Replaces that decodes to a control byte.
  static std::optional<ReferRequest> read(const core::RawMessage& refer);
};

struct Referral {
  std::optional<CallHandle> placed_call;
  std::optional<uint32_t> refer_id;  // the REFER's CSeq number: the NOTIFYs' Event id
  std::optional<Instant> expires;    // while subscribed
  // The REFER's transaction while the application has not answered it; a
  // new referral waits.
  std::optional<core::NonInviteServerHandle> pending = core::NonInviteServerHandle{};
  core::StatusCode last_status{100};
  bool finished = false;  // no NOTIFY goes out any more
};

// How the application places the referred call: its own header fields
// (never Replaces or Referred-By, which the referral supplies) and route.
struct ReferralCallOptions {
  HeaderList headers;
  core::TransportId transport = 0;
  std::optional<SocketAddress> destination;
  bool keep_all_forks = false;
};

// Event names the refer package (its type before any parameter, ASCII
// case-insensitive).
bool is_refer_event(const core::RawMessage& message);
// The Event's id parameter as a 32-bit decimal, an optional "+" first.
std::optional<uint32_t> event_id(const core::RawMessage& message);
// Letters, digits and "-._~" kept; every other byte as %XX.
std::string percent_encode(std::string_view text);
// "SIP/2.0 <code> <phrase>\r\n", "Unknown" for a code without a phrase.
std::string sipfrag_line(core::StatusCode status);
// A decimal status with an optional "+" that fits 16 bits, 100 to 699.
std::optional<core::StatusCode> read_sipfrag_status(std::string_view body);

}  // namespace tovrek::ua
