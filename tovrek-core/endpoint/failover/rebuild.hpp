#pragma once
// Writing a request this end already sent again for another try: a new Via
// (new branch, the transport now used), the CSeq number asked for, and every
// other field kept in order, except the credentials (the next server or the
// new answer brings its own) and the body fields (written afresh). Failover
// and the answer to a challenge both send through it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/message/assemble.hpp"
#include "tovrek-core/message/build_error.hpp"
#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::core {

// Start line unchanged; `via` as the only Via; From, To and Call-ID copied;
// CSeq with `cseq` and the request's method; Max-Forwards copied (70 when
// absent); every Route element as its own field, in order; every other
// field in order but Authorization, Proxy-Authorization, Content-Type and
// Content-Length; then `extra`; then `body` with the request's Content-Type
// (no body when it is empty or the request has no Content-Type).
Result<RawMessage, BuildError> rebuild_request(const RawMessageView& request, std::string_view via, uint32_t cseq,
                                               std::span<const ExtraField> extra, ByteSpan body);

// The same with the request's own body.
Result<RawMessage, BuildError> rebuild_request_with_body(const RawMessageView& request, std::string_view via,
                                                         uint32_t cseq, std::span<const ExtraField> extra);

// The URI text of a name-addr or addr-spec; none when it does not parse.
std::optional<std::string> uri_text_of(std::string_view name_addr);

}  // namespace tovrek::core
