/* The media side of a loopback host: one UDP socket per call's media address,
 * what arrives there fed to tovrek_media_receive, what the call hands out
 * (capture, poll_transmit, poll_rtcp) sent from that socket, and an audio
 * pump that captures a tone every 20 ms on a virtual clock and plays what
 * came, measuring the tone in each played frame. */
#ifndef TOVREK_TEST_MEDIA_LEGS_H
#define TOVREK_TEST_MEDIA_LEGS_H

#include <stddef.h>
#include <stdint.h>

#include "tovrek.h"

#define MEDIA_LEG_MAX_FRAME 1920

typedef struct MediaLeg {
  int fd;
  uint16_t port;
  char address[32]; /* 127.0.0.1:port, what the call is placed or answered with */
  TovrekHandle media;
  uint64_t now_ms;   /* the leg's virtual clock */
  uint32_t sample_rate; /* of the frames crossing the ABI: 20 ms of them are a frame */
  double tone_hz;    /* what it captures */
  double heard_hz;   /* what media_leg_frame listens for in played frames; 0: tone_hz */
  uint64_t phase;    /* samples of the tone captured so far */
  /* What the leg saw. */
  size_t datagrams_sent;
  size_t outcomes[8]; /* tovrek_media_receive outcomes, by number */
  uint32_t last_kind;
  double last_share;  /* the tone's share of the last played frame */
  size_t decoded_tone_frames; /* frames of kind 1 whose tone share passed */
  /* Optional: each RTP datagram the leg sent, as it left. */
  void (*on_sent)(const uint8_t* data, size_t len, void* arg);
  void* sent_arg;
} MediaLeg;

/* A call to `target` by way of `destination` whose audio this stack runs at
 * the leg's address, offering `codecs`; the texts stay the caller's. */
TovrekCallConfig media_leg_call_config(const MediaLeg* leg, const char* target, const char* destination,
                                       const char* codecs);

/* Binds a UDP socket on a free loopback port. 0 on success. */
int media_leg_open(MediaLeg* leg, double tone_hz);
/* The same on a free port of the local IPv4 address `ip`. */
int media_leg_open_at(MediaLeg* leg, double tone_hz, const char* ip);
void media_leg_close(MediaLeg* leg);

/* The share of a frame's energy in the bin at `hz` (Goertzel). */
double media_tone_share(const int16_t* samples, size_t n, double hz, double rate);

/* Takes every datagram waiting at the leg's socket, waiting at most
 * `wait_ms` for the first one, and feeds each to the call. */
void media_leg_feed(MediaLeg* leg, int wait_ms);
/* Sends what poll_transmit and poll_rtcp hand out until both are empty. */
void media_leg_drain(MediaLeg* leg);

/* One 20 ms period of a leg facing a peer that is not a leg: it captures and
 * sends, takes what came, drains and plays one frame. */
void media_leg_frame(MediaLeg* leg);

/* One 20 ms period of two legs facing each other: each captures and sends,
 * each takes what came, drains, and plays one frame; then both clocks move
 * on. A frame counts as carrying the tone when it is of kind 1 and its
 * share at the tone passes `min_share`. */
void media_legs_period(MediaLeg* a, MediaLeg* b, double min_share);

#endif
