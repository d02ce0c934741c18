/* The example host: two stacks in one process, each with its own sockets on
 * 127.0.0.1 and its own turn of the loop, place two real calls between
 * them through tovrek.h alone. Stack A calls stack B, first with PCMU, then
 * with opus over SRTP keyed by SDES. In each call A sends a 1004 Hz tone and
 * B a 697 Hz one, both run in application mode (the host captures and plays
 * the frames), and each end must hear the other's tone in what it plays.
 *
 *   example-host [--registrar HOST:PORT --password-file FILE]
 *
 * With a registrar (a SIP registrar on 127.0.0.1 that knows the domain
 * example.com and challenges with the password in FILE) both accounts
 * register first and the call goes through it; without one A calls B
 * directly. One line per stage; the first stage that fails ends the program
 * with its number as the exit status, and the whole run has 60 seconds. */
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tovrek.h>

#include "audio_leg.h"
#include "stack_host.h"
#include "udp.h"

#define STAGES 9
#define RUN_LIMIT_MS 60000
#define WAIT_LIMIT_MS 15000
#define TONE_A_HZ 1004.0
#define TONE_B_HZ 697.0
/* 1.5 s of audio a call; the tone must be heard in at least half of it. */
#define CALL_AUDIO_MS 1500
#define TONE_FRAMES_NEEDED 35

static const char kDomain[] = "example.com";

typedef struct Example {
  StackHost a;
  StackHost b;
  const char* registrar; /* null: the direct path */
  char password[256];
  TovrekHandle placed;
} Example;

static int stage_number = 0;

/* The stage's line: its number, what it found, and ok. */
static void stage_ok(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("[%d/%d] ", stage_number, STAGES);
  vprintf(format, args);
  printf(" ... ok\n");
  fflush(stdout);
  va_end(args);
}

/* The failed stage's line; the caller returns its number as the exit status. */
static int stage_failed(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("[%d/%d] ", stage_number, STAGES);
  vprintf(format, args);
  printf(" ... FAILED\n");
  fflush(stdout);
  va_end(args);
  return stage_number;
}

typedef int (*Ready)(Example* example);

/* Turns both hosts until `ready`, at most WAIT_LIMIT_MS or what is left of the run. */
static int turn_until(Example* example, Ready ready) {
  uint64_t deadline = monotonic_ms() + WAIT_LIMIT_MS;
  if (deadline > RUN_LIMIT_MS) deadline = RUN_LIMIT_MS;
  while (!ready(example)) {
    if (monotonic_ms() >= deadline) return 0;
    stack_hosts_turn(&example->a, &example->b, 20);
  }
  return 1;
}

static int both_registered(Example* e) {
  return (e->a.registered > 0 && e->b.registered > 0) || e->a.registration_failure != 0 ||
         e->b.registration_failure != 0;
}
static int incoming(Example* e) { return e->b.incoming != TOVREK_HANDLE_NONE; }
static int media_started(Example* e) {
  return (e->a.confirmed > 0 && e->b.confirmed > 0 && e->a.media_started > 0 && e->b.media_started > 0) ||
         e->a.media_failed != 0 || e->b.media_failed != 0 || e->a.ended > 0 || e->b.ended > 0;
}
static int audio_done(Example* e) {
  return e->a.leg.frames_played * 20 >= CALL_AUDIO_MS && e->b.leg.frames_played * 20 >= CALL_AUDIO_MS;
}
static int both_ended(Example* e) { return e->a.ended > 0 && e->b.ended > 0; }

static int read_password(Example* example, const char* path) {
  FILE* f = fopen(path, "r");
  if (f == NULL) return -1;
  const int read = fgets(example->password, sizeof example->password, f) != NULL;
  fclose(f);
  if (!read) return -1;
  example->password[strcspn(example->password, "\r\n")] = '\0';
  return example->password[0] != '\0' ? 0 : -1;
}

