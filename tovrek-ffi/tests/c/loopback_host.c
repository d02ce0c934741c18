#define _GNU_SOURCE
#include "loopback_host.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>

#include "harness.h"

/* Monotonic, so a change of the wall clock cannot shift deadlines or the stack's time. 12 s and
   345678901 ns give 12345. */
static uint64_t monotonic_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

uint64_t loopback_now(const LoopbackHost* host) { return monotonic_ms() - host->started_ms; }

static int loopback_socket(int type, uint16_t port, uint16_t* bound) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  /* getsockname overwrites addr with the address really bound, which is how a caller passing port
     0 learns the kernel's choice through `bound`. Only stream sockets listen; a datagram socket is
     ready once bound. */
  if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || getsockname(fd, (struct sockaddr*)&addr, &len) != 0 ||
      (type == SOCK_STREAM && listen(fd, 8) != 0)) {
    close(fd);
    return -1;
  }
  if (bound != NULL) *bound = ntohs(addr.sin_port);
  return fd;
}

/* The kernel hands out the ports of its ephemeral range to every bind to
 * port 0 and every outgoing connection, so one picked there can be taken by
 * another test's socket before the peer binds it. Ports for peers come from
 * below that range instead: from a start that differs between processes, one
 * after another. 0 (the kernel's choice) where the range leaves too little
 * below it. */
static uint16_t unassigned_port(void) {
  static unsigned first_ephemeral, next;
  /* Zero marks the first call: the range is read once per process and kept. A file that is absent
     or does not parse leaves 32768 as the lower end. */
  if (first_ephemeral == 0) {
    first_ephemeral = 32768;
    FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (f != NULL) {
      if (fscanf(f, "%u", &first_ephemeral) != 1) first_ephemeral = 32768;
      fclose(f);
    }
    /* The multiplication wraps and spreads neighbouring process ids far apart. With 32 bits and a
       range starting at 32768, pid 1 starts at port 15713 and pid 2 at 32418, so tests running
       side by side seldom try the same ports. */
    next = (unsigned)getpid() * 2654435761u;
  }
  /* Below 11000 fewer than 1000 ports would remain above 10000. Otherwise the result lies from
     10000 up to one below the ephemeral range: 10000 to 32767 for a start of 32768. */
  if (first_ephemeral < 11000) return 0;
  return (uint16_t)(10000 + next++ % (first_ephemeral - 10000));
}

/* A port free for `type`, and for TCP too when `and_tcp`. */
static uint16_t free_port(int type, int and_tcp) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    uint16_t port = 0;
    const int fd = loopback_socket(type, unassigned_port(), &port);
    /* A port already in use fails to bind, and the next attempt moves on because unassigned_port
       advances with each call. After 200 failures the result is 0, which callers must not take for
       a port. */
    if (fd < 0) continue;
    /* The first socket stays open while TCP is tried on the same number, so both are known to be
       free at the same moment. Both are closed before the return, leaving the port for the peer to
       bind. */
    const int tcp = and_tcp ? loopback_socket(SOCK_STREAM, port, NULL) : -1;
    close(fd);
    if (!and_tcp) return port;
    if (tcp >= 0) {
      close(tcp);
      return port;
    }
  }
  return 0;
}

uint16_t loopback_free_port(int type) { return free_port(type, 0); }

uint16_t loopback_free_port_both(void) { return free_port(SOCK_DGRAM, 1); }

int loopback_tcp_answers(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ok = connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0;
  close(fd);
  return ok;
}

static void address_text(const struct sockaddr_in* addr, char* out, size_t room) {
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr->sin_addr, ip, sizeof ip);
  snprintf(out, room, "%s:%u", ip, (unsigned)ntohs(addr->sin_port));
}

static int parse_address(const char* text, struct sockaddr_in* addr) {
  char ip[64];
  const char* colon = strrchr(text, ':');
  if (colon == NULL || (size_t)(colon - text) >= sizeof ip) return -1;
  memcpy(ip, text, (size_t)(colon - text));
  ip[colon - text] = '\0';
  memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_port = htons((uint16_t)atoi(colon + 1));
  return inet_pton(AF_INET, ip, &addr->sin_addr) == 1 ? 0 : -1;
}

