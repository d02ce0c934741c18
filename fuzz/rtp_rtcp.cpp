// RTCP datagrams from the network: the validators and the packet reader never
// read past the input, a datagram accepted as a compound is made of packets
// the reader accepts, and what a view names lies inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tovrek-rtp/rtcp/parse.hpp"
#include "tovrek-rtp/rtcp/voip_metrics.hpp"

using namespace tovrek;
using namespace tovrek::rtp;

namespace {

void inside(ByteSpan part, ByteSpan whole) {
  if (part.empty()) return;
  if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan input(data, size);
  const auto compound = validate_rtcp_compound(input);
  const auto strict = validate_rtcp(input, false);
  const auto reduced = validate_rtcp(input, true);
  if (compound.has_value() != strict.has_value()) std::abort();
  if (compound && (!reduced || *reduced != RtcpAcceptance::Compound)) std::abort();
  if (!compound) (void)to_string(compound.error());

  RtcpPacketWalk walk(input);
  while (auto item = walk.next()) {
    if (!*item) break;
    const ByteSpan packet = **item;
    auto view = parse_rtcp_packet(packet);
    if (!view) {
      if (compound) std::abort();
      continue;
    }
    if (const auto* sr = std::get_if<SrView>(&*view)) {
      inside(sr->blocks, packet);
      for (size_t i = 0; i < report_block_count(sr->blocks); ++i) (void)report_block_at(sr->blocks, i);
    } else if (const auto* rr = std::get_if<RrView>(&*view)) {
      inside(rr->blocks, packet);
      for (size_t i = 0; i < report_block_count(rr->blocks); ++i) (void)report_block_at(rr->blocks, i);
    } else if (const auto* sdes = std::get_if<SdesView>(&*view)) {
      inside(sdes->chunks, packet);
    } else if (const auto* bye = std::get_if<ByeView>(&*view)) {
      inside(bye->ssrcs, packet);
      inside(bye->reason, packet);
    } else if (const auto* xr = std::get_if<XrView>(&*view)) {
      inside(xr->blocks, packet);
      (void)first_voip_metrics(xr->blocks);
    }
  }
  uint64_t nacks = 0, asked = 0;
  count_generic_nacks(size >= 12 ? load_be32(data + 8) : 0, input, nacks, asked);
  if (asked < nacks || asked > 17 * nacks * (size / 4 + 1)) std::abort();
  return 0;
}
