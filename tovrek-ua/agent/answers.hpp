#pragma once
// The fixed texts of the answers the agent gives on its own, and the reads
// of a request they turn on.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::ua {

inline constexpr std::string_view kAllow = "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO";
inline constexpr std::string_view kOptionsAccept = "application/sdp";
inline constexpr std::string_view kOptionsSupported = "100rel, timer, replaces, norefersub, answermode";
inline constexpr std::string_view kInfoAccept = "application/dtmf-relay, application/dtmf";

// The Require option tags this end does not support, in the order given;
// "gruu" counts as supported only inside a matched dialog.
// Tags compare ASCII case-insensitively. For an INVITE outside a dialog
// `in_dialog` says whether its account has an instance id.
std::vector<std::string_view> unsupported_requirements(const core::RawMessage& request, bool in_dialog);
// The tags joined with ", ".
std::string join_option_tags(const std::vector<std::string_view>& tags);
// A Content-Disposition whose handling parameter is "optional".
bool disposition_is_optional(const core::RawMessage& request);
// Whether a request's Request-URI reads with a scheme other than sip, sips
// or tel; one that does not read is not foreign.
bool foreign_scheme(const core::RawMessage& request);

}  // namespace tovrek::ua
