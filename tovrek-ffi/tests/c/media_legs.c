/*
 * Runs a call's audio over a real UDP socket and measures how much of a tone survives the trip.
 * Each period, a synthesised sine goes into the call and the resulting packet out of the leg's
 * socket. What arrives there is fed back to the call, its pending packets are drained, and one
 * frame is played and scored with a Goertzel filter. The leg carries all state between steps:
 * clock, tone phase, counters and last result. Opening zeroes it, so the media handle, sample
 * rate, clock and hook must be set after opening and before the first period.
 */
#define _GNU_SOURCE
#include "media_legs.h"

#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"

int media_leg_open(MediaLeg* leg, double tone_hz) { return media_leg_open_at(leg, tone_hz, "127.0.0.1"); }

int media_leg_open_at(MediaLeg* leg, double tone_hz, const char* ip) {
  memset(leg, 0, sizeof *leg);
  leg->tone_hz = tone_hz;
  leg->fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (leg->fd < 0) return -1;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  /* The port left at 0 makes bind choose a free one, and getsockname then writes the real port
     back into addr. The order matters, since before bind there is no port to read. */
  if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1 || bind(leg->fd, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      getsockname(leg->fd, (struct sockaddr*)&addr, &len) != 0) {
    close(leg->fd);
    leg->fd = -1;
    return -1;
  }
  leg->port = ntohs(addr.sin_port);
  snprintf(leg->address, sizeof leg->address, "%s:%u", ip, (unsigned)leg->port);
  return 0;
}

/* The config borrows every text, and the media address points into the leg itself, so the leg must
   stay where it is while the config is in use. Fields not set here stay zero, and callers may fill
   them in afterwards. */
TovrekCallConfig media_leg_call_config(const MediaLeg* leg, const char* target, const char* destination,
                                       const char* codecs) {
  TovrekCallConfig config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.target = target;
  config.target_len = strlen(target);
  config.destination = destination;
  config.destination_len = strlen(destination);
  config.media_address = leg->address;
  config.media_address_len = strlen(leg->address);
  config.codecs = codecs;
  config.codecs_len = strlen(codecs);
  return config;
}

void media_leg_close(MediaLeg* leg) {
  if (leg->fd >= 0) close(leg->fd);
  /* The -1 makes a second close, or a close after a failed open, do nothing. */
  leg->fd = -1;
}

