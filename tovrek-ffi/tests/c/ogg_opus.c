/*
 * Builds an Ogg Opus file page by page and, separately, finds the payload inside an RTP packet.
 * Opening writes two header packets through the same page routine that later carries the audio,
 * and the writer's sequence number and granule position run on from page to page. So the order is
 * open, then packets in stream order, then close, which is where a failed write is reported.
 */
#include "ogg_opus.h"

#include <string.h>

/* The Ogg page checksum: polynomial 0x04c11db7, not reflected, initial 0. */
static uint32_t ogg_crc(const uint8_t* data, size_t len) {
  uint32_t crc = 0;
  for (size_t i = 0; i < len; ++i) {
    crc ^= (uint32_t)data[i] << 24;
    for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

static void ogg_le(uint8_t* at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = (uint8_t)(v >> (8 * i));
}

static void ogg_page(OggOpusWriter* writer, const uint8_t* packet, size_t len, uint8_t flags) {
  uint8_t page[27 + 255 + 255 * 255];
  /* The + 1 leaves room for a closing value under 255, which ends the packet: 510 bytes give 255,
     255, 0. */
  const size_t segments = len / 255 + 1;
  if (segments > 255) return;
  memcpy(page, "OggS", 4);
  page[4] = 0;
  page[5] = flags;
  ogg_le(page + 6, writer->granule, 8);
  ogg_le(page + 14, 0x746f7672u, 4);
  ogg_le(page + 18, writer->sequence++, 4);
  /* The checksum is taken with its own field zero, so the field is filled in only once the page is
     complete. */
  ogg_le(page + 22, 0, 4);
  page[26] = (uint8_t)segments;
  for (size_t i = 0; i + 1 < segments; ++i) page[27 + i] = 255;
  page[27 + segments - 1] = (uint8_t)(len % 255);
  memcpy(page + 27 + segments, packet, len);
  const size_t total = 27 + segments + len;
  ogg_le(page + 22, ogg_crc(page, total), 4);
  fwrite(page, 1, total, writer->file);
}

int ogg_opus_open(OggOpusWriter* writer, const char* path) {
  memset(writer, 0, sizeof *writer);
  writer->file = fopen(path, "wb");
  if (writer->file == NULL) return -1;
  /* Version 1, mono, a pre-skip of 312, 48 kHz input, no gain, mapping 0. */
  uint8_t head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
  ogg_le(head + 10, 312, 2);
  ogg_le(head + 12, 48000, 4);
  ogg_page(writer, head, sizeof head, 0x02);
  static const char vendor[] = "tovrek-test";
  uint8_t tags[8 + 4 + sizeof vendor - 1 + 4];
  memcpy(tags, "OpusTags", 8);
  ogg_le(tags + 8, sizeof vendor - 1, 4);
  memcpy(tags + 12, vendor, sizeof vendor - 1);
  ogg_le(tags + 12 + sizeof vendor - 1, 0, 4);
  ogg_page(writer, tags, sizeof tags, 0);
  return 0;
}

void ogg_opus_packet(OggOpusWriter* writer, const uint8_t* packet, size_t len, uint32_t samples, int last) {
  writer->granule += samples;
  ogg_page(writer, packet, len, last ? 0x04 : 0);
}

int ogg_opus_close(OggOpusWriter* writer) {
  if (writer->file == NULL) return -1;
  /* The error flag has to be read before fclose, which ends the stream's life. */
  int bad = ferror(writer->file);
  bad |= fclose(writer->file);
  writer->file = NULL;
  return bad == 0 ? 0 : -1;
}

const uint8_t* rtp_payload(const uint8_t* packet, size_t len, size_t* out_len) {
  if (len < 12 || (packet[0] >> 6) != 2) return NULL;
  size_t at = 12 + 4u * (packet[0] & 0x0f);
  if (packet[0] & 0x10) {
    if (len < at + 4) return NULL;
    /* The extension's length field counts 32-bit words after its own four bytes. */
    at += 4 + 4u * ((size_t)packet[at + 2] << 8 | packet[at + 3]);
  }
  size_t end = len;
  if (packet[0] & 0x20) {
    if (packet[len - 1] > len) return NULL;
    end -= packet[len - 1];
  }
  /* This also catches a CSRC count that runs past the packet. Equality passes and gives an empty
     payload. */
  if (at > end) return NULL;
  *out_len = end - at;
  return packet + at;
}
