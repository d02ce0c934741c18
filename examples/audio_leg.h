/* One call's audio as a host runs it in application mode: a UDP socket of
 * its own on 127.0.0.1 (the call's media address; both stacks of the example
 * ask for RTCP on the RTP port, so one socket serves both), the call's media
 * handle, a tone captured every 20 ms and each played frame measured for the
 * far end's tone by a Goertzel filter. */
#ifndef TOVREK_EXAMPLE_AUDIO_LEG_H
#define TOVREK_EXAMPLE_AUDIO_LEG_H

#include <stddef.h>
#include <stdint.h>

#include <tovrek.h>

#define AUDIO_LEG_MAX_FRAME 1920

typedef struct AudioLeg {
  int fd;
  char address[32]; /* 127.0.0.1:port */
  TovrekHandle media; /* none until the call's media started (kind 21) */
  size_t frame_samples;
  uint32_t sample_rate;
  double tone_hz;   /* what this end sends */
  double heard_hz;  /* what it listens for */
  uint64_t phase;   /* samples of the tone sent so far */
  uint64_t next_frame_ms;
  /* What it saw. */
  size_t dropped_early;  /* datagrams that came before the media handle */
  size_t rtp_received;
  size_t rtp_sent;
  uint32_t sent_payload_type; /* of the RTP capture hands out; 128 until one was sent */
  size_t payload_type_changes;
  size_t frames_played;
  size_t tone_frames;    /* decoded frames where heard_hz holds most of the energy */
} AudioLeg;

/* Binds a socket on a free loopback port. 0 on success. */
int audio_leg_open(AudioLeg* leg, double tone_hz, double heard_hz);
/* Releases the handle and closes the socket. */
void audio_leg_close(AudioLeg* leg);

/* Takes the call's media handle and learns its frame length. 0 on success. */
int audio_leg_start(AudioLeg* leg, TovrekHandle media, uint64_t now_ms);

/* Feeds one datagram waiting at the socket to the call. */
void audio_leg_read(AudioLeg* leg, uint64_t now_ms);
/* Sends a packet the library handed out from this leg's socket. */
void audio_leg_send(AudioLeg* leg, const uint8_t* data, const TovrekMediaPacket* packet);
/* When a frame is due: captures and sends one, sends what poll_transmit and
 * poll_rtcp hand out, plays one and measures it. */
void audio_leg_tick(AudioLeg* leg, uint64_t now_ms);

/* The share of a frame's energy at `hz` (Goertzel): about 1 for a pure tone. */
double audio_tone_share(const int16_t* samples, size_t n, double hz, double rate);

/* A media packet whose buffers are `data` and `destination`. */
TovrekMediaPacket audio_packet(uint8_t* data, size_t capacity, char* destination);

#endif
