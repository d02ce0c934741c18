/* A host for one stack on 127.0.0.1, through tovrek.h alone: a UDP socket as
 * the main transport, TCP and TLS listeners whose connections are bound as
 * they are accepted, connections opened when the stack asks (kind 18), name
 * lookups answered from a table (kind 29), and a loop that feeds what
 * arrives, polls and drains tovrek_stack_poll_transmit into the sockets.
 * Peers run as child processes, each killed by its pid at its deadline. */
#ifndef TOVREK_TEST_LOOPBACK_HOST_H
#define TOVREK_TEST_LOOPBACK_HOST_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <openssl/ssl.h>

#include "tovrek.h"

#define LOOPBACK_MAX_CONNECTIONS 16
#define LOOPBACK_MAX_RESOLVES 8
#define LOOPBACK_MAX_PENDING 16

typedef struct LoopbackConnection {
  int fd;
  SSL* ssl; /* null for plain TCP */
  uint32_t transport;
  uint32_t protocol;
} LoopbackConnection;

/* A name the stack may ask about, and the answer it gets. */
typedef struct LoopbackResolve {
  const char* host;
  const char* addresses;
  uint32_t protocol;
} LoopbackResolve;

/* A kind 18 or 29 the last poll raised, acted on once the poll returned. */
typedef struct LoopbackRequest {
  uint32_t kind;
  uint32_t protocol;
  char destination[TOVREK_ADDRESS_BYTES];
  char host[256];
  TovrekHandle dialog;
} LoopbackRequest;

typedef struct LoopbackHost {
  TovrekHandle stack;
  uint64_t started_ms;
  int udp_fd;
  uint16_t udp_port;
  int tcp_listen_fd;
  uint16_t tcp_port;
  int tls_listen_fd;
  uint16_t tls_port;
  SSL_CTX* tls_server;
  LoopbackConnection connections[LOOPBACK_MAX_CONNECTIONS];
  size_t connection_count;
  uint32_t next_transport;
  /* Stream reads are fed in chunks of at most this many bytes (1: every byte apart). */
  size_t stream_chunk;
  LoopbackResolve resolves[LOOPBACK_MAX_RESOLVES];
  size_t resolve_count;
  LoopbackRequest pending[LOOPBACK_MAX_PENDING];
  size_t pending_count;
  /* What the host saw. */
  size_t responses_200_sent;
  size_t malformed_reads;
  size_t transport_failed_events;
  /* The NAT mapping events (kind 39) seen, and what the latest said. */
  size_t nat_events;
  uint32_t nat_mapping;
  uint32_t nat_signalling;
  char nat_local[TOVREK_ADDRESS_BYTES];
  char nat_mapped[TOVREK_ADDRESS_BYTES];
  /* Calls confirmed (kind 6) and ended (kind 14), and the first INVITE sent
   * over UDP with the address it went to. */
  size_t calls_confirmed;
  size_t calls_ended;
  char first_invite[8192];
  size_t first_invite_len;
  char first_invite_to[TOVREK_ADDRESS_BYTES];
  /* Optional, set after loopback_open: every event the stack raises, and
     every datagram it hands out on the main transport with its destination. */
  void (*on_event)(const TovrekEvent* event, void* arg);
  void (*on_datagram)(const uint8_t* data, size_t len, const char* destination, void* arg);
  void* hook_arg;
} LoopbackHost;

/* Binds the UDP socket and a TCP listener on free loopback ports and creates
 * a stack whose main transport is that UDP socket. 0 on success. */
int loopback_open(LoopbackHost* host);
/* The same, with `adjust` changing the config before the stack is created. */
int loopback_open_with(LoopbackHost* host, void (*adjust)(TovrekStackConfig* config, void* arg), void* arg);
/* Adds a TLS listener with this certificate and key (PEM files). 0 on success. */
int loopback_listen_tls(LoopbackHost* host, const char* certificate, const char* key);
void loopback_close(LoopbackHost* host);

/* Adds sip:alice@127.0.0.1 with its contact on the host's UDP port and
 * `registrar` (host:port) as registrar; its handle, or none. */
TovrekHandle loopback_add_account(LoopbackHost* host, const char* registrar);

/* Milliseconds since the host opened: the stack's clock. */
uint64_t loopback_now(const LoopbackHost* host);

/* One turn: waits at most `wait_ms` for a socket to be readable, feeds what
 * came, polls the stack, acts on kinds 18 and 29, drains the transmit queue. */
void loopback_turn(LoopbackHost* host, int wait_ms);

/* A peer process. */
typedef struct LoopbackPeer {
  pid_t pid;
  uint64_t deadline_ms; /* on the host's clock */
  int status;           /* exit status once ended; -1 when killed or not ended */
  int ended;
} LoopbackPeer;

/* Starts argv[0] with its output to `log_path`, in a process group of its
 * own; it is killed by its pid when `limit_ms` has passed. 0 on success. */
int loopback_spawn(LoopbackHost* host, LoopbackPeer* peer, char* const argv[], const char* log_path, uint64_t limit_ms);
/* Turns the host until the peer ends or its deadline passes (then it is
 * killed). Returns the peer's exit status, -1 when it was killed. */
int loopback_run_peer(LoopbackHost* host, LoopbackPeer* peer);
/* Turns the host until `ready` returns non-zero or `limit_ms` passes. */
int loopback_run_until(LoopbackHost* host, int (*ready)(LoopbackHost*, void*), void* arg, uint64_t limit_ms);
/* Whether the peer has ended; reaps it when it has. */
int loopback_peer_ended(LoopbackPeer* peer);
/* Kills the peer by its pid when it still runs, and reaps it. */
void loopback_stop(LoopbackPeer* peer);

/* A free loopback port of that socket type (SOCK_DGRAM or SOCK_STREAM),
 * from below the kernel's ephemeral range, so no socket bound to port 0 and
 * no outgoing connection takes it before the peer binds it. */
uint16_t loopback_free_port(int type);
/* A loopback port free for both UDP and TCP at once, for a peer that
 * listens on both. */
uint16_t loopback_free_port_both(void);
/* Whether a TCP connect to 127.0.0.1:port is accepted: a listener is up. */
int loopback_tcp_answers(uint16_t port);

#endif
