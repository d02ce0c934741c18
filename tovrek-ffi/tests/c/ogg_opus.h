/* A minimal Ogg Opus file writer for tests: mono, 48 kHz, one packet a page,
 * so that a decoder of its own (opusdec) can read what a call sent. */
#ifndef TOVREK_TEST_OGG_OPUS_H
#define TOVREK_TEST_OGG_OPUS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

typedef struct OggOpusWriter {
  FILE* file;
  uint32_t sequence;
  uint64_t granule;
} OggOpusWriter;

/* Opens `path` and writes the identification and comment headers. 0 on success. */
int ogg_opus_open(OggOpusWriter* writer, const char* path);
/* One Opus packet of `samples` at 48 kHz; the last one closes the stream. */
void ogg_opus_packet(OggOpusWriter* writer, const uint8_t* packet, size_t len, uint32_t samples, int last);
/* Closes the file. 0 when everything was written. */
int ogg_opus_close(OggOpusWriter* writer);

/* The payload of an RTP packet (past its CSRCs, extension and padding), or
 * null when the packet is malformed. */
const uint8_t* rtp_payload(const uint8_t* packet, size_t len, size_t* out_len);

#endif
