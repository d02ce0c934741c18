/* The signalling exports against real peers through the loopback host:
 * sipp's OPTIONS over UDP and over TCP fed a byte at a time (--sipp),
 * sipp relayed by kamailio over TLS to the host's TLS listener (--tls), and
 * the advertised address inside a network namespace with a dummy interface
 * (--netns). A peer that is not installed skips the case (exit 77), except
 * under CI=true, where it fails. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "loopback_host.h"
#include "peer_files.h"

static const char kOptionsScenario[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
    "<scenario name=\"options\">\n"
    "  <send><![CDATA[\n"
    "OPTIONS sip:[remote_ip]:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n"
    "To: <sip:[remote_ip]:[remote_port]>\n"
    "Call-ID: [call_id]\n"
    "CSeq: 1 OPTIONS\n"
    "Max-Forwards: 70\n"
    "Content-Length: 0\n"
    "\n"
    "]]></send>\n"
    "  <recv response=\"200\" />\n"
    "</scenario>\n";

/* A template with each "@NAME@" of `names` replaced by its value. */
static int fill_template(const char* from, const char* to, const char* const* names, const char* const* values,
                         size_t count) {
  char* text = peer_read_file(from);
  if (text == NULL) return -1;
  FILE* out = fopen(to, "w");
  for (const char* at = text; *at != '\0';) {
    size_t k = 0;
    for (; k < count; ++k) {
      if (strncmp(at, names[k], strlen(names[k])) == 0) break;
    }
    if (k < count) {
      fputs(values[k], out);
      at += strlen(names[k]);
    } else {
      fputc(*at++, out);
    }
  }
  free(text);
  return fclose(out);
}

/* A peer's log on stderr once a check failed. */
static void show_on_failure(const char* who, const char* path) {
  if (harness_failures == 0) return;
  char* text = peer_read_file(path);
  fprintf(stderr, "%s:\n%s\n", who, text != NULL ? text : "");
  free(text);
}

static int run_command(LoopbackHost* host, char* const argv[], const char* log, uint64_t limit_ms) {
  LoopbackPeer peer;
  if (loopback_spawn(host, &peer, argv, log, limit_ms) != 0) return -1;
  return loopback_run_peer(host, &peer);
}

static int run_sipp(LoopbackHost* host, const char* target, const char* transport_mode, const char* log) {
  char scenario[300], port[16];
  peer_scratch_path(scenario, sizeof scenario, "options.xml");
  peer_write_file(scenario, kOptionsScenario);
  snprintf(port, sizeof port, "%u", (unsigned)loopback_free_port(transport_mode[0] == 'u' ? SOCK_DGRAM : SOCK_STREAM));
  char* argv[] = {"sipp", "-sf", scenario, (char*)target, "-i", "127.0.0.1", "-p", port, "-m", "1", "-t",
                  (char*)transport_mode, "-timeout", "20s", "-timeout_error", "-nostdin", NULL};
  return run_command(host, argv, log, 30000);
}

static int sipp_cases(void) {
  if (!peer_installed("sipp")) return peer_skip("sipp is not installed");
  LoopbackHost host;
  CHECK(loopback_open(&host) == 0);
  char target[32], log[300];
  peer_scratch_path(log, sizeof log, "sipp-udp.log");
  snprintf(target, sizeof target, "127.0.0.1:%u", (unsigned)host.udp_port);
  CHECK(run_sipp(&host, target, "u1", log) == 0);
  CHECK(host.responses_200_sent == 1);

  host.stream_chunk = 1;
  host.responses_200_sent = 0;
  peer_scratch_path(log, sizeof log, "sipp-tcp.log");
  snprintf(target, sizeof target, "127.0.0.1:%u", (unsigned)host.tcp_port);
  CHECK(run_sipp(&host, target, "t1", log) == 0);
  CHECK(host.responses_200_sent == 1);
  CHECK(host.malformed_reads == 0);
  show_on_failure("sipp", log);
  loopback_close(&host);
  return harness_failures == 0 ? 0 : 1;
}

static int kamailio_ready(LoopbackHost* host, void* arg) {
  (void)host;
  return loopback_tcp_answers((uint16_t)(uintptr_t)arg);
}

