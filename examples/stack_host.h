/* One stack as a host runs it: its own UDP socket for SIP on 127.0.0.1, the
 * events it raises kept as the example needs them, and one turn of its loop:
 * feed what arrived, poll, send what the stack hands out. */
#ifndef TOVREK_EXAMPLE_STACK_HOST_H
#define TOVREK_EXAMPLE_STACK_HOST_H

#include <stddef.h>
#include <stdint.h>

#include <tovrek.h>

#include "audio_leg.h"

typedef struct StackHost {
  const char* name;
  TovrekHandle stack;
  int fd;
  char address[32]; /* where its SIP socket is bound, host:port */
  uint64_t next_poll_ms;
  TovrekHandle account;
  AudioLeg leg; /* the audio of its current call; fd -1 when none */
  /* What its events said. */
  size_t registered;        /* kind 2 with state 3 */
  uint32_t registration_failure;
  TovrekHandle incoming;    /* the last kind 3 */
  TovrekHandle call;        /* the call its kinds 6, 14 and 21 are counted for */
  size_t confirmed;         /* kind 6 */
  size_t ended;             /* kind 14 */
  size_t media_started;     /* kind 21 */
  TovrekMediaEvent media;   /* the last kind 21's payload (its reason not kept) */
  uint32_t media_failed;    /* the last kind 24's fault */
  char answer_sdp[2048];    /* the body of the message behind the last kind 6 */
  char first_invite_from[TOVREK_ADDRESS_BYTES]; /* where the first INVITE it received came from */
} StackHost;

/* Binds the SIP socket and creates the stack. `srtp` is its calls' default;
 * both stacks ask for RTCP on the RTP port. 0 on success. */
int stack_host_open(StackHost* host, const char* name, TovrekSrtp srtp);
void stack_host_close(StackHost* host);

/* Adds the account sip:<user>@<domain>. With a registrar (host:port) it
 * registers at sip:<domain> there, answering challenges with `password`;
 * without one its requests go to `peer`. 0 on success. */
int stack_host_account(StackHost* host, const char* user, const char* domain, const char* registrar,
                       const char* password, const char* peer);

/* One turn of both hosts: waits at most `wait_ms` for any of their sockets,
 * feeds what came, polls each stack that is due or took input, runs the
 * audio of their calls and sends what the stacks and calls hand out. */
void stack_hosts_turn(StackHost* a, StackHost* b, int wait_ms);

/* The calling thread's last error. */
const char* last_error(void);

#endif