double media_tone_share(const int16_t* samples, size_t n, double hz, double rate) {
  /* Phase advance per sample in radians. At 8000 Hz a 1004 Hz tone turns about 0.79 each sample,
     so a frame of 160 holds roughly 20 cycles. */
  const double w = 2.0 * M_PI * hz / rate;
  const double coefficient = 2.0 * cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (size_t i = 0; i < n; ++i) {
    double s0 = (double)samples[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += (double)samples[i] * samples[i];
  }
  /* Silence, or n of 0, would otherwise end in 0 divided by 0. */
  if (energy == 0) return 0;
  /* Squared magnitude of the bin from the last two filter states alone. With n 160 and amplitude
     8000, power is about 4.1e11 and energy 5.12e9, so the returned share comes out near 1. */
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  /* A pure sine of n samples gives power n^2 A^2 / 4 and energy n A^2 / 2. */
  return 2.0 * power / ((double)n * energy);
}

/* Splits "ip:port" at the last colon. The text comes with a length, so it is copied to gain a
   terminator; 64 bytes or more are refused, as are host names, which inet_pton does not resolve. */
static int media_leg_parse(const char* text, size_t len, struct sockaddr_in* addr) {
  char copy[64];
  if (len >= sizeof copy) return -1;
  memcpy(copy, text, len);
  copy[len] = '\0';
  char* colon = strrchr(copy, ':');
  if (colon == NULL) return -1;
  *colon = '\0';
  memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_port = htons((uint16_t)atoi(colon + 1));
  return inet_pton(AF_INET, copy, &addr->sin_addr) == 1 ? 0 : -1;
}

static void media_leg_send(MediaLeg* leg, const uint8_t* data, const TovrekMediaPacket* packet) {
  struct sockaddr_in to;
  CHECK(packet->protocol == TOVREK_TRANSPORT_UDP);
  CHECK(media_leg_parse(packet->destination, packet->destination_len, &to) == 0);
  /* Only a datagram accepted whole is counted, because media_legs_period reads this count to
     decide whether the far leg has something to wait for. */
  if (sendto(leg->fd, data, packet->len, 0, (struct sockaddr*)&to, sizeof to) == (ssize_t)packet->len) {
    ++leg->datagrams_sent;
  }
}

static void media_leg_packet(TovrekMediaPacket* packet, uint8_t* data, size_t capacity, char* destination) {
  memset(packet, 0, sizeof *packet);
  packet->size = sizeof *packet;
  packet->data = data;
  packet->capacity = capacity;
  packet->destination = destination;
  packet->destination_capacity = TOVREK_ADDRESS_BYTES;
}

void media_leg_feed(MediaLeg* leg, int wait_ms) {
  for (;;) {
    struct pollfd p = {leg->fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return;
    /* Only the first poll may block. Later rounds just empty the queue, so a call lasts about
       wait_ms at most when nothing comes. */
    wait_ms = 0;
    uint8_t data[9000];
    struct sockaddr_in from;
    socklen_t len = sizeof from;
    ssize_t got = recvfrom(leg->fd, data, sizeof data, 0, (struct sockaddr*)&from, &len);
    if (got <= 0) return;
    char ip[INET_ADDRSTRLEN], from_text[32];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    snprintf(from_text, sizeof from_text, "%s:%u", ip, (unsigned)ntohs(from.sin_port));
    /* A preset outside the counted range, so an outcome that was not written cannot pass for
       outcome 0. */
    uint32_t outcome = 99;
    CHECK_STATUS(tovrek_media_receive(leg->media, data, (size_t)got, from_text, strlen(from_text), leg->now_ms, &outcome),
                 TOVREK_STATUS_OK);
    if (outcome < 8) ++leg->outcomes[outcome];
  }
}

void media_leg_drain(MediaLeg* leg) {
  uint8_t data[TOVREK_MEDIA_PACKET_BYTES];
  char destination[TOVREK_ADDRESS_BYTES];
  TovrekMediaPacket packet;
  for (int rtcp = 0; rtcp < 2; ++rtcp) {
    for (;;) {
      /* Prepared afresh each round: the zeroed len is what ends the loop when nothing was handed
         out, and an old length would send the last datagram again. */
      media_leg_packet(&packet, data, sizeof data, destination);
      TovrekStatus status = rtcp ? tovrek_media_poll_rtcp(leg->media, leg->now_ms, &packet)
                                 : tovrek_media_poll_transmit(leg->media, leg->now_ms, &packet);
      CHECK_STATUS(status, TOVREK_STATUS_OK);
      if (status != TOVREK_STATUS_OK || packet.len == 0) break;
      media_leg_send(leg, data, &packet);
    }
  }
}

/* The frame length at the ABI, as a playback with no room reports it. */
static size_t media_leg_frame_samples(MediaLeg* leg) {
  size_t frame_samples = 0;
  CHECK_STATUS(tovrek_media_playback(leg->media, NULL, 0, &frame_samples, NULL), TOVREK_STATUS_BUFFER_TOO_SMALL);
  return frame_samples;
}

static void media_leg_capture(MediaLeg* leg) {
  const size_t frame_samples = media_leg_frame_samples(leg);
  /* 20 ms is a fiftieth of a second: 160 samples at 8000 Hz, 960 at 48000. */
  CHECK(frame_samples == leg->sample_rate / 50);
  if (frame_samples == 0 || frame_samples > MEDIA_LEG_MAX_FRAME) return;
  int16_t frame[MEDIA_LEG_MAX_FRAME];
  for (size_t i = 0; i < frame_samples; ++i) {
    /* Counting from phase rather than from 0 joins the sine smoothly across frames; a jump at each
       boundary would spread energy out of the measured bin. */
    frame[i] = (int16_t)(8000.0 * sin(2.0 * M_PI * leg->tone_hz * (double)(leg->phase + i) / leg->sample_rate));
  }
  leg->phase += frame_samples;
  uint8_t data[TOVREK_MEDIA_PACKET_BYTES];
  char destination[TOVREK_ADDRESS_BYTES];
  TovrekMediaPacket packet;
  media_leg_packet(&packet, data, sizeof data, destination);
  CHECK_STATUS(tovrek_media_capture(leg->media, leg->now_ms, frame, frame_samples, &packet), TOVREK_STATUS_OK);
  /* A capture may yield no packet. The phase has moved on regardless, as the samples were
     consumed. */
  if (packet.len == 0) return;
  /* The hook runs before the send, so it sees the datagram even if sendto then fails. */
  if (leg->on_sent != NULL) leg->on_sent(data, packet.len, leg->sent_arg);
  media_leg_send(leg, data, &packet);
}

static void media_leg_play(MediaLeg* leg, double hz, double min_share) {
  int16_t frame[MEDIA_LEG_MAX_FRAME];
  size_t frame_samples = 0;
  uint32_t kind = 0;
  CHECK_STATUS(tovrek_media_playback(leg->media, frame, sizeof frame / sizeof frame[0], &frame_samples, &kind),
               TOVREK_STATUS_OK);
  CHECK(frame_samples == leg->sample_rate / 50);
  leg->last_kind = kind;
  leg->last_share = media_tone_share(frame, frame_samples, hz, leg->sample_rate);
  /* The share is stored for every kind of frame, but only decoded frames count, so a concealed
     frame that still resembles the tone does not raise the total. */
  if (kind == TOVREK_FRAME_KIND_DECODED && leg->last_share >= min_share) ++leg->decoded_tone_frames;
}

/* Leaves now_ms alone, unlike media_legs_period, so the caller has to advance the clock between
   frames. */
void media_leg_frame(MediaLeg* leg) {
  media_leg_capture(leg);
  media_leg_feed(leg, 0);
  media_leg_drain(leg);
  media_leg_play(leg, leg->heard_hz > 0 ? leg->heard_hz : leg->tone_hz, 0.8);
}

void media_legs_period(MediaLeg* a, MediaLeg* b, double min_share) {
  /* Counts taken before capturing show whether this period sent anything. Without them, a capture
     that yields no packet would cost the other leg the full 1000 ms wait. */
  const size_t a_sent = a->datagrams_sent, b_sent = b->datagrams_sent;
  media_leg_capture(a);
  media_leg_capture(b);
  /* Loopback delivers at once; the wait is only a bound for what was sent. */
  media_leg_feed(b, a->datagrams_sent > a_sent ? 1000 : 0);
  media_leg_feed(a, b->datagrams_sent > b_sent ? 1000 : 0);
  media_leg_drain(a);
  media_leg_drain(b);
  /* A second pass takes in what the two drains have just sent, before either leg plays. */
  media_leg_feed(a, 0);
  media_leg_feed(b, 0);
  media_leg_play(a, b->tone_hz, min_share);
  media_leg_play(b, a->tone_hz, min_share);
  a->now_ms += 20;
  b->now_ms += 20;
}