static void loopback_event(const TovrekEvent* event, void* user_data) {
  LoopbackHost* host = (LoopbackHost*)user_data;
  /* The hook runs before the counters below change, so a hook that reads them sees the totals
     without the current event. */
  if (host->on_event != NULL) host->on_event(event, host->hook_arg);
  if (event->kind == TOVREK_EVENT_KIND_TRANSPORT_FAILED) ++host->transport_failed_events;
  if (event->kind == TOVREK_EVENT_KIND_CALL_CONFIRMED) ++host->calls_confirmed;
  if (event->kind == TOVREK_EVENT_KIND_CALL_ENDED) ++host->calls_ended;
  if (event->kind == TOVREK_EVENT_KIND_NAT_MAPPING) {
    const TovrekNatEvent* n = &event->payload.nat;
    ++host->nat_events;
    host->nat_mapping = n->mapping;
    host->nat_signalling = n->signalling;
    /* The event's strings come with a length, which bounds the copy instead of a terminator; a
       null pointer is stored as an empty string. */
    snprintf(host->nat_local, sizeof host->nat_local, "%.*s", (int)n->local_len, n->local ? n->local : "");
    snprintf(host->nat_mapped, sizeof host->nat_mapped, "%.*s", (int)n->mapped_len, n->mapped ? n->mapped : "");
    return;
  }
  if (event->kind != TOVREK_EVENT_KIND_TRANSPORT_WANTED && event->kind != TOVREK_EVENT_KIND_RESOLVE_NEEDED) return;
  /* With 16 requests already queued, a further one is dropped and the stack gets no answer to it
     from this host. */
  if (host->pending_count >= LOOPBACK_MAX_PENDING) return;
  LoopbackRequest* r = &host->pending[host->pending_count++];
  memset(r, 0, sizeof *r);
  r->kind = event->kind;
  if (event->kind == TOVREK_EVENT_KIND_TRANSPORT_WANTED) {
    const TovrekTransportWantedEvent* w = &event->payload.transport_wanted;
    /* At most one byte less than the array is copied, so the memset above leaves a terminating
       zero even when the text is cut. */
    size_t n = w->destination_len < sizeof r->destination - 1 ? w->destination_len : sizeof r->destination - 1;
    memcpy(r->destination, w->destination, n);
    r->protocol = w->protocol;
  } else {
    const TovrekResolveEvent* q = &event->payload.resolve;
    size_t n = q->host_len < sizeof r->host - 1 ? q->host_len : sizeof r->host - 1;
    memcpy(r->host, q->host, n);
    r->dialog = q->dialog;
    r->protocol = q->protocol;
  }
}

int loopback_open(LoopbackHost* host) { return loopback_open_with(host, NULL, NULL); }

int loopback_open_with(LoopbackHost* host, void (*adjust)(TovrekStackConfig* config, void* arg), void* arg) {
  memset(host, 0, sizeof *host);
  host->started_ms = monotonic_ms();
  /* 0 is a valid descriptor, so -1 stands for no TLS listener; loopback_turn and loopback_close
     test for it. */
  host->tls_listen_fd = -1;
  host->next_transport = 1;
  /* As large as the buffer in feed_read, so by default each read is passed on whole. A test that
     lowers it must keep it above 0, because feed_read advances by this amount. */
  host->stream_chunk = 65535;
  /* The sockets come before the stack because its bind address must name the port the kernel just
     chose. */
  host->udp_fd = loopback_socket(SOCK_DGRAM, 0, &host->udp_port);
  host->tcp_listen_fd = loopback_socket(SOCK_STREAM, 0, &host->tcp_port);
  if (host->udp_fd < 0 || host->tcp_listen_fd < 0) return -1;
  char bind_text[32];
  snprintf(bind_text, sizeof bind_text, "127.0.0.1:%u", (unsigned)host->udp_port);
  TovrekStackConfig config = harness_config(NULL);
  config.event_callback = loopback_event;
  config.event_user_data = host;
  config.bind_address = bind_text;
  config.bind_address_len = strlen(bind_text);
  /* Runs after the defaults are filled in, so it can override any of them, the callback and its
     user data included. Replacing those cuts the host off from the events it relies on. */
  if (adjust != NULL) adjust(&config, arg);
  if (tovrek_stack_create(&config, &host->stack) != TOVREK_STATUS_OK) return -1;
  /* The TCP listener shares the main transport's address for what it accepts. */
  return 0;
}

