/*
 * Writes requests that belong to a dialog and settles which hop they leave on. write_in_dialog
 * draws a branch, assembles the message for the hop's transport, compacts it and asks stream_hop
 * whether its size calls for another hop; if so, it assembles the message again for that one.
 * hop_for_resend puts the same size question to a message already written.
 */
#include "tovrek-core/endpoint/dialog_request.hpp"

#include <string>
#include <vector>

#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/message/writer.hpp"

namespace tovrek::core {

Result<RawMessage, SendError> assemble_in_dialog(const Endpoint& ep, const DialogRequestParts& parts,
                                                 TransportId transport, Transport kind, const SocketAddress& local,
                                                 std::string_view branch, const DialogRequestTemplate* tmpl,
                                                 const SharedBytes& body) {
  OutgoingRequest r;
  r.method = parts.method;
  r.request_uri = parts.request_uri;
  // The Via text is a temporary and so is owned by its entry; From, To, Call-ID, Route and the
  // extra fields borrow from `parts`, which has to stay alive until write_request has run.
  r.entries.push_back(HeaderEntry::owned(KnownName::Via, ep.via_value(transport, kind, local, branch)));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::From, parts.from));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::To, parts.to));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::CallId, parts.call_id));
  r.entries.push_back({KnownName::CSeq, CSeqValue{parts.cseq, parts.method}});
  for (const std::string& route : parts.routes) r.entries.push_back(HeaderEntry::borrowed(KnownName::Route, route));
  // These names are collected so that apply_header_fields can take the fields already written from
  // `parts.extra` into account when it adds the template's.
  std::vector<HeaderName> extra_names;
  for (const ExtraField& f : parts.extra) {
    r.entries.push_back(HeaderEntry::borrowed(f.name, f.value));
    extra_names.push_back(f.name);
  }
  r.max_forwards(tmpl ? tmpl->max_forwards : 70);
  if (tmpl && tmpl->contact_value) r.entries.push_back(HeaderEntry::borrowed(KnownName::Contact, *tmpl->contact_value));
  if (tmpl) {
    if (auto a = apply_header_fields(tmpl->fields, r.entries, false, extra_names); !a)
      return make_unexpected(SendError::build_failed(a.error()));
  }
  // The caller's body wins over the template's; with neither, `bytes` is null and no body or
  // content type is set.
  const SharedBytes& bytes = body ? body : (tmpl ? tmpl->body_bytes : body);
  if (bytes) {
    // A body goes out only with a content type: SDP is assumed without a template, and a template
    // has to name the type or the body is left out.
    if (!tmpl) {
      r.content_type = "application/sdp";
      r.body = *bytes;
    } else if (tmpl->content_type) {
      r.content_type = *tmpl->content_type;
      r.body = *bytes;
    }
  }
  auto written = write_request(std::move(r));
  if (!written) return make_unexpected(SendError::build_failed(written.error()));
  return std::move(*written);
}

Result<BuiltRequest, SendError> write_in_dialog(Endpoint& ep, const DialogRequestParts& parts, const Hop& hop,
                                                const DialogRequestTemplate* tmpl, SharedBytes body) {
  auto transport = ep.transport(hop.transport);
  if (!transport) return make_unexpected(SendError::unknown_transport());
  // Both assemblies below use this one branch, so moving to another hop does not change the
  // transaction's identifier in the Via.
  std::string branch = ep.new_branch();
  auto message = assemble_in_dialog(ep, parts, hop.transport, transport->kind, transport->local, branch, tmpl, body);
  if (!message) return make_unexpected(message.error());
  auto compacted = compact_request(ep, std::move(*message), hop);
  if (!compacted) return make_unexpected(SendError::build_failed(compacted.error()));
  RawMessage out = std::move(*compacted);
  // The size is that of the compacted message, so a request that shrinks enough can stay on its
  // hop.
  auto moved = stream_hop(ep, hop, out.bytes().size(), parts.call_id);
  if (!moved) return make_unexpected(moved.error());
  // The result has two layers: an outer failure stops the send, while an empty inner value means
  // the given hop stands.
  if (!*moved) return BuiltRequest{std::move(out), hop};
  Hop stream = **moved;
  auto record = ep.transport(stream.transport);
  SocketAddress local = record ? record->local : stream.destination;
  // The first bytes cannot be reused, because their Via names the other transport and its local
  // address.
  auto again = assemble_in_dialog(ep, parts, stream.transport, stream.protocol, local, branch, tmpl, body);
  if (!again) return make_unexpected(again.error());
  return BuiltRequest{std::move(*again), stream};
}

std::optional<Hop> hop_for_resend(Endpoint& ep, const Hop& hop, const Hop& fallback, const RawMessage& message) {
  if (ep.transport(hop.transport)) return hop;
  // A message without a readable Call-ID gives an empty string here instead of failing the resend.
  std::string call_id(decision_call_id(message.view()).value_or(std::string_view{}));
  auto moved = stream_hop(ep, fallback, message.bytes().size(), call_id);
  if (!moved) return std::nullopt;
  return *moved ? **moved : fallback;
}

}  // namespace tovrek::core
