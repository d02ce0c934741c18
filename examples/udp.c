#define _GNU_SOURCE
#include "udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int udp_open(char* address, size_t room) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || getsockname(fd, (struct sockaddr*)&addr, &len) != 0) {
    close(fd);
    return -1;
  }
  snprintf(address, room, "127.0.0.1:%u", (unsigned)ntohs(addr.sin_port));
  return fd;
}

static int parse_address(const char* text, size_t len, struct sockaddr_in* addr) {
  char copy[64];
  if (len == 0 || len >= sizeof copy) return -1;
  memcpy(copy, text, len);
  copy[len] = '\0';
  char* colon = strrchr(copy, ':');
  if (colon == NULL) return -1;
  *colon = '\0';
  char* end = NULL;
  long port = strtol(colon + 1, &end, 10);
  if (end == colon + 1 || *end != '\0' || port <= 0 || port > 65535) return -1;
  memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_port = htons((uint16_t)port);
  return inet_pton(AF_INET, copy, &addr->sin_addr) == 1 ? 0 : -1;
}

int udp_send(int fd, const uint8_t* data, size_t len, const char* destination, size_t destination_len) {
  struct sockaddr_in to;
  if (parse_address(destination, destination_len, &to) != 0) return -1;
  return sendto(fd, data, len, 0, (struct sockaddr*)&to, sizeof to) == (ssize_t)len ? 0 : -1;
}

long udp_receive(int fd, uint8_t* data, size_t room, char* from, size_t from_room) {
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  ssize_t got = recvfrom(fd, data, room, 0, (struct sockaddr*)&addr, &len);
  if (got <= 0) return -1;
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  snprintf(from, from_room, "%s:%u", ip, (unsigned)ntohs(addr.sin_port));
  return (long)got;
}

uint64_t monotonic_ms(void) {
  static uint64_t start = 0;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t now = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
  if (start == 0) start = now - 1;
  return now - start;
}