TovrekHandle loopback_add_account(LoopbackHost* host, const char* registrar) {
  char contact[64];
  snprintf(contact, sizeof contact, "sip:alice@127.0.0.1:%u", (unsigned)host->udp_port);
  TovrekAccountConfig config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.aor = "sip:alice@127.0.0.1";
  config.aor_len = strlen(config.aor);
  config.contact = contact;
  config.contact_len = strlen(contact);
  config.registrar_address = registrar;
  config.registrar_address_len = strlen(registrar);
  TovrekHandle account = TOVREK_HANDLE_NONE;
  CHECK_STATUS(tovrek_account_add(host->stack, &config, &account), TOVREK_STATUS_OK);
  return account;
}

int loopback_listen_tls(LoopbackHost* host, const char* certificate, const char* key) {
  host->tls_server = SSL_CTX_new(TLS_server_method());
  /* The certificate is loaded first so that OpenSSL can check the private key against it; a key
     that does not match fails here rather than at the first handshake. After a failure the context
     stays in the host and loopback_close frees it. */
  if (host->tls_server == NULL || SSL_CTX_use_certificate_chain_file(host->tls_server, certificate) != 1 ||
      SSL_CTX_use_PrivateKey_file(host->tls_server, key, SSL_FILETYPE_PEM) != 1) {
    return -1;
  }
  host->tls_listen_fd = loopback_socket(SOCK_STREAM, 0, &host->tls_port);
  return host->tls_listen_fd < 0 ? -1 : 0;
}

/* The TLS shutdown notice has to go out while the descriptor is still open. SSL_free does not
   close a descriptor set with SSL_set_fd, hence the separate close. The slot stays in the array
   with fd -1, which the poll loop and connection_of skip, and a second call does nothing. */
static void drop_connection(LoopbackConnection* c) {
  if (c->ssl != NULL) {
    SSL_shutdown(c->ssl);
    SSL_free(c->ssl);
  }
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
  c->ssl = NULL;
}

void loopback_close(LoopbackHost* host) {
  for (size_t i = 0; i < host->connection_count; ++i) drop_connection(&host->connections[i]);
  if (host->stack != TOVREK_HANDLE_NONE) tovrek_stack_destroy(host->stack);
  if (host->udp_fd >= 0) close(host->udp_fd);
  if (host->tcp_listen_fd >= 0) close(host->tcp_listen_fd);
  if (host->tls_listen_fd >= 0) close(host->tls_listen_fd);
  if (host->tls_server != NULL) SSL_CTX_free(host->tls_server);
  host->stack = TOVREK_HANDLE_NONE;
}

/* Binds a connected socket under the next transport number. */
static LoopbackConnection* bind_connection(LoopbackHost* host, int fd, SSL* ssl, uint32_t protocol) {
  /* Dropped connections keep their slots, so the limit of 16 counts all connections bound since
     the host opened, not those open now. */
  if (host->connection_count >= LOOPBACK_MAX_CONNECTIONS) {
    close(fd);
    return NULL;
  }
  struct sockaddr_in local, remote;
  socklen_t len = sizeof local;
  getsockname(fd, (struct sockaddr*)&local, &len);
  /* getsockname stored the size it wrote in len, so it is set again before it serves as the room
     for the remote address. */
  len = sizeof remote;
  getpeername(fd, (struct sockaddr*)&remote, &len);
  char local_text[64], remote_text[64];
  address_text(&local, local_text, sizeof local_text);
  address_text(&remote, remote_text, sizeof remote_text);
  LoopbackConnection* c = &host->connections[host->connection_count++];
  c->fd = fd;
  c->ssl = ssl;
  c->protocol = protocol;
  c->transport = host->next_transport++;
  CHECK_STATUS(tovrek_stack_transport_bind(host->stack, c->transport, protocol, local_text, strlen(local_text),
                                           remote_text, strlen(remote_text), loopback_now(host), NULL),
               TOVREK_STATUS_OK);
  return c;
}

