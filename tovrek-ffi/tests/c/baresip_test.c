/* Calls between a stack hosted through tovrek.h alone and baresip, headless
 * on 127.0.0.1 from a configuration directory of its own: its ausine module
 * is its microphone (697 Hz) and its sndfile module dumps what it decoded.
 *   --answers-plain  baresip answers the stack's PCMU and opus calls in clear
 *   --answers-srtp   the same with mediaenc=srtp, the calls keyed by SDES
 *   --dials          baresip dials the stack (a command given on its command
 *                    line) and the stack answers
 * In every call the stack hears baresip's tone in the frames it plays, and
 * baresip's dump holds the stack's 1004 Hz. baresip runs once per case with
 * its own time limit and is killed by its pid at the case's deadline. */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "harness.h"
#include "loopback_host.h"
#include "media_legs.h"
#include "peer_files.h"

#define BARESIP_STACK_HZ 1004.0
#define BARESIP_PEER_HZ 697.0
/* 3 s of audio a call; the tone must be heard in a third of it. */
#define BARESIP_FRAMES 150
#define BARESIP_TONE_FRAMES 50
#define BARESIP_LIMIT_MS 60000

typedef struct BaresipRun {
  LoopbackHost host;
  LoopbackPeer peer;
  char dir[300];
  char dumps[320];
  char log[320];
  uint16_t port;
  TovrekHandle call;
  size_t media_started;
  TovrekMediaEvent media;
  size_t ended_before; /* calls ended before the current one */
} BaresipRun;

static void baresip_on_event(const TovrekEvent* event, void* arg) {
  BaresipRun* run = (BaresipRun*)arg;
  if (event->kind == TOVREK_EVENT_KIND_INCOMING_CALL) run->call = event->call;
  if (event->kind == TOVREK_EVENT_KIND_MEDIA_STARTED && event->call == run->call) {
    ++run->media_started;
    run->media = event->payload.media;
  }
  if (event->kind == TOVREK_EVENT_KIND_MEDIA_FAILED) {
    fprintf(stderr, "media failed: %.*s\n", (int)event->payload.media.reason_len,
            event->payload.media.reason ? event->payload.media.reason : "");
  }
}

/* Its config, listening at a port free for UDP and TCP. */
static int baresip_write_listen(BaresipRun* run) {
  run->port = loopback_free_port_both();
  if (run->port == 0) return -1;
  char path[400], text[2048];
  snprintf(text, sizeof text,
           "poll_method epoll\n"
           "sip_listen 127.0.0.1:%u\n"
           "net_interface 127.0.0.1\n"
           "audio_source ausine,%.0f\n"
           "ausrc_srate 48000\n"
           "ausrc_channels 2\n"
           "audio_player none\n"
           "audio_alert none\n"
           "statmode_default off\n"
           "rtcp_mux yes\n"
           "module_path /usr/lib/baresip/modules\n"
           "module stdio.so\n"
           "module g711.so\n"
           "module opus.so\n"
           "module srtp.so\n"
           "module ausine.so\n"
           "snd_path %s\n"
           "module sndfile.so\n"
           "module_tmp account.so\n"
           "module_app contact.so\n"
           "module_app menu.so\n",
           (unsigned)run->port, BARESIP_PEER_HZ, run->dumps);
  snprintf(path, sizeof path, "%s/config", run->dir);
  return peer_write_file(path, text);
}

/* Its config, accounts and contacts, and a directory for its dumps. The
 * account answers at once and offers or takes `codecs`. */
static int baresip_write_config(BaresipRun* run, const char* name, const char* account_params) {
  snprintf(run->dir, sizeof run->dir, "%s/%s", peer_scratch_dir(), name);
  snprintf(run->dumps, sizeof run->dumps, "%s/dumps", run->dir);
  snprintf(run->log, sizeof run->log, "%s/baresip.log", run->dir);
  if (mkdir(run->dir, 0700) != 0 || mkdir(run->dumps, 0700) != 0) return -1;
  if (baresip_write_listen(run) != 0) return -1;
  char path[400], text[512];
  snprintf(text, sizeof text, "<sip:bob@127.0.0.1>;answermode=auto;regint=0;audio_codecs=PCMU/8000,opus/48000/2%s\n",
           account_params);
  snprintf(path, sizeof path, "%s/accounts", run->dir);
  if (peer_write_file(path, text) != 0) return -1;
  snprintf(path, sizeof path, "%s/contacts", run->dir);
  return peer_write_file(path, "");
}

