#pragma once
// What the usages hand the endpoint: a request outside a dialog, a request
// inside one, or a response. The endpoint adds the fields it owns; a template
// cannot carry them (they are refused by name when the message is built).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/message/build_error.hpp"
#include "tovrek-core/message/header_name.hpp"
#include "tovrek-core/message/method.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/uri.hpp"

namespace tovrek::core {

struct HeaderEntry;

using TransportId = uint32_t;
using SharedText = std::shared_ptr<const std::string>;
using SharedBytes = std::shared_ptr<const Bytes>;

// One extra field: the name as the canonical text of the HeaderName given.
struct TemplateField {
  std::string name;
  std::string value;
  bool operator==(const TemplateField&) const = default;
};

struct RequestTemplate {
  std::vector<TemplateField> fields;
  std::vector<std::string> route_values;  // Route values (name-addrs), in order
  Uri target;
  SocketAddress next_hop;
  Method method;
  std::optional<std::string> to_value;
  std::optional<std::string> from_value;
  SharedText call_id_value;  // none: the endpoint draws one
  std::optional<uint32_t> cseq_value;  // none: 1
  std::optional<std::string> contact_value;
  std::optional<std::string> content_type;
  SharedBytes body_bytes;
  TransportId transport = 0;
  uint32_t max_forwards = 70;

  RequestTemplate(Method method, Uri target, TransportId transport, SocketAddress next_hop)
      : target(std::move(target)), next_hop(next_hop), method(std::move(method)), transport(transport) {}

  RequestTemplate& to(std::string_view value) { return to_value = std::string(value), *this; }
  RequestTemplate& from(std::string_view value) { return from_value = std::string(value), *this; }
  RequestTemplate& contact(std::string_view value) { return contact_value = std::string(value), *this; }
  RequestTemplate& call_id(SharedText value) { return call_id_value = std::move(value), *this; }
  RequestTemplate& cseq(uint32_t number) { return cseq_value = number, *this; }
  RequestTemplate& route(std::string_view value) { return route_values.emplace_back(value), *this; }
  RequestTemplate& body(std::string_view type, SharedBytes bytes) {
    content_type = std::string(type);
    body_bytes = std::move(bytes);
    return *this;
  }
  RequestTemplate& header(const HeaderName& name, std::string_view value) {
    fields.push_back({std::string(name.text()), std::string(value)});
    return *this;
  }
};

struct DialogRequestTemplate {
  std::vector<TemplateField> fields;
  Method method;
  std::optional<std::string> contact_value;
  std::optional<std::string> content_type;
  SharedBytes body_bytes;
  uint32_t max_forwards = 70;

  explicit DialogRequestTemplate(Method method) : method(std::move(method)) {}

  DialogRequestTemplate& contact(std::string_view value) { return contact_value = std::string(value), *this; }
  DialogRequestTemplate& body(std::string_view type, SharedBytes bytes) {
    content_type = std::string(type);
    body_bytes = std::move(bytes);
    return *this;
  }
  DialogRequestTemplate& header(const HeaderName& name, std::string_view value) {
    fields.push_back({std::string(name.text()), std::string(value)});
    return *this;
  }
};

struct ResponseTemplate {
  StatusCode status;
  std::vector<TemplateField> fields;
  std::optional<std::string> reason_text;
  std::optional<std::string> contact_value;
  std::optional<std::string> content_type;
  SharedBytes body_bytes;
  // This end's To tag for an INVITE's responses (read only when answering
  // an INVITE): replaces the stored one, so that different provisional
  // responses can make different early dialogs.
  std::optional<std::string> local_tag_value;

  explicit ResponseTemplate(StatusCode status) : status(status) {}

  ResponseTemplate& local_tag(std::string_view tag) { return local_tag_value = std::string(tag), *this; }

  ResponseTemplate& reason(std::string_view text) { return reason_text = std::string(text), *this; }
  ResponseTemplate& contact(std::string_view value) { return contact_value = std::string(value), *this; }
  ResponseTemplate& body(std::string_view type, SharedBytes bytes) {
    content_type = std::string(type);
    body_bytes = std::move(bytes);
    return *this;
  }
  ResponseTemplate& header(const HeaderName& name, std::string_view value) {
    fields.push_back({std::string(name.text()), std::string(value)});
    return *this;
  }
};

// Turns a template's fields into entries after `entries`, in order, stopping
// at the first refusal (the entries are then left as they were). Fields named
// Supported are dropped when `own_supported`; fields named in `leave_out` are
// dropped. The entries borrow the fields' texts.
Result<void, BuildError> apply_header_fields(std::span<const TemplateField> fields, std::vector<HeaderEntry>& entries,
                                             bool own_supported, std::span<const HeaderName> leave_out);

// The eleven names the endpoint and the writer own.
bool is_owned_name(const HeaderName& name);

}  // namespace tovrek::core