static void accept_on(LoopbackHost* host, int listener, int tls) {
  int fd = accept(listener, NULL, NULL);
  if (fd < 0) return;
  SSL* ssl = NULL;
  if (tls) {
    ssl = SSL_new(host->tls_server);
    SSL_set_fd(ssl, fd);
    /* The accepted socket is blocking, so the whole host waits here until the handshake ends. The
       TLS client must therefore run in another process or thread. The stack hears nothing of a
       handshake that fails. */
    if (SSL_accept(ssl) != 1) {
      ERR_print_errors_fp(stderr);
      SSL_free(ssl);
      close(fd);
      return;
    }
  }
  bind_connection(host, fd, ssl, tls ? TOVREK_TRANSPORT_TLS : TOVREK_TRANSPORT_TCP);
}

static void feed_read(LoopbackHost* host, LoopbackConnection* c) {
  uint8_t buffer[65535];
  /* TLS may hold decrypted bytes the socket no longer signals: take them all. */
  do {
  ssize_t got = c->ssl != NULL ? SSL_read(c->ssl, buffer, sizeof buffer) : read(c->fd, buffer, sizeof buffer);
  /* End of stream and read errors are handled alike: the stack is told first, while the transport
     number is still at hand, and then the connection is dropped. */
  if (got <= 0) {
    CHECK_STATUS(tovrek_stack_stream_closed(host->stack, c->transport, loopback_now(host)), TOVREK_STATUS_OK);
    drop_connection(c);
    return;
  }
  for (size_t at = 0; at < (size_t)got; at += host->stream_chunk) {
    /* The last piece may be shorter: 10 bytes with a chunk of 4 go in as 4, 4 and 2. The status is
       checked for each piece, so one read can add more than one to malformed_reads. */
    size_t n = (size_t)got - at < host->stream_chunk ? (size_t)got - at : host->stream_chunk;
    TovrekStatus status = tovrek_stack_receive_stream(host->stack, c->transport, buffer + at, n, loopback_now(host));
    if (status == TOVREK_STATUS_INVALID_ARGUMENT) ++host->malformed_reads;
    else CHECK_STATUS(status, TOVREK_STATUS_OK);
  }
  } while (c->ssl != NULL && SSL_pending(c->ssl) > 0);
}

static void feed_datagram(LoopbackHost* host) {
  uint8_t buffer[65535];
  struct sockaddr_in from;
  socklen_t len = sizeof from;
  ssize_t got = recvfrom(host->udp_fd, buffer, sizeof buffer, 0, (struct sockaddr*)&from, &len);
  /* Skips empty datagrams as well as errors. The buffer exceeds the largest IPv4 UDP payload of
     65507 bytes, so no datagram is cut. */
  if (got <= 0) return;
  char from_text[64];
  address_text(&from, from_text, sizeof from_text);
  TovrekStatus status = tovrek_stack_receive_datagram(host->stack, TOVREK_TRANSPORT_MAIN, buffer, (size_t)got,
                                                      from_text, strlen(from_text), NULL, 0, loopback_now(host));
  if (status == TOVREK_STATUS_INVALID_ARGUMENT) ++host->malformed_reads;
  else CHECK_STATUS(status, TOVREK_STATUS_OK);
}

static LoopbackConnection* connection_of(LoopbackHost* host, uint32_t transport) {
  for (size_t i = 0; i < host->connection_count; ++i) {
    if (host->connections[i].transport == transport && host->connections[i].fd >= 0) return &host->connections[i];
  }
  return NULL;
}

