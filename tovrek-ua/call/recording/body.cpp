/*
 * Builds the two-part body of SDP and recording metadata, and takes a received one apart. Reading
 * finds the SDP and metadata parts first and only then parses the metadata, so a missing part is
 * reported ahead of a fault in the document. The SDP in the result is a view, so the request must
 * outlive it.
 */
#include "tovrek-ua/call/recording/body.hpp"

#include "tovrek-base/text.hpp"

namespace tovrek::ua {

Result<core::WrittenMultipart, core::MultipartError> recording_multipart_body(std::string_view sdp,
                                                                              std::string_view metadata) {
  core::MultipartBuilder builder;
  builder.part(core::PartSpec{"application/sdp", Bytes(sdp.begin(), sdp.end()), std::nullopt, std::nullopt});
  builder.part(core::PartSpec{std::string(kRecordingMetadataType), Bytes(metadata.begin(), metadata.end()),
                              "recording-session", std::nullopt});
  return builder.write();
}

Result<RecordingBody, RecordingMetadataError> read_recording_multipart(const core::RawMessage& request) {
  using Kind = RecordingMetadataError::Kind;
  auto type = request.content_type();
  if (!type) return make_unexpected(RecordingMetadataError::of(Kind::MissingPart, "multipart"));
  auto body = core::Multipart::parse(*type, request.body_bytes());
  if (!body) return make_unexpected(RecordingMetadataError::of_multipart(body.error()));
  const core::Part* sdp = body->find("application", "sdp");
  if (!sdp) return make_unexpected(RecordingMetadataError::of(Kind::MissingPart, "application/sdp"));
  const core::Part* metadata = nullptr;
  // The disposition outranks the type: the first part marked recording-session is taken whatever
  // its type, and the types are tried only when none is marked.
  for (const core::Part& part : body->parts) {
    if (part.disposition && ascii_iequals(part.disposition->type, "recording-session")) {
      metadata = &part;
      break;
    }
  }
  if (!metadata) metadata = body->find("application", "rs-metadata+xml");
  if (!metadata) metadata = body->find("application", "rs-metadata");
  if (!metadata) return make_unexpected(RecordingMetadataError::of(Kind::MissingPart, kRecordingMetadataType));
  TOVREK_TRY_ASSIGN(model, RecordingMetadataReader::read(metadata->body));
  return RecordingBody{std::move(model), sdp->body};
}

}  // namespace tovrek::ua