static int tls_case(void) {
  if (!peer_installed("sipp") || !peer_installed("kamailio") || !peer_installed("openssl")) {
    return peer_skip("sipp, kamailio or openssl is not installed");
  }
  LoopbackHost host;
  CHECK(loopback_open(&host) == 0);
  char cert[300], key[300], log[300];
  peer_scratch_path(cert, sizeof cert, "cert.pem");
  peer_scratch_path(key, sizeof key, "key.pem");
  peer_scratch_path(log, sizeof log, "openssl.log");
  char* req[] = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                 "-days", "1", "-subj", "/CN=127.0.0.1", NULL};
  CHECK(run_command(&host, req, log, 30000) == 0);
  CHECK(loopback_listen_tls(&host, cert, key) == 0);

  char udp_port[16], tls_port[16], target[32], config[300], settings[300];
  uint16_t kamailio_tls = loopback_free_port(SOCK_STREAM);
  snprintf(udp_port, sizeof udp_port, "%u", (unsigned)loopback_free_port(SOCK_DGRAM));
  snprintf(tls_port, sizeof tls_port, "%u", (unsigned)kamailio_tls);
  snprintf(target, sizeof target, "127.0.0.1:%u", (unsigned)host.tls_port);
  const char* names[] = {"@UDP_PORT@", "@TLS_PORT@", "@TARGET@", "@DIR@"};
  const char* values[] = {udp_port, tls_port, target, peer_scratch_dir()};
  peer_scratch_path(config, sizeof config, "kamailio.cfg");
  peer_scratch_path(settings, sizeof settings, "tls.cfg");
  CHECK(fill_template(TOVREK_SOURCE_DIR "/testing/peers/kamailio_tls.cfg", config, names, values, 4) == 0);
  CHECK(fill_template(TOVREK_SOURCE_DIR "/testing/peers/kamailio_tls_settings.cfg", settings, names, values, 4) == 0);

  char kamailio_log[300], pid_file[300];
  peer_scratch_path(kamailio_log, sizeof kamailio_log, "kamailio.log");
  peer_scratch_path(pid_file, sizeof pid_file, "kamailio.pid");
  char* dir = (char*)peer_scratch_dir();
  char* kamailio[] = {"kamailio", "-f", config, "-DD", "-E", "-w", dir, "-Y", dir, "-P", pid_file,
                      "-m", "32", "-M", "8", NULL};
  LoopbackPeer relay;
  CHECK(loopback_spawn(&host, &relay, kamailio, kamailio_log, 60000) == 0);
  CHECK(loopback_run_until(&host, kamailio_ready, (void*)(uintptr_t)kamailio_tls, 20000));

  char relay_address[32], sipp_log[300];
  snprintf(relay_address, sizeof relay_address, "127.0.0.1:%s", udp_port);
  peer_scratch_path(sipp_log, sizeof sipp_log, "sipp-tls.log");
  CHECK(run_sipp(&host, relay_address, "u1", sipp_log) == 0);
  CHECK(host.responses_200_sent == 1);
  int tls_bound = 0;
  for (size_t i = 0; i < host.connection_count; ++i) tls_bound |= host.connections[i].protocol == TOVREK_TRANSPORT_TLS;
  CHECK(tls_bound);
  loopback_stop(&relay);
  show_on_failure("kamailio", kamailio_log);
  loopback_close(&host);
  return harness_failures == 0 ? 0 : 1;
}

/* Inside the namespace: prints the advertised address of `bound` towards `peer`. */
static int advertise(const char* bound, const char* peer) {
  char text[TOVREK_ADDRESS_BYTES];
  TovrekStatus status = tovrek_advertised_address(bound, strlen(bound), peer, strlen(peer), text, sizeof text, NULL);
  if (status != TOVREK_STATUS_OK) {
    printf("status %u: %s\n", (unsigned)status, harness_last_error());
    return 1;
  }
  printf("%s\n", text);
  return 0;
}

static int netns_case(void) {
  if (!peer_installed("ip")) return peer_skip("ip is not installed");
  LoopbackHost host;
  CHECK(loopback_open(&host) == 0);
  char name[64], log[300], self[512];
  snprintf(name, sizeof name, "tovrek-io-%ld", (long)getpid());
  peer_scratch_path(log, sizeof log, "ip.log");
  char* add[] = {"ip", "netns", "add", name, NULL};
  if (run_command(&host, add, log, 10000) != 0) {
    loopback_close(&host);
    return peer_skip("ip netns add was refused (no privilege for network namespaces here)");
  }
  /* A dummy interface; a kernel built without that type gets a veth pair. */
  char* dummy[] = {"ip", "-n", name, "link", "add", "tovrek0", "type", "dummy", NULL};
  if (run_command(&host, dummy, log, 10000) != 0) {
    char* veth[] = {"ip", "-n", name, "link", "add", "tovrek0", "type", "veth", "peer", "name", "tovrek1", NULL};
    char* peer_up[] = {"ip", "-n", name, "link", "set", "tovrek1", "up", NULL};
    CHECK(run_command(&host, veth, log, 10000) == 0);
    CHECK(run_command(&host, peer_up, log, 10000) == 0);
  }
  char* steps[][10] = {
      {"ip", "-n", name, "addr", "add", "198.51.100.7/24", "dev", "tovrek0", NULL},
      {"ip", "-n", name, "link", "set", "tovrek0", "up", NULL},
      {"ip", "-n", name, "link", "set", "lo", "up", NULL},
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) CHECK(run_command(&host, steps[i], log, 10000) == 0);
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  self[len > 0 ? len : 0] = '\0';
  char out[300];
  peer_scratch_path(out, sizeof out, "advertised.txt");
  char* inside[] = {"ip", "netns", "exec", name, self, "--advertise", "0.0.0.0:5060", "198.51.100.99:5060", NULL};
  CHECK(run_command(&host, inside, out, 10000) == 0);
  char* text = peer_read_file(out);
  CHECK(text != NULL && strcmp(text, "198.51.100.7:5060\n") == 0);
  if (text != NULL && harness_failures != 0) fprintf(stderr, "advertised: %s\n", text);
  free(text);
  char* del[] = {"ip", "netns", "del", name, NULL};
  CHECK(run_command(&host, del, log, 10000) == 0);
  loopback_close(&host);
  return harness_failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--advertise") == 0) return advertise(argv[2], argv[3]);
  if (peer_scratch_open("tovrek-ffi-io") != 0) return 1;
  int result = 1;
  if (argc == 2 && strcmp(argv[1], "--sipp") == 0) result = sipp_cases();
  else if (argc == 2 && strcmp(argv[1], "--tls") == 0) result = tls_case();
  else if (argc == 2 && strcmp(argv[1], "--netns") == 0) result = netns_case();
  else fprintf(stderr, "usage: %s --sipp | --tls | --netns | --advertise bound peer\n", argv[0]);
  peer_scratch_close(result);
  return result;
}
