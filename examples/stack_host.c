#define _GNU_SOURCE
#include "stack_host.h"

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "udp.h"

/* How long a stack that asked for no deadline waits for input at most. */
#define STACK_IDLE_POLL_MS 1000

const char* last_error(void) {
  static char text[1024];
  if (tovrek_last_error_message(text, sizeof text, NULL) != TOVREK_STATUS_OK) return "(longer than the buffer)";
  return text;
}

static void keep_answer(StackHost* host, const TovrekEvent* event) {
  host->answer_sdp[0] = '\0';
  if (event->message == NULL) return;
  const char* text = (const char*)event->message;
  for (size_t i = 0; i + 4 <= event->message_len; ++i) {
    if (memcmp(text + i, "\r\n\r\n", 4) != 0) continue;
    size_t len = event->message_len - i - 4;
    if (len >= sizeof host->answer_sdp) len = sizeof host->answer_sdp - 1;
    memcpy(host->answer_sdp, text + i + 4, len);
    host->answer_sdp[len] = '\0';
    return;
  }
}

/* Events are handed to the host during tovrek_stack_poll; what they point at
   lives only until the callback returns, so the example copies what it needs. */
static void on_event(const TovrekEvent* event, void* user_data) {
  StackHost* host = (StackHost*)user_data;
  switch (event->kind) {
    case TOVREK_EVENT_KIND_REGISTRATION_CHANGED:
      if (event->payload.registration.state == TOVREK_REGISTRATION_STATE_REGISTERED) ++host->registered;
      if (event->payload.registration.state == TOVREK_REGISTRATION_STATE_FAILED) {
        host->registration_failure = event->payload.registration.status_code;
        if (host->registration_failure == 0) host->registration_failure = 1;
      }
      break;
    case TOVREK_EVENT_KIND_INCOMING_CALL:
      host->incoming = event->call;
      host->call = event->call;
      break;
    case TOVREK_EVENT_KIND_CALL_CONFIRMED:
      if (event->call != host->call) break;
      ++host->confirmed;
      keep_answer(host, event);
      break;
    case TOVREK_EVENT_KIND_CALL_ENDED:
      if (event->call == host->call) ++host->ended;
      break;
    case TOVREK_EVENT_KIND_MEDIA_STARTED:
      if (event->call != host->call) break;
      ++host->media_started;
      host->media = event->payload.media;
      host->media.reason = NULL;
      host->media.reason_len = 0;
      break;
    case TOVREK_EVENT_KIND_MEDIA_FAILED:
      host->media_failed = event->payload.media.fault ? event->payload.media.fault : 1;
      fprintf(stderr, "%s: media failed: %.*s\n", host->name, (int)event->payload.media.reason_len,
              event->payload.media.reason ? event->payload.media.reason : "");
      break;
    default:
      break;
  }
}

int stack_host_open(StackHost* host, const char* name, TovrekSrtp srtp) {
  memset(host, 0, sizeof *host);
  host->name = name;
  host->stack = TOVREK_HANDLE_NONE;
  host->account = TOVREK_HANDLE_NONE;
  host->incoming = TOVREK_HANDLE_NONE;
  host->call = TOVREK_HANDLE_NONE;
  host->leg.fd = -1;
  host->leg.media = TOVREK_HANDLE_NONE;
  host->fd = udp_open(host->address, sizeof host->address);
  if (host->fd < 0) return -1;
  /* Every branch, tag, Call-ID and media key derives from the platform's generator. */
  uint8_t entropy[32], media_seed[32];
  if (getrandom(entropy, sizeof entropy, 0) != (ssize_t)sizeof entropy ||
      getrandom(media_seed, sizeof media_seed, 0) != (ssize_t)sizeof media_seed) {
    return -1;
  }
  TovrekStackConfig config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.event_callback = on_event;
  config.event_user_data = host;
  config.transport = TOVREK_TRANSPORT_UDP;
  config.bind_address = host->address;
  config.bind_address_len = strlen(host->address);
  config.entropy = entropy;
  config.entropy_len = sizeof entropy;
  config.media_seed = media_seed;
  config.media_seed_len = sizeof media_seed;
  config.offer_rtcp_mux = TOVREK_TOGGLE_ON;
  config.srtp = srtp;
  const TovrekStatus status = tovrek_stack_create(&config, &host->stack);
  memset(entropy, 0, sizeof entropy);
  memset(media_seed, 0, sizeof media_seed);
  return status == TOVREK_STATUS_OK ? 0 : -1;
}

void stack_host_close(StackHost* host) {
  audio_leg_close(&host->leg);
  if (host->stack != TOVREK_HANDLE_NONE) tovrek_stack_destroy(host->stack);
  host->stack = TOVREK_HANDLE_NONE;
  if (host->fd >= 0) close(host->fd);
  host->fd = -1;
}

