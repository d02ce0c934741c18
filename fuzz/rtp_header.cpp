// RTP packets from the network: parsing never reads past the input, what
// parses writes back to the same header, and telephone events read from any
// payload never fail but for a short one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tovrek-rtp/telephone_events.hpp"
#include "tovrek-rtp/wire.hpp"

using namespace tovrek;
using namespace tovrek::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan input(data, size);
  (void)is_rtcp_packet(input);
  auto header = parse_rtp_header(input);
  if (!header) {
    (void)to_string(header.error());
    return 0;
  }
  const uint8_t* end = data + size;
  if (header->payload.data() + header->payload.size() > end || header->csrcs.size() > 60) std::abort();

  std::vector<uint32_t> csrcs;
  for (size_t i = 0; i < header->csrc_count(); ++i) csrcs.push_back(header->csrc(i));
  RtpPacket packet{csrcs, header->payload, std::nullopt, header->timestamp, header->ssrc, header->sequence,
                   header->payload_type, header->marker};
  if (header->extension) packet.extension = RtpExtension{header->extension->profile, header->extension->data};
  std::vector<uint8_t> out(rtp_packet_length(packet));
  auto written = write_rtp_packet(packet, out);
  if (!written || *written != out.size()) std::abort();
  auto again = parse_rtp_header(out);
  if (!again || again->sequence != header->sequence || again->ssrc != header->ssrc ||
      again->timestamp != header->timestamp || again->payload.size() != header->payload.size() ||
      again->csrcs.size() != header->csrcs.size() || again->marker != header->marker)
    std::abort();

  DtmfReceiver events(header->payload_type);
  auto outcome = events.on_packet(header->payload, header->timestamp, header->payload_type);
  if (!outcome && header->payload.size() >= 4) std::abort();
  (void)events.finish();
  return 0;
}