/* The payload type of the first format of the answer's audio line. */
static long answered_payload_type(const char* sdp) {
  const char* m = strstr(sdp, "m=audio ");
  if (m == NULL) return -1;
  /* m=audio <port> <protocol> <format> ... */
  const char* at = m + strlen("m=audio ");
  for (int field = 0; field < 2; ++field) {
    at = strchr(at, ' ');
    if (at == NULL) return -1;
    ++at;
  }
  char* end = NULL;
  const long pt = strtol(at, &end, 10);
  return end == at ? -1 : pt;
}

typedef struct CallPlan {
  int number;
  const char* codec;      /* what A offers */
  uint32_t codec_number;  /* what kind 21 must say */
  TovrekSrtp srtp;
  uint32_t key_exchange;  /* what kind 21 must say */
  const char* described;  /* "PCMU", "opus over SDES SRTP" */
} CallPlan;

/* Places the call and has B answer it with a media address of its own. */
static int place_call(Example* e, const CallPlan* plan) {
  StackHost* a = &e->a;
  StackHost* b = &e->b;
  a->confirmed = a->ended = a->media_started = 0;
  b->confirmed = b->ended = b->media_started = 0;
  a->media_failed = b->media_failed = 0;
  b->incoming = TOVREK_HANDLE_NONE;
  b->first_invite_from[0] = '\0';
  if (audio_leg_open(&a->leg, TONE_A_HZ, TONE_B_HZ) != 0 || audio_leg_open(&b->leg, TONE_B_HZ, TONE_A_HZ) != 0) {
    return stage_failed("call %d: no media socket", plan->number);
  }
  /* Through a registrar the INVITE goes where A's account registers and is
     addressed to B's address of record; directly it goes to B's socket. */
  char target[128];
  if (e->registrar != NULL) snprintf(target, sizeof target, "sip:bob@%s", kDomain);
  else snprintf(target, sizeof target, "sip:bob@%s", b->address);
  TovrekCallConfig config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.target = target;
  config.target_len = strlen(target);
  if (e->registrar == NULL) {
    config.destination = b->address;
    config.destination_len = strlen(b->address);
  }
  config.media_address = a->leg.address;
  config.media_address_len = strlen(a->leg.address);
  config.codecs = plan->codec;
  config.codecs_len = strlen(plan->codec);
  config.srtp = plan->srtp;
  e->placed = TOVREK_HANDLE_NONE;
  if (tovrek_call_place(a->stack, a->account, &config, &e->placed, monotonic_ms()) != TOVREK_STATUS_OK) {
    return stage_failed("call %d: tovrek_call_place: %s", plan->number, last_error());
  }
  a->call = e->placed;
  if (!turn_until(e, incoming)) return stage_failed("call %d: B was never offered the call", plan->number);
  const char* expected_from = e->registrar != NULL ? e->registrar : a->address;
  if (strcmp(b->first_invite_from, expected_from) != 0) {
    return stage_failed("call %d: the INVITE came from %s, not %s", plan->number, b->first_invite_from, expected_from);
  }
  if (tovrek_call_answer_media(b->stack, b->incoming, b->leg.address, strlen(b->leg.address), monotonic_ms()) !=
      TOVREK_STATUS_OK) {
    return stage_failed("call %d: tovrek_call_answer_media: %s", plan->number, last_error());
  }
  return 0;
}

