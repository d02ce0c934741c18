/*
 * Carries a tone out and measures the one coming in, over one UDP socket and one media handle. A
 * leg is opened first, started once the call's media exists, then read and ticked in turn, and
 * closed at the end. Ticks are paced by next_frame_ms: each due frame is captured, queued packets
 * are drained to the socket, and one frame is played and measured. The counters gathered on the
 * way are left in the leg for the caller to judge. The macro must precede the includes to take
 * effect.
 */
#define _GNU_SOURCE
#include "audio_leg.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "udp.h"

#define AUDIO_FRAME_MS 20
/* A frame carries the far end's tone when the tone holds this share of its energy. */
#define AUDIO_TONE_SHARE 0.8

int audio_leg_open(AudioLeg* leg, double tone_hz, double heard_hz) {
  memset(leg, 0, sizeof *leg);
  leg->media = TOVREK_HANDLE_NONE;
  leg->tone_hz = tone_hz;
  leg->heard_hz = heard_hz;
  /* RTP payload types have 7 bits, 0 to 127, so 128 cannot match a real one. */
  leg->sent_payload_type = 128;
  leg->fd = udp_open(leg->address, sizeof leg->address);
  return leg->fd < 0 ? -1 : 0;
}

/* Resetting both fields makes a second close do nothing. A leg that was never opened needs fd set
   to -1 beforehand, since a zeroed one would close descriptor 0. */
void audio_leg_close(AudioLeg* leg) {
  if (leg->media != TOVREK_HANDLE_NONE) tovrek_media_release(leg->media);
  leg->media = TOVREK_HANDLE_NONE;
  if (leg->fd >= 0) close(leg->fd);
  leg->fd = -1;
}

/* The packet only borrows both buffers, so they must outlive it, and destination must hold
   TOVREK_ADDRESS_BYTES. */
TovrekMediaPacket audio_packet(uint8_t* data, size_t capacity, char* destination) {
  TovrekMediaPacket packet;
  memset(&packet, 0, sizeof packet);
  packet.size = sizeof packet;
  packet.data = data;
  packet.capacity = capacity;
  packet.destination = destination;
  packet.destination_capacity = TOVREK_ADDRESS_BYTES;
  return packet;
}

/* The handle is stored before the checks, so after a failure audio_leg_close still releases it. */
int audio_leg_start(AudioLeg* leg, TovrekHandle media, uint64_t now_ms) {
  leg->media = media;
  /* A playback with no room says how long a frame is. */
  if (tovrek_media_playback(media, NULL, 0, &leg->frame_samples, NULL) != TOVREK_STATUS_BUFFER_TOO_SMALL ||
      leg->frame_samples == 0 || leg->frame_samples > AUDIO_LEG_MAX_FRAME) {
    return -1;
  }
  /* 160 samples in 20 ms give 160 * 1000 / 20 = 8000 Hz; 960 give 48000 Hz. */
  leg->sample_rate = (uint32_t)(leg->frame_samples * 1000 / AUDIO_FRAME_MS);
  leg->next_frame_ms = now_ms;
  return 0;
}

void audio_leg_send(AudioLeg* leg, const uint8_t* data, const TovrekMediaPacket* packet) {
  if (packet->len == 0 || packet->protocol != TOVREK_TRANSPORT_UDP) return;
  udp_send(leg->fd, data, packet->len, packet->destination, packet->destination_len);
}

void audio_leg_read(AudioLeg* leg, uint64_t now_ms) {
  uint8_t data[8192];
  char from[TOVREK_ADDRESS_BYTES];
  long got = udp_receive(leg->fd, data, sizeof data, from, sizeof from);
  if (got <= 0) return;
  /* Before the call's media started there is no handle to give it to: the
     far end may start sending as soon as it has answered. */
  if (leg->media == TOVREK_HANDLE_NONE) {
    ++leg->dropped_early;
    return;
  }
  uint32_t outcome = 0;
  if (tovrek_media_receive(leg->media, data, (size_t)got, from, strlen(from), now_ms, &outcome) == TOVREK_STATUS_OK &&
      outcome == TOVREK_RECEIVE_OUTCOME_RTP) {
    ++leg->rtp_received;
  }
}

