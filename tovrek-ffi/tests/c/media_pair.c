/*
 * Sets up a call between two stacks in one process and waits until media runs at both ends. Both
 * hosts report to one event hook, which records handles, start counts and faults in the shared
 * MediaPair. The waiting loop turns the hosts alternately and tests a predicate over those fields.
 * Placing the call, seeing it arrive, answering and confirming must happen in that order, since
 * the answer needs the handle that the incoming event delivers.
 */
#define _GNU_SOURCE
#include "media_pair.h"

#include <stdio.h>
#include <string.h>

#include "harness.h"

static const uint8_t kAnswererEntropy[32] = {201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211,
                                             212, 213, 214, 215, 216, 217, 218, 219, 220, 221, 222,
                                             223, 224, 225, 226, 227, 228, 229, 230, 231, 232};
static const uint8_t kAnswererMediaSeed[32] = {51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66,
                                               67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82};

/* Unhurried retransmissions; the answering stack gets seeds of its own. */
static void media_unhurried(TovrekStackConfig* config, void* arg) {
  config->timer_t1_ms = 4000;
  config->timer_t2_ms = 8000;
  /* The argument is NULL for the calling stack, whose codecs, SRTP and ICE are given on the call
     config instead. */
  if (arg != NULL) {
    const MediaPairSetup* setup = (const MediaPairSetup*)arg;
    config->codecs = setup->answerer_codecs;
    config->codecs_len = strlen(setup->answerer_codecs);
    config->srtp = setup->srtp;
    config->ice = setup->ice;
    config->entropy = kAnswererEntropy;
    config->entropy_len = sizeof kAnswererEntropy;
    config->media_seed = kAnswererMediaSeed;
    config->media_seed_len = sizeof kAnswererMediaSeed;
  }
}

static void media_on_event(const TovrekEvent* event, void* arg) {
  MediaPair* pair = (MediaPair*)arg;
  /* One hook serves both stacks, so the event's stack tells the ends apart; whatever is not the
     caller's counts as the answerer's. */
  const int caller = event->stack == pair->caller.stack;
  if (event->kind == TOVREK_EVENT_KIND_INCOMING_CALL) pair->incoming = event->call;
  if (event->kind == TOVREK_EVENT_KIND_MEDIA_STARTED) ++*(caller ? &pair->caller_media_started : &pair->answerer_media_started);
  if (event->kind == TOVREK_EVENT_KIND_MEDIA_FAILED) {
    /* A non-zero fault also satisfies media_confirmed, which ends the wait early. */
    pair->media_failed = event->payload.media.fault;
    fprintf(stderr, "media failed: %s\n", event->payload.media.reason ? event->payload.media.reason : "");
  }
}

int media_turn_until(MediaPair* pair, MediaReady ready) {
  /* The limit is 30 s on the caller's clock. The predicate is tested before the deadline, so a
     condition met during the last turn still counts as success. */
  const uint64_t deadline = loopback_now(&pair->caller) + 30000;
  while (!ready(pair)) {
    if (loopback_now(&pair->caller) >= deadline) return 0;
    loopback_turn(&pair->caller, 5);
    loopback_turn(&pair->answerer, 5);
  }
  return 1;
}

static int media_incoming(MediaPair* pair) { return pair->incoming != TOVREK_HANDLE_NONE; }
static int media_confirmed(MediaPair* pair) {
  /* True on failure as well, so a broken handshake is reported at once instead of after the
     deadline. Callers must therefore look at media_failed to tell the outcomes apart. */
  return pair->media_failed != 0 || (pair->caller.calls_confirmed > 0 && pair->answerer.calls_confirmed > 0 &&
                                     pair->caller_media_started > 0 && pair->answerer_media_started > 0);
}
int media_pair_ended(MediaPair* pair) { return pair->caller.calls_ended > 0 && pair->answerer.calls_ended > 0; }

int media_pair_call(MediaPair* pair, const MediaPairSetup* setup, const MediaLeg* caller_leg,
                    const MediaLeg* answerer_leg) {
  memset(pair, 0, sizeof *pair);
  if (loopback_open_with(&pair->caller, media_unhurried, NULL) != 0) return -1;
  if (loopback_open_with(&pair->answerer, media_unhurried, (void*)setup) != 0) return -1;
  /* The hooks go in before the call is placed, so the incoming event finds them. They hold the
     address of pair, which must not move while the hosts are open. */
  pair->caller.on_event = pair->answerer.on_event = media_on_event;
  pair->caller.hook_arg = pair->answerer.hook_arg = pair;

  char destination[32], target[64];
  /* The answerer's port is known only once its host is open, which is why both hosts are opened
     before any address is built. */
  snprintf(destination, sizeof destination, "127.0.0.1:%u", (unsigned)pair->answerer.udp_port);
  snprintf(target, sizeof target, "sip:bob@%s", destination);
  const TovrekHandle account = loopback_add_account(&pair->caller, destination);
  TovrekCallConfig call_config = media_leg_call_config(caller_leg, target, destination, setup->codecs);
  call_config.srtp = setup->srtp;
  call_config.ice = setup->ice;
  call_config.feedback = setup->feedback;
  CHECK_STATUS(tovrek_call_place(pair->caller.stack, account, &call_config, &pair->placed, loopback_now(&pair->caller)),
               TOVREK_STATUS_OK);
  if (pair->placed == TOVREK_HANDLE_NONE || !media_turn_until(pair, media_incoming)) return -1;
  /* With default feedback the short answer call is enough, as it takes just a media address.
     Asking for feedback needs a whole call config, where fields other than the address and
     feedback stay zero. */
  if (setup->feedback == TOVREK_TOGGLE_DEFAULT) {
    CHECK_STATUS(tovrek_call_answer_media(pair->answerer.stack, pair->incoming, answerer_leg->address,
                                          strlen(answerer_leg->address), loopback_now(&pair->answerer)),
                 TOVREK_STATUS_OK);
  } else {
    TovrekCallConfig answer;
    memset(&answer, 0, sizeof answer);
    answer.size = sizeof answer;
    answer.media_address = answerer_leg->address;
    answer.media_address_len = strlen(answerer_leg->address);
    answer.feedback = setup->feedback;
    CHECK_STATUS(tovrek_call_answer_with(pair->answerer.stack, pair->incoming, &answer, loopback_now(&pair->answerer)),
                 TOVREK_STATUS_OK);
  }
  /* Both tests are needed: the wait also succeeds when media failed. */
  return media_turn_until(pair, media_confirmed) && pair->media_failed == 0 ? 0 : -1;
}

TovrekHandle media_handle(LoopbackHost* host, TovrekHandle call) {
  /* Starts as no handle, so the return value is defined even if the lookup writes nothing. */
  TovrekHandle media = TOVREK_HANDLE_NONE;
  CHECK_STATUS(tovrek_call_media(host->stack, call, &media), TOVREK_STATUS_OK);
  return media;
}

void media_pair_close(MediaPair* pair) {
  loopback_close(&pair->caller);
  loopback_close(&pair->answerer);
}