/* Repeats after a short write: of 1000 bytes with 600 taken, the other 400 go next. An error
   abandons the rest without a report. */
static void write_all(LoopbackConnection* c, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t put = c->ssl != NULL ? SSL_write(c->ssl, data, (int)len) : write(c->fd, data, len);
    if (put <= 0) return;
    data += put;
    len -= (size_t)put;
  }
}

static void drain_transmit(LoopbackHost* host) {
  static uint8_t data[65536];
  for (;;) {
    char destination[TOVREK_ADDRESS_BYTES];
    char source[TOVREK_ADDRESS_BYTES];
    TovrekTransmit t;
    memset(&t, 0, sizeof t);
    t.size = sizeof t;
    t.data = data;
    t.capacity = sizeof data;
    t.destination = destination;
    t.destination_capacity = sizeof destination;
    t.source = source;
    t.source_capacity = sizeof source;
    CHECK_STATUS(tovrek_stack_poll_transmit(host->stack, &t), TOVREK_STATUS_OK);
    /* A length of zero means the stack has nothing more to send and is the only way out of the
       loop. */
    if (t.len == 0) return;
    if (t.len >= 15 && memcmp(data, "SIP/2.0 200 ", 12) == 0) ++host->responses_200_sent;
    if (t.transport == TOVREK_TRANSPORT_MAIN) {
      if (host->on_datagram != NULL) host->on_datagram(data, t.len, destination, host->hook_arg);
      struct sockaddr_in to;
      /* A stored length of zero means none was captured yet, so later INVITEs and retransmissions
         leave the first in place. One larger than the array is passed over. Use first_invite_len
         for the end, since no terminator is added. */
      if (host->first_invite_len == 0 && t.len >= 7 && t.len <= sizeof host->first_invite &&
          memcmp(data, "INVITE ", 7) == 0) {
        memcpy(host->first_invite, data, t.len);
        host->first_invite_len = t.len;
        snprintf(host->first_invite_to, sizeof host->first_invite_to, "%.*s", (int)t.destination_len, destination);
      }
      if (parse_address(destination, &to) == 0) {
        sendto(host->udp_fd, data, t.len, 0, (struct sockaddr*)&to, sizeof to);
      }
      continue;
    }
    LoopbackConnection* c = connection_of(host, t.transport);
    if (c != NULL) write_all(c, data, t.len);
  }
}

static void act_on_requests(LoopbackHost* host) {
  size_t count = host->pending_count;
  host->pending_count = 0;
  for (size_t i = 0; i < count; ++i) {
    LoopbackRequest* r = &host->pending[i];
    if (r->kind == TOVREK_EVENT_KIND_TRANSPORT_WANTED) {
      struct sockaddr_in to;
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (parse_address(r->destination, &to) != 0 || connect(fd, (struct sockaddr*)&to, sizeof to) != 0) {
        close(fd);
        /* A failed connect takes a transport number too, because the stack is told of the failure
           under a number of its own. */
        uint32_t number = host->next_transport++;
        tovrek_stack_transport_failed(host->stack, number, TOVREK_TRANSPORT_ERROR_REFUSED, loopback_now(host));
        continue;
      }
      bind_connection(host, fd, NULL, r->protocol);
      continue;
    }
    /* Each row with the same name is delivered in a call of its own, with the row's protocol
       rather than the one in the request. A name without a row gets no answer. */
    for (size_t k = 0; k < host->resolve_count; ++k) {
      const LoopbackResolve* answer = &host->resolves[k];
      if (strcmp(answer->host, r->host) != 0) continue;
      tovrek_stack_resolved(host->stack, r->dialog, answer->addresses, strlen(answer->addresses), answer->protocol);
    }
  }
}