/* Once both ends report the call's media started (kind 21) its media handles exist. */
static int start_media(Example* e, const CallPlan* plan, long* payload_type) {
  if (!turn_until(e, media_started) || e->a.media_started == 0 || e->b.media_started == 0) {
    return stage_failed("call %d was not confirmed with media at both ends (confirmed %zu/%zu, media %zu/%zu)",
                        plan->number, e->a.confirmed, e->b.confirmed, e->a.media_started, e->b.media_started);
  }
  StackHost* hosts[2] = {&e->a, &e->b};
  for (int i = 0; i < 2; ++i) {
    TovrekHandle media = TOVREK_HANDLE_NONE;
    if (tovrek_call_media(hosts[i]->stack, hosts[i]->call, &media) != TOVREK_STATUS_OK ||
        audio_leg_start(&hosts[i]->leg, media, monotonic_ms()) != 0) {
      return stage_failed("call %d: %s has no media handle: %s", plan->number, hosts[i]->name, last_error());
    }
    const TovrekMediaEvent* m = &hosts[i]->media;
    if (m->codec != plan->codec_number || m->key_exchange != plan->key_exchange ||
        m->encrypted != (plan->key_exchange != 0 ? 1u : 0u)) {
      return stage_failed("call %d: %s's media started with codec %u, key_exchange %u, encrypted %u", plan->number,
                          hosts[i]->name, m->codec, m->key_exchange, m->encrypted);
    }
  }
  const long pt = answered_payload_type(e->a.answer_sdp);
  if (pt < 0) return stage_failed("call %d: the answer carries no audio format", plan->number);
  *payload_type = pt;
  stage_ok("call %d confirmed, %s, payload type %ld (kind 21: codec %u, key_exchange %u, encrypted %u)", plan->number,
           plan->described, pt, e->a.media.codec, e->a.media.key_exchange, e->a.media.encrypted);
  return 0;
}

static int carry_tones(Example* e, const CallPlan* plan, long payload_type) {
  if (!turn_until(e, audio_done)) return stage_failed("call %d: the audio did not run", plan->number);
  const AudioLeg* a = &e->a.leg;
  const AudioLeg* b = &e->b.leg;
  if (a->sent_payload_type != (uint32_t)payload_type || a->payload_type_changes != 0) {
    return stage_failed("call %d: A sent payload type %u, not %ld", plan->number, a->sent_payload_type, payload_type);
  }
  if (b->tone_frames < TONE_FRAMES_NEEDED || a->tone_frames < TONE_FRAMES_NEEDED) {
    return stage_failed("call %d tones: B heard %.0f Hz in %zu of %zu frames, A heard %.0f Hz in %zu of %zu", plan->number,
                        TONE_A_HZ, b->tone_frames, b->frames_played, TONE_B_HZ, a->tone_frames, a->frames_played);
  }
  stage_ok("call %d tones: B heard %.0f Hz in %zu of %zu frames, A heard %.0f Hz in %zu of %zu", plan->number, TONE_A_HZ,
           b->tone_frames, b->frames_played, TONE_B_HZ, a->tone_frames, a->frames_played);
  return 0;
}

static int end_call(Example* e, const CallPlan* plan) {
  if (tovrek_call_hangup(e->a.stack, e->placed, monotonic_ms()) != TOVREK_STATUS_OK) {
    return stage_failed("call %d: tovrek_call_hangup: %s", plan->number, last_error());
  }
  if (!turn_until(e, both_ended)) return stage_failed("call %d did not end at both ends", plan->number);
  /* The turn that saw kind 14 also sent the call's farewells; its sockets can go. */
  audio_leg_close(&e->a.leg);
  audio_leg_close(&e->b.leg);
  return 0;
}