static int baresip_said(BaresipRun* run, const char* marker, size_t count) {
  char* text = peer_read_file(run->log);
  size_t seen = 0;
  for (const char* at = text; at != NULL && (at = strstr(at, marker)) != NULL; at += strlen(marker)) ++seen;
  free(text);
  return seen >= count;
}

typedef struct BaresipWait {
  BaresipRun* run;
  const char* marker;
  size_t count;
} BaresipWait;

static int baresip_printed(LoopbackHost* host, void* arg) {
  (void)host;
  BaresipWait* wait = (BaresipWait*)arg;
  return loopback_peer_ended(&wait->run->peer) || baresip_said(wait->run, wait->marker, wait->count);
}

/* Starts it, `dial` (or null) as the command it runs once it is up, and
 * waits until it is ready. 0 on success. */
static int baresip_start(BaresipRun* run, const char* dial) {
  char limit[16];
  snprintf(limit, sizeof limit, "%d", BARESIP_LIMIT_MS / 1000);
  char* argv[] = {"baresip", "-f", run->dir, "-t", limit, dial != NULL ? "-e" : NULL, (char*)dial, NULL};
  /* The port was free when it was picked, but another program's socket can
   * take it before baresip binds it: then it starts again on another. */
  for (int attempt = 1;; ++attempt) {
    if (loopback_spawn(&run->host, &run->peer, argv, run->log, BARESIP_LIMIT_MS) != 0) return -1;
    BaresipWait ready = {run, "baresip is ready.", 1};
    if (loopback_run_until(&run->host, baresip_printed, &ready, 15000) && !run->peer.ended) return 0;
    loopback_stop(&run->peer);
    if (attempt < 3 && baresip_said(run, "Address already in use", 1) && baresip_write_listen(run) == 0) continue;
    char* text = peer_read_file(run->log);
    fprintf(stderr, "baresip did not start:\n%s\n", text != NULL ? text : "");
    free(text);
    return -1;
  }
}

static int baresip_media_up(LoopbackHost* host, void* arg) {
  BaresipRun* run = (BaresipRun*)arg;
  return run->media_started > 0 || host->calls_ended > run->ended_before;
}

static int baresip_call_ended(LoopbackHost* host, void* arg) {
  const size_t* before = (const size_t*)arg;
  return host->calls_ended > *before;
}

/* The call's audio in real time: a frame every 20 ms, the host's signalling
 * turned in between. */
static void baresip_carry_audio(BaresipRun* run, MediaLeg* leg) {
  CHECK_STATUS(tovrek_call_media(run->host.stack, run->call, &leg->media), TOVREK_STATUS_OK);
  size_t frame_samples = 0;
  CHECK_STATUS(tovrek_media_playback(leg->media, NULL, 0, &frame_samples, NULL), TOVREK_STATUS_BUFFER_TOO_SMALL);
  leg->sample_rate = (uint32_t)(frame_samples * 50);
  uint64_t next = loopback_now(&run->host);
  for (int i = 0; i < BARESIP_FRAMES && harness_failures == 0; ++i) {
    leg->now_ms = loopback_now(&run->host);
    media_leg_frame(leg);
    next += 20;
    while (loopback_now(&run->host) < next) {
      loopback_turn(&run->host, 0);
      const uint64_t now = loopback_now(&run->host);
      leg->now_ms = now;
      media_leg_feed(leg, now < next ? (int)(next - now) : 0);
    }
  }
}