void loopback_turn(LoopbackHost* host, int wait_ms) {
  struct pollfd fds[3 + LOOPBACK_MAX_CONNECTIONS];
  LoopbackConnection* owners[3 + LOOPBACK_MAX_CONNECTIONS];
  nfds_t n = 0;
  int listeners[3] = {host->udp_fd, host->tcp_listen_fd, host->tls_listen_fd};
  for (int i = 0; i < 3; ++i) {
    if (listeners[i] < 0) continue;
    /* A null owner marks the UDP socket or a listener. Pointers to connections stay valid through
       the turn because the array is fixed and slots do not move; a connection accepted below is
       first polled in the next turn. */
    owners[n] = NULL;
    fds[n].fd = listeners[i];
    fds[n].events = POLLIN;
    fds[n++].revents = 0;
  }
  for (size_t i = 0; i < host->connection_count; ++i) {
    if (host->connections[i].fd < 0) continue;
    owners[n] = &host->connections[i];
    fds[n].fd = host->connections[i].fd;
    fds[n].events = POLLIN;
    fds[n++].revents = 0;
  }
  if (poll(fds, n, wait_ms) > 0) {
    for (nfds_t i = 0; i < n; ++i) {
      /* poll reports hang-ups and errors without being asked. Reading then lets feed_read see the
         end and drop the connection; otherwise poll would return at once on every turn. */
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (owners[i] != NULL) feed_read(host, owners[i]);
      else if (fds[i].fd == host->udp_fd) feed_datagram(host);
      else accept_on(host, fds[i].fd, fds[i].fd == host->tls_listen_fd);
    }
  }
  /* The order lets one turn finish the work: requests queued while feeding or polling are acted on
     next, and output caused by that is drained last. */
  harness_poll(host->stack, loopback_now(host));
  act_on_requests(host);
  drain_transmit(host);
}

int loopback_spawn(LoopbackHost* host, LoopbackPeer* peer, char* const argv[], const char* log_path, uint64_t limit_ms) {
  memset(peer, 0, sizeof *peer);
  peer->status = -1;
  peer->deadline_ms = loopback_now(host) + limit_ms;
  peer->pid = fork();
  if (peer->pid < 0) return -1;
  if (peer->pid == 0) {
    /* Parent and child both set the group, so it exists whichever runs first and loopback_stop can
       signal it right after the spawn. */
    setpgid(0, 0);
    int out = open(log_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (in >= 0) dup2(in, 0);
    execvp(argv[0], argv);
    /* Reached only when execvp fails; the peer then ends with status 127. _exit keeps the child
       from flushing stdio buffers copied from the parent. */
    _exit(127);
  }
  setpgid(peer->pid, peer->pid);
  return 0;
}

int loopback_peer_ended(LoopbackPeer* peer) {
  /* A peer that was never started counts as ended, so waiting loops stop. The flag also prevents a
     second waitpid on a process id that was already reaped. */
  if (peer->ended || peer->pid <= 0) return 1;
  int status = 0;
  if (waitpid(peer->pid, &status, WNOHANG) != peer->pid) return 0;
  peer->ended = 1;
  peer->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return 1;
}

void loopback_stop(LoopbackPeer* peer) {
  if (loopback_peer_ended(peer)) return;
  /* The peer's own group: its workers go with it. */
  kill(-peer->pid, SIGKILL);
  /* SIGKILL cannot be caught or ignored, so this blocking wait is short, and it leaves no zombie
     behind. */
  waitpid(peer->pid, NULL, 0);
  peer->ended = 1;
  peer->status = -1;
}

int loopback_run_peer(LoopbackHost* host, LoopbackPeer* peer) {
  while (!loopback_peer_ended(peer)) {
    if (loopback_now(host) >= peer->deadline_ms) {
      loopback_stop(peer);
      break;
    }
    loopback_turn(host, 10);
  }
  /* What the peer's last message brought is answered before the result counts. */
  loopback_turn(host, 0);
  return peer->status;
}

int loopback_run_until(LoopbackHost* host, int (*ready)(LoopbackHost*, void*), void* arg, uint64_t limit_ms) {
  uint64_t deadline = loopback_now(host) + limit_ms;
  /* The condition is tested before the deadline, so success on the last turn still counts, and a
     limit of 0 tests once without turning the host. */
  while (!ready(host, arg)) {
    if (loopback_now(host) >= deadline) return 0;
    loopback_turn(host, 10);
  }
  return 1;
}
