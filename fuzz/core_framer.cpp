// The stream framer fed arbitrary bytes in chunks whose sizes the input
// chooses; framed messages must re-parse, and the same stream fed whole must
// give the same messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tovrek-core/stream/framer.hpp"

using namespace tovrek;
using namespace tovrek::core;

namespace {

// Framed messages (and rejections, marked) until the framer needs more or fails.
bool drain(StreamFramer& f, bool strict, std::vector<std::string>& out) {
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = RawMessage::frame(f, strict);
    if (!r) return false;
    if (r->need_more()) return true;
    if (auto* m = r->framed()) {
      RawMessage kept = RawMessage::to_shared(m->message);
      std::vector<HeaderSpan> index;
      if (!RawMessage::parse(kept.bytes(), index, strict, f.limits())) abort();
      out.emplace_back(as_text(kept.bytes()));
    } else if (auto* j = r->rejected()) {
      if (j->head.size() > j->total) abort();
      out.push_back("rejected " + to_string(j->error));
    }
  }
  abort();  // the framer must make progress
}

std::vector<std::string> run(ByteSpan stream, const std::vector<size_t>& cuts, bool strict, MessageLimits limits) {
  StreamFramer f(limits);
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t end = i < cuts.size() ? cuts[i] : stream.size();
    if (!f.push(stream.subspan(at, end - at)) || !drain(f, strict, out)) {
      out.push_back("lost");
      return out;
    }
    at = end;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  bool strict = data[0] & 1;
  // Small limits so the fuzzer reaches them.
  MessageLimits limits{static_cast<uint32_t>(64 + data[1] * 4), 64, 8};
  ByteSpan stream(data + 2, size - 2);
  std::vector<size_t> cuts;
  for (size_t i = 0; i < stream.size(); i += 1 + stream[i] % 17) cuts.push_back(i);
  auto whole = run(stream, {}, strict, limits);
  auto pieces = run(stream, cuts, strict, limits);
  // Until framing is lost the messages are the same however the bytes come.
  size_t n = std::min(whole.size(), pieces.size());
  for (size_t i = 0; i < n; ++i) {
    if (whole[i] == "lost" || pieces[i] == "lost") break;
    if (whole[i] != pieces[i]) abort();
  }
  return 0;
}