double audio_tone_share(const int16_t* samples, size_t n, double hz, double rate) {
  const double coefficient = 2.0 * cos(2.0 * M_PI * hz / rate);
  double s1 = 0, s2 = 0, energy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s0 = (double)samples[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += (double)samples[i] * samples[i];
  }
  /* Silence or an empty frame would otherwise divide zero by zero below. */
  if (energy == 0) return 0;
  /* A pure sine of n samples gives a power of n^2 A^2 / 4 and an energy of n A^2 / 2. */
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  /* For a pure sine this is 2 * (n^2 A^2 / 4) / (n * n A^2 / 2) = 1, whatever its amplitude. */
  return 2.0 * power / ((double)n * energy);
}

static void audio_leg_drain(AudioLeg* leg, uint64_t now_ms) {
  uint8_t data[TOVREK_MEDIA_PACKET_BYTES];
  char destination[TOVREK_ADDRESS_BYTES];
  for (int rtcp = 0; rtcp < 2; ++rtcp) {
    for (;;) {
      TovrekMediaPacket packet = audio_packet(data, sizeof data, destination);
      const TovrekStatus status = rtcp ? tovrek_media_poll_rtcp(leg->media, now_ms, &packet)
                                       : tovrek_media_poll_transmit(leg->media, now_ms, &packet);
      if (status != TOVREK_STATUS_OK || packet.len == 0) break;
      audio_leg_send(leg, data, &packet);
    }
  }
}

static void audio_leg_capture(AudioLeg* leg, uint64_t now_ms) {
  int16_t frame[AUDIO_LEG_MAX_FRAME];
  for (size_t i = 0; i < leg->frame_samples; ++i) {
    /* The phase runs on across frames: 20 ms of 1004 Hz is 20.08 cycles, so restarting at zero
       would put a jump at each frame boundary. */
    frame[i] = (int16_t)(8000.0 * sin(2.0 * M_PI * leg->tone_hz * (double)(leg->phase + i) / leg->sample_rate));
  }
  leg->phase += leg->frame_samples;
  uint8_t data[TOVREK_MEDIA_PACKET_BYTES];
  char destination[TOVREK_ADDRESS_BYTES];
  TovrekMediaPacket packet = audio_packet(data, sizeof data, destination);
  if (tovrek_media_capture(leg->media, now_ms, frame, leg->frame_samples, &packet) != TOVREK_STATUS_OK ||
      packet.len < 12) {
    return;
  }
  const uint32_t payload_type = data[1] & 0x7fu;
  if (leg->sent_payload_type != 128 && payload_type != leg->sent_payload_type) ++leg->payload_type_changes;
  leg->sent_payload_type = payload_type;
  ++leg->rtp_sent;
  audio_leg_send(leg, data, &packet);
}

static void audio_leg_play(AudioLeg* leg) {
  int16_t frame[AUDIO_LEG_MAX_FRAME];
  size_t samples = 0;
  uint32_t kind = 0;
  if (tovrek_media_playback(leg->media, frame, AUDIO_LEG_MAX_FRAME, &samples, &kind) != TOVREK_STATUS_OK) return;
  ++leg->frames_played;
  /* Frames of other kinds count as played but are not measured for the tone. */
  if (kind == TOVREK_FRAME_KIND_DECODED &&
      audio_tone_share(frame, samples, leg->heard_hz, leg->sample_rate) >= AUDIO_TONE_SHARE) {
    ++leg->tone_frames;
  }
}

void audio_leg_tick(AudioLeg* leg, uint64_t now_ms) {
  if (leg->media == TOVREK_HANDLE_NONE) return;
  /* A late tick catches up: with next_frame_ms 100 and now 145 it runs the frames due at 100, 120
     and 140 and leaves 160. Stepping from the due time, not from now, keeps the pace from
     drifting. */
  while (leg->next_frame_ms <= now_ms) {
    audio_leg_capture(leg, now_ms);
    audio_leg_drain(leg, now_ms);
    audio_leg_play(leg);
    leg->next_frame_ms += AUDIO_FRAME_MS;
  }
  audio_leg_drain(leg, now_ms);
}