int stack_host_account(StackHost* host, const char* user, const char* domain, const char* registrar,
                       const char* password, const char* peer) {
  char aor[128], contact[128], registrar_uri[128];
  snprintf(aor, sizeof aor, "sip:%s@%s", user, domain);
  snprintf(contact, sizeof contact, "sip:%s@%s", user, host->address);
  snprintf(registrar_uri, sizeof registrar_uri, "sip:%s", domain);
  TovrekAccountConfig config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.aor = aor;
  config.aor_len = strlen(aor);
  config.contact = contact;
  config.contact_len = strlen(contact);
  if (registrar != NULL) {
    config.registrar = registrar_uri;
    config.registrar_len = strlen(registrar_uri);
    config.registrar_address = registrar;
    config.registrar_address_len = strlen(registrar);
    config.auth_user = user;
    config.auth_user_len = strlen(user);
    config.auth_password = (const uint8_t*)password;
    config.auth_password_len = password != NULL ? strlen(password) : 0;
  } else {
    /* No registrar: a line whose requests go straight to the peer. */
    config.registrar_address = peer;
    config.registrar_address_len = strlen(peer);
  }
  if (tovrek_account_add(host->stack, &config, &host->account) != TOVREK_STATUS_OK) return -1;
  if (registrar != NULL && tovrek_account_register(host->stack, host->account, monotonic_ms()) != TOVREK_STATUS_OK) {
    return -1;
  }
  return 0;
}

static void send_transmits(StackHost* host) {
  static uint8_t data[65536];
  for (;;) {
    char destination[TOVREK_ADDRESS_BYTES];
    TovrekTransmit t;
    memset(&t, 0, sizeof t);
    t.size = sizeof t;
    t.data = data;
    t.capacity = sizeof data;
    t.destination = destination;
    t.destination_capacity = sizeof destination;
    if (tovrek_stack_poll_transmit(host->stack, &t) != TOVREK_STATUS_OK || t.len == 0) break;
    /* One UDP socket is this stack's only transport. */
    if (t.transport == TOVREK_TRANSPORT_MAIN) udp_send(host->fd, data, t.len, destination, t.destination_len);
  }
  /* An ended call's last RTCP, sent from that call's socket while it is still open. */
  for (;;) {
    uint8_t packet_data[TOVREK_MEDIA_PACKET_BYTES];
    char destination[TOVREK_ADDRESS_BYTES];
    TovrekMediaPacket packet = audio_packet(packet_data, sizeof packet_data, destination);
    TovrekHandle call = TOVREK_HANDLE_NONE;
    if (tovrek_stack_poll_farewell(host->stack, &call, &packet) != TOVREK_STATUS_OK || packet.len == 0) break;
    if (host->leg.fd >= 0) audio_leg_send(&host->leg, packet_data, &packet);
  }
}

static void read_signalling(StackHost* host) {
  static uint8_t data[65536];
  char from[TOVREK_ADDRESS_BYTES];
  for (;;) {
    long got = udp_receive(host->fd, data, sizeof data, from, sizeof from);
    if (got <= 0) return;
    if (host->first_invite_from[0] == '\0' && got >= 7 && memcmp(data, "INVITE ", 7) == 0) {
      snprintf(host->first_invite_from, sizeof host->first_invite_from, "%s", from);
    }
    /* A datagram the stack cannot read is refused with status 2 and dropped. */
    tovrek_stack_receive_datagram(host->stack, TOVREK_TRANSPORT_MAIN, data, (size_t)got, from, strlen(from), NULL, 0,
                                  monotonic_ms());
  }
}

static void stack_host_step(StackHost* host, int signalling, int media) {
  if (signalling) read_signalling(host);
  if (media) {
    for (int i = 0; i < 64 && host->leg.fd >= 0; ++i) {
      const size_t before = host->leg.dropped_early + host->leg.rtp_received;
      audio_leg_read(&host->leg, monotonic_ms());
      if (host->leg.dropped_early + host->leg.rtp_received == before) break;
    }
  }
  const uint64_t now = monotonic_ms();
  if (host->leg.fd >= 0) audio_leg_tick(&host->leg, now);
  /* The events signalling input raises come out of the next poll, so the
     host polls after it. Media input leaves the stack's deadline as it was,
     yet what a call's media raises (its keys, a digit) also waits for a
     poll: a host running a call's media polls at least once a frame. */
  if (signalling || now >= host->next_poll_ms || host->leg.media != TOVREK_HANDLE_NONE) {
    TovrekPollResult result;
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    if (tovrek_stack_poll(host->stack, now, &result) == TOVREK_STATUS_OK) {
      host->next_poll_ms = now + (result.has_deadline ? result.next_poll_in_ms : STACK_IDLE_POLL_MS);
    }
  }
  send_transmits(host);
}

static int wait_for(const StackHost* host, uint64_t now, int wait_ms) {
  const uint64_t due = host->next_poll_ms;
  if (due <= now) return 0;
  if (due - now < (uint64_t)wait_ms) wait_ms = (int)(due - now);
  if (host->leg.media != TOVREK_HANDLE_NONE) {
    if (host->leg.next_frame_ms <= now) return 0;
    if (host->leg.next_frame_ms - now < (uint64_t)wait_ms) wait_ms = (int)(host->leg.next_frame_ms - now);
  }
  return wait_ms;
}

void stack_hosts_turn(StackHost* a, StackHost* b, int wait_ms) {
  StackHost* hosts[2] = {a, b};
  struct pollfd fds[4];
  const uint64_t now = monotonic_ms();
  for (int i = 0; i < 2; ++i) {
    wait_ms = wait_for(hosts[i], now, wait_ms);
    fds[2 * i].fd = hosts[i]->fd;
    fds[2 * i + 1].fd = hosts[i]->leg.fd; /* -1: ignored by poll */
    fds[2 * i].events = fds[2 * i + 1].events = POLLIN;
    fds[2 * i].revents = fds[2 * i + 1].revents = 0;
  }
  poll(fds, 4, wait_ms);
  for (int i = 0; i < 2; ++i) {
    stack_host_step(hosts[i], fds[2 * i].revents != 0, fds[2 * i + 1].revents != 0);
  }
}
