/*
 * Builds the two-part body from copies of both texts, the SDP first and then the metadata marked
 * "recording-session", and hands any failure of the builder's write back to the caller.
 */
#include "tovrek-ua/call/recording_body.hpp"

namespace tovrek::ua {

Result<core::WrittenMultipart, core::MultipartError> recording_multipart_body(std::string_view sdp,
                                                                              std::string_view metadata) {
  core::MultipartBuilder builder;
  builder.part(core::PartSpec{"application/sdp", Bytes(sdp.begin(), sdp.end()), std::nullopt, std::nullopt});
  builder.part(core::PartSpec{"application/rs-metadata+xml", Bytes(metadata.begin(), metadata.end()),
                              "recording-session", std::nullopt});
  return builder.write();
}

}  // namespace tovrek::ua
