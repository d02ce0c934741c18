#include "tovrek-media/g722/band.hpp"

#include "tovrek-media/g722/band_step.hpp"

namespace tovrek::media {

int G722Band::encode(std::int16_t x) { return band == 0 ? g722::band_encode<0>(*this, x) : g722::band_encode<1>(*this, x); }

std::int16_t G722Band::decode(int code, std::uint8_t mode) {
  return band == 0 ? g722::band_decode<0>(*this, code, mode) : g722::band_decode<1>(*this, code, mode);
}

void G722Band::adapt(int code, std::int16_t d) {
  if (band == 0) {
    g722::band_adapt<0>(*this, code, d);
  } else {
    g722::band_adapt<1>(*this, code, d);
  }
}

}  // namespace tovrek::media
