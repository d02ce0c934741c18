/*
 * Keeps a constant table of what each codec fixes, and answers the other questions about codecs by
 * indexing it or by switching on the codec. An rtpmap entry comes in through codec_from_rtpmap,
 * and the value it yields then selects the table row, the frame sizes and the audio engine's
 * number. There is no mutable state, so the functions can be called in any order.
 */
#include "tovrek/session/codec.hpp"

#include <array>

#include "tovrek-base/text.hpp"

namespace tovrek::session {
namespace {

// Rows follow the order of the Codec enumerators, because codec_info uses the enumerator's value
// as the index.
constexpr std::array<CodecInfo, 7> kCodecs{{
    {"PCMU", "PCMU", 8000, 8000, 1},
    {"PCMA", "PCMA", 8000, 8000, 2},
    // RFC 3551 keeps G.722's RTP clock at 8000 although it samples at 16000.
    {"G722", "G722", 8000, 16000, 3},
    {"G729", "G729", 8000, 8000, 5},
    {"opus", "opus", 48000, 48000, 4},
    {"L16", "L16/8000", 8000, 8000, 6},
    {"L16", "L16/16000", 16000, 16000, 7},
}};

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

const CodecInfo& codec_info(Codec codec) { return kCodecs.at(static_cast<size_t>(codec)); }

std::string to_string(Codec codec) {
  constexpr std::array<std::string_view, 7> kNames{"Pcmu", "Pcma",          "G722",       "G729",
                                                   "Opus", "L16Narrowband", "L16Wideband"};
  return std::string(kNames.at(static_cast<size_t>(codec)));
}

// Dividing first loses nothing, as the clocks in the table are multiples of 1000. G722 at 20 ms
// gives 8000 / 1000 * 20 = 160 ticks, although the frame holds 320 samples.
uint32_t frame_ticks(Codec codec, uint32_t frame_ms) { return codec_info(codec).rtp_clock / 1000 * frame_ms; }

uint64_t frame_bytes(Codec codec, uint32_t frame_ms) {
  const uint64_t m = frame_ms;
  switch (codec) {
    case Codec::Pcmu:
    case Codec::Pcma:
    case Codec::G722:
      return 8 * m;
    case Codec::G729:
      // Integer division drops a partial frame: 25 ms is 200 samples, 200 / 80 is 2, so the size
      // is 20 bytes.
      return 10 * (8 * m / 80);  // whole 10 ms frames only
    case Codec::Opus:
      return 1275;  // the largest Opus frame
    case Codec::L16Narrowband:
      return 16 * m;
    case Codec::L16Wideband:
      return 32 * m;
  }
  return 0;
}

std::optional<Codec> codec_from_rtpmap(std::string_view encoding, const std::optional<std::string>& parameters,
                                       uint32_t clock_rate) {
  constexpr std::array<std::pair<std::string_view, Codec>, 5> kByName{{
      {"opus", Codec::Opus},
      {"G722", Codec::G722},
      {"PCMU", Codec::Pcmu},
      {"PCMA", Codec::Pcma},
      {"G729", Codec::G729},
  }};
  for (const auto& [name, codec] : kByName)
    if (ascii_iequals(encoding, name)) return codec;
  if (!ascii_iequals(encoding, "L16")) return std::nullopt;
  // Missing parameters count as one channel; " 1 " passes after trimming and "2" is refused.
  if (parameters && trim_blanks(*parameters) != "1") return std::nullopt;
  if (clock_rate == 16000) return Codec::L16Wideband;
  if (clock_rate == 8000) return Codec::L16Narrowband;
  return std::nullopt;
}

std::optional<uint8_t> dtmf_event_code(char32_t key) {
  if (key >= U'0' && key <= U'9') return static_cast<uint8_t>(key - U'0');
  if (key == U'*') return 10;
  if (key == U'#') return 11;
  if (key >= U'A' && key <= U'D') return static_cast<uint8_t>(12 + (key - U'A'));
  if (key >= U'a' && key <= U'd') return static_cast<uint8_t>(12 + (key - U'a'));
  return std::nullopt;
}

// to_media_codec carries the number over unchanged, so both enums must list the codecs in the same
// order.
static_assert(static_cast<uint8_t>(audio::MediaCodec::L16Mono16000) == static_cast<uint8_t>(Codec::L16Wideband));

audio::MediaCodec to_media_codec(Codec codec) { return static_cast<audio::MediaCodec>(static_cast<uint8_t>(codec)); }

}  // namespace tovrek::session
