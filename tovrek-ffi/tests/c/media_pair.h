/* Two stacks in one process on loopback UDP, through tovrek.h alone: one
 * places a call with a media address, the other answers with one. The
 * answering stack has seeds of its own; both retransmit unhurriedly. */
#ifndef TOVREK_TEST_MEDIA_PAIR_H
#define TOVREK_TEST_MEDIA_PAIR_H

#include <stddef.h>
#include <stdint.h>

#include "loopback_host.h"
#include "media_legs.h"
#include "tovrek.h"

/* What the call is placed and answered with. */
typedef struct MediaPairSetup {
  const char* codecs;          /* the caller's offer, in order */
  const char* answerer_codecs; /* the answering stack's codecs, in order */
  TovrekSrtp srtp;             /* the call's and the answering stack's */
  TovrekIce ice;               /* the call's and the answering stack's; 0 for none */
  TovrekToggle feedback;       /* RTCP feedback asked for by both ends of the call; 0 for none */
} MediaPairSetup;

typedef struct MediaPair {
  LoopbackHost caller;
  LoopbackHost answerer;
  TovrekHandle placed;
  TovrekHandle incoming;
  size_t caller_media_started;
  size_t answerer_media_started;
  uint32_t media_failed;
} MediaPair;

typedef int (*MediaReady)(MediaPair* pair);

/* The two stacks, and a call between them placed from `caller_leg` and
 * answered at `answerer_leg`. 0 once both ends have confirmed it and its
 * media started at both. */
int media_pair_call(MediaPair* pair, const MediaPairSetup* setup, const MediaLeg* caller_leg,
                    const MediaLeg* answerer_leg);
/* Turns both hosts until `ready`; 0 past a generous deadline. */
int media_turn_until(MediaPair* pair, MediaReady ready);
/* Both ends saw the call end. */
int media_pair_ended(MediaPair* pair);
/* A new media handle of `call`, checked. */
TovrekHandle media_handle(LoopbackHost* host, TovrekHandle call);
void media_pair_close(MediaPair* pair);

#endif