static int run(Example* e) {
  stage_number = 1;
  /* B takes SRTP when it is offered and answers in clear what comes in clear. */
  if (stack_host_open(&e->a, "A", TOVREK_SRTP_NOT_OFFERED) != 0 || stack_host_open(&e->b, "B", TOVREK_SRTP_OFFERED) != 0) {
    return stage_failed("two stacks: %s", last_error());
  }
  TovrekAbiVersion version;
  memset(&version, 0, sizeof version);
  version.size = sizeof version;
  tovrek_abi_version(&version);
  stage_ok("two stacks of libtovrek %u.%u.%u, SIP on %s and %s", version.major, version.minor, version.patch,
           e->a.address, e->b.address);

  stage_number = 2;
  if (e->registrar != NULL) {
    if (stack_host_account(&e->a, "alice", kDomain, e->registrar, e->password, NULL) != 0 ||
        stack_host_account(&e->b, "bob", kDomain, e->registrar, e->password, NULL) != 0) {
      return stage_failed("accounts: %s", last_error());
    }
    if (!turn_until(e, both_registered) || e->a.registered == 0 || e->b.registered == 0) {
      return stage_failed("registration at %s: A %zu, B %zu (failure statuses %u, %u)", e->registrar,
                          e->a.registered, e->b.registered, e->a.registration_failure, e->b.registration_failure);
    }
    stage_ok("alice and bob registered at %s (two kind 2 events with state 3)", e->registrar);
  } else {
    /* A called stack needs no account; the caller's line sends to B. */
    if (stack_host_account(&e->a, "alice", "127.0.0.1", NULL, NULL, e->b.address) != 0) {
      return stage_failed("account: %s", last_error());
    }
    stage_ok("no registrar: A calls B directly at %s", e->b.address);
  }

  static const CallPlan plans[2] = {
      {1, "PCMU", TOVREK_CODEC_PCMU, TOVREK_SRTP_NOT_OFFERED, 0, "PCMU"},
      {2, "opus", TOVREK_CODEC_OPUS, TOVREK_SRTP_REQUIRED, 1, "opus over SDES SRTP"},
  };
  /* Call 1: stages 3 to 6; call 2: 7 (placed and confirmed), 8 and 9. */
  for (int i = 0; i < 2; ++i) {
    const CallPlan* plan = &plans[i];
    stage_number = i == 0 ? 3 : 7;
    int failed = place_call(e, plan);
    if (failed != 0) return failed;
    if (i == 0) {
      stage_ok("call 1 placed, B was offered it (kind 3) from %s", e->b.first_invite_from);
      stage_number = 4;
    }
    long payload_type = -1;
    failed = start_media(e, plan, &payload_type);
    if (failed != 0) return failed;
    ++stage_number;
    failed = carry_tones(e, plan, payload_type);
    if (failed != 0) return failed;
    ++stage_number;
    failed = end_call(e, plan);
    if (failed != 0) return failed;
    if (i == 0) stage_ok("call 1 ended at both ends (kind 14)");
  }
  stack_host_close(&e->a);
  stack_host_close(&e->b);
  if (monotonic_ms() >= RUN_LIMIT_MS) return stage_failed("the run took %llu ms", (unsigned long long)monotonic_ms());
  stage_ok("call 2 ended at both ends (kind 14), both stacks destroyed, %llu ms in all",
           (unsigned long long)monotonic_ms());
  return 0;
}

int main(int argc, char** argv) {
  monotonic_ms();
  static Example example;
  memset(&example, 0, sizeof example);
  example.a.fd = example.b.fd = -1;
  example.a.leg.fd = example.b.leg.fd = -1;
  const char* password_file = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--registrar") == 0 && i + 1 < argc) {
      example.registrar = argv[++i];
    } else if (strcmp(argv[i], "--password-file") == 0 && i + 1 < argc) {
      password_file = argv[++i];
    } else {
      fprintf(stderr, "usage: %s [--registrar HOST:PORT --password-file FILE]\n", argv[0]);
      return 64;
    }
  }
  if (tovrek_abi_check(TOVREK_ABI_MAJOR, TOVREK_ABI_MINOR) != TOVREK_STATUS_OK) {
    fprintf(stderr, "this libtovrek does not serve ABI %u.%u: %s\n", TOVREK_ABI_MAJOR, TOVREK_ABI_MINOR, last_error());
    return 1;
  }
  if (example.registrar != NULL && (password_file == NULL || read_password(&example, password_file) != 0)) {
    fprintf(stderr, "a registrar needs --password-file with the password on its first line\n");
    return 64;
  }
  const int failed = run(&example);
  memset(example.password, 0, sizeof example.password);
  stack_host_close(&example.a);
  stack_host_close(&example.b);
  return failed;
}
