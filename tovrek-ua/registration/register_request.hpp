#pragma once
// The REGISTER an account sends and the Contact and From values its
// requests carry.
#include <string>
#include <string_view>

#include "tovrek-base/time.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-ua/agent/account.hpp"

namespace tovrek::ua {

struct RegistrationRecord;

// One attempt's REGISTER: Call-ID kept, CSeq one above the record's (held
// at its maximum), Contact with instance and push parameters plus the stale
// contacts with expires=0, Expires, the account's fields, and one merged
// Supported carrying gruu when the account has an instance id. `expiry` is
// zero for an unregistration.
core::RequestTemplate build_register(const AccountConfig& account, const core::Uri& registrar,
                                     const RegistrationRecord& record, Duration expiry);

// The account's Contact value with +sip.instance and +sip.pnsreg.
std::string contact_value(const AccountConfig& account, const PushConfig* push, bool removal);

// The contact URI in angle brackets with the RFC 8599 parameters inside,
// before any URI headers; an unregistration leaves pn-prid out.
std::string push_contact_params(const core::Uri& contact, const PushConfig* push, bool removal);

// Appends `text` with every byte outside the RFC 3261 paramchar set
// written as %XX.
void escape_param_value(std::string_view text, std::string& out);

// The From value of the account's out-of-dialog requests (the endpoint
// adds the tag).
std::string from_value(const AccountConfig& account);

// The CSeq after `cseq`, held at 4294967295.
inline uint32_t next_cseq(uint32_t cseq) { return cseq == UINT32_MAX ? cseq : cseq + 1; }

}  // namespace tovrek::ua