/* The stack's end of one call, from media started to the hangup. */
static void baresip_run_call(BaresipRun* run, MediaLeg* leg, uint32_t codec, uint32_t key_exchange) {
  CHECK(loopback_run_until(&run->host, baresip_media_up, run, 15000) && run->media_started > 0);
  if (run->media_started == 0) return;
  CHECK(run->media.codec == codec);
  CHECK(run->media.key_exchange == key_exchange);
  CHECK(run->media.encrypted == (key_exchange != 0 ? 1u : 0u));
  baresip_carry_audio(run, leg);
  CHECK(leg->decoded_tone_frames >= BARESIP_TONE_FRAMES);
  if (leg->decoded_tone_frames < BARESIP_TONE_FRAMES) {
    fprintf(stderr, "codec %u: baresip's tone in %zu of %d frames, rtp %zu\n", codec, leg->decoded_tone_frames,
            BARESIP_FRAMES, leg->outcomes[TOVREK_RECEIVE_OUTCOME_RTP]);
  }
  size_t ended = run->host.calls_ended;
  CHECK_STATUS(tovrek_call_hangup(run->host.stack, run->call, loopback_now(&run->host)), TOVREK_STATUS_OK);
  CHECK(loopback_run_until(&run->host, baresip_call_ended, &ended, 10000));
  CHECK_STATUS(tovrek_media_release(leg->media), TOVREK_STATUS_OK);
}

static uint32_t baresip_le(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= (uint32_t)p[i] << (8 * i);
  return v;
}

/* 20 ms windows of a 16-bit WAV dump (its first channel) where the
 * stack's tone holds most of the energy. */
