// What a registrar's 2xx carries, over arbitrary bytes: the message's
// Service-Route, P-Associated-URI and Feature-Caps readers, and the GRUU
// parameter reader over the bytes taken as one Contact's parameters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tovrek-ua/registration/response_fields.hpp"

using namespace tovrek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ua::read_gruu_param(text, "pub-gruu");
  (void)ua::same_instance(text, "urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6");
  auto message = core::RawMessage::from_bytes(Bytes(data, data + size));
  if (!message) return 0;
  (void)ua::read_service_route(*message);
  (void)ua::read_associated_uris(*message);
  (void)ua::read_push_echo(*message, "apns");
  (void)ua::header_delta_seconds(*message, core::KnownName::RetryAfter);
  return 0;
}