static size_t baresip_dump_tone_windows(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  static uint8_t bytes[8 << 20];
  const size_t n = fread(bytes, 1, sizeof bytes, f);
  fclose(f);
  uint32_t channels = 1, rate = 8000;
  size_t windows = 0;
  for (size_t at = 12; at + 8 <= n;) {
    const uint32_t size = baresip_le(bytes + at + 4, 4);
    if (memcmp(bytes + at, "fmt ", 4) == 0 && at + 24 <= n) {
      channels = baresip_le(bytes + at + 10, 2);
      rate = baresip_le(bytes + at + 12, 4);
    }
    if (memcmp(bytes + at, "data", 4) == 0) {
      /* A dump still open may say nothing of its length: take what is there. */
      const size_t end = size == 0 || at + 8 + size > n ? n : at + 8 + size;
      const size_t frame = rate / 50, stride = 2 * (channels > 0 ? channels : 1);
      static int16_t window[960];
      if (frame == 0 || frame > 960) return 0;
      for (size_t p = at + 8; p + frame * stride <= end; p += frame * stride) {
        for (size_t k = 0; k < frame; ++k) window[k] = (int16_t)baresip_le(bytes + p + k * stride, 2);
        if (media_tone_share(window, frame, BARESIP_STACK_HZ, rate) >= 0.8) ++windows;
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return windows;
}

/* Every call baresip decoded left a dump that holds the stack's tone. */
static void baresip_check_dumps(BaresipRun* run, size_t calls) {
  DIR* d = opendir(run->dumps);
  CHECK(d != NULL);
  if (d == NULL) return;
  size_t decoded = 0, with_tone = 0;
  for (struct dirent* e = readdir(d); e != NULL; e = readdir(d)) {
    if (strstr(e->d_name, "-dec") == NULL) continue;
    char path[700];
    snprintf(path, sizeof path, "%s/%s", run->dumps, e->d_name);
    ++decoded;
    const size_t windows = baresip_dump_tone_windows(path);
    if (windows >= BARESIP_TONE_FRAMES) ++with_tone;
    else fprintf(stderr, "%s: the stack's tone in %zu windows\n", e->d_name, windows);
  }
  closedir(d);
  CHECK(decoded == calls);
  CHECK(with_tone == calls);
}

static int baresip_open(BaresipRun* run, const char* name, const char* account_params) {
  memset(run, 0, sizeof *run);
  if (loopback_open(&run->host) != 0) return -1;
  run->host.on_event = baresip_on_event;
  run->host.hook_arg = run;
  return baresip_write_config(run, name, account_params);
}

static void baresip_close(BaresipRun* run) {
  loopback_stop(&run->peer);
  loopback_close(&run->host);
}

/* baresip answers a PCMU call and then an opus call the stack places. */
static void baresip_answers(const char* name, const char* account_params, TovrekSrtp srtp, uint32_t key_exchange) {
  BaresipRun run;
  CHECK(baresip_open(&run, name, account_params) == 0);
  CHECK(baresip_start(&run, NULL) == 0);
  char destination[32], target[64];
  snprintf(destination, sizeof destination, "127.0.0.1:%u", (unsigned)run.port);
  snprintf(target, sizeof target, "sip:bob@%s", destination);
  const TovrekHandle account = loopback_add_account(&run.host, destination);
  static const struct {
    const char* codec;
    uint32_t number;
  } calls[2] = {{"PCMU", TOVREK_CODEC_PCMU}, {"opus", TOVREK_CODEC_OPUS}};
  for (size_t i = 0; i < 2 && harness_failures == 0; ++i) {
    MediaLeg leg;
    CHECK(media_leg_open(&leg, BARESIP_STACK_HZ) == 0);
    leg.heard_hz = BARESIP_PEER_HZ;
    TovrekCallConfig config = media_leg_call_config(&leg, target, destination, calls[i].codec);
    config.srtp = srtp;
    run.media_started = 0;
    run.ended_before = run.host.calls_ended;
    run.call = TOVREK_HANDLE_NONE;
    CHECK_STATUS(tovrek_call_place(run.host.stack, account, &config, &run.call, loopback_now(&run.host)),
                 TOVREK_STATUS_OK);
    baresip_run_call(&run, &leg, calls[i].number, key_exchange);
    media_leg_close(&leg);
  }
  /* Its dumps are written whole once it has taken each BYE. */
  BaresipWait closed = {&run, "terminated", 2};
  CHECK(loopback_run_until(&run.host, baresip_printed, &closed, 10000));
  baresip_check_dumps(&run, 2);
  if (harness_failures != 0) {
    char* text = peer_read_file(run.log);
    fprintf(stderr, "baresip:\n%s\n", text != NULL ? text : "");
    free(text);
  }
  baresip_close(&run);
}

/* baresip dials the stack, which answers with a media address of its own. */
static void baresip_dials(void) {
  BaresipRun run;
  CHECK(baresip_open(&run, "dials", "") == 0);
  MediaLeg leg;
  CHECK(media_leg_open(&leg, BARESIP_STACK_HZ) == 0);
  leg.heard_hz = BARESIP_PEER_HZ;
  char dial[80];
  snprintf(dial, sizeof dial, "/dial sip:alice@127.0.0.1:%u", (unsigned)run.host.udp_port);
  run.call = TOVREK_HANDLE_NONE;
  CHECK(baresip_start(&run, dial) == 0);
  const uint64_t deadline = loopback_now(&run.host) + 15000;
  while (run.call == TOVREK_HANDLE_NONE && loopback_now(&run.host) < deadline) loopback_turn(&run.host, 10);
  CHECK(run.call != TOVREK_HANDLE_NONE);
  if (run.call != TOVREK_HANDLE_NONE) {
    CHECK_STATUS(tovrek_call_answer_media(run.host.stack, run.call, leg.address, strlen(leg.address),
                                          loopback_now(&run.host)),
                 TOVREK_STATUS_OK);
    baresip_run_call(&run, &leg, TOVREK_CODEC_PCMU, 0);
    BaresipWait closed = {&run, "terminated", 1};
    CHECK(loopback_run_until(&run.host, baresip_printed, &closed, 10000));
    baresip_check_dumps(&run, 1);
  }
  if (harness_failures != 0) {
    char* text = peer_read_file(run.log);
    fprintf(stderr, "baresip:\n%s\n", text != NULL ? text : "");
    free(text);
  }
  media_leg_close(&leg);
  baresip_close(&run);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s --answers-plain|--answers-srtp|--dials\n", argv[0]);
    return 2;
  }
  if (!peer_installed("baresip")) return peer_skip("baresip is not installed");
  if (peer_scratch_open("tovrek-ffi-baresip") != 0) return 1;
  if (strcmp(argv[1], "--answers-plain") == 0) {
    baresip_answers("answers-plain", "", TOVREK_SRTP_NOT_OFFERED, 0);
  } else if (strcmp(argv[1], "--answers-srtp") == 0) {
    baresip_answers("answers-srtp", ";mediaenc=srtp", TOVREK_SRTP_OFFERED, 1);
  } else if (strcmp(argv[1], "--dials") == 0) {
    baresip_dials();
  } else {
    fprintf(stderr, "unknown case %s\n", argv[1]);
    return 2;
  }
  const int result = harness_failures == 0 ? 0 : 1;
  peer_scratch_close(result);
  return result;
}
