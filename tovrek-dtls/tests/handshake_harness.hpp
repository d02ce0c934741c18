#pragma once
// Two endpoints joined by a lossy in-memory path on a virtual clock, and the
// helpers the handshake tests share.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "endpoint_access.hpp"
#include "test_certificate.hpp"
#include "tovrek-dtls/endpoint.hpp"

namespace tovrek::dtls {

namespace testing {

struct Identity {
  crypto::P256PrivateKey key;
  Bytes cert;
  explicit Identity(uint8_t n) : key(test_key(n)), cert(test_certificate(key)) {}
  Fingerprint fingerprint() const { return certificate_fingerprint_sha256(cert); }
};

inline crypto::Entropy generator(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return crypto::Entropy(seed);
}

inline Instant at_ms(uint64_t ms) { return Instant::from_millis(ms); }

inline std::vector<Bytes> drain(DtlsEndpoint& e) {
  std::vector<Bytes> out;
  while (auto d = e.poll_transmit()) out.push_back(std::move(*d));
  return out;
}

inline std::vector<DtlsEvent> events(DtlsEndpoint& e) {
  std::vector<DtlsEvent> out;
  while (auto ev = e.poll_event()) out.push_back(std::move(*ev));
  return out;
}

inline std::optional<DtlsFailure> failure_of(const std::vector<DtlsEvent>& ev) {
  for (const auto& e : ev)
    if (auto* f = std::get_if<FailedEvent>(&e)) return f->failure;
  return std::nullopt;
}

// The handshake messages (type, message_seq) of the epoch-0 records of a datagram.
inline std::vector<std::pair<uint8_t, uint16_t>> epoch0_messages(ByteSpan datagram) {
  std::vector<std::pair<uint8_t, uint16_t>> out;
  while (auto rec = read_record(datagram)) {
    datagram = datagram.subspan(rec->whole.size());
    if (rec->content_type != kHandshake || rec->epoch != 0) continue;
    ByteReader r(rec->fragment);
    while (auto h = read_handshake_header(r)) {
      if (!r.bytes(std::min<size_t>(h->fragment_length, r.remaining()))) break;
      if (h->fragment_offset == 0) out.emplace_back(h->msg_type, h->message_seq);
    }
  }
  return out;
}

// A client and a server endpoint on one virtual clock. drop(direction, index,
// datagram) decides whether the index-th datagram sent in that direction (0
// client to server, 1 server to client) is lost.
struct Pair {
  Identity client_id{1}, server_id{2};
  crypto::Entropy client_gen = generator(11), server_gen = generator(12);
  std::unique_ptr<DtlsEndpoint> client, server;
  uint64_t now = 0;
  size_t sent[2] = {0, 0};
  std::function<bool(int, size_t, ByteSpan)> drop = [](int, size_t, ByteSpan) { return false; };
  std::vector<DtlsEvent> client_events, server_events;

  DtlsConfig client_config() const {
    return DtlsConfig::make(HandshakeRole::Client, client_id.cert, client_id.key, {server_id.fingerprint()});
  }
  DtlsConfig server_config() const {
    return DtlsConfig::make(HandshakeRole::Server, server_id.cert, server_id.key, {client_id.fingerprint()});
  }
  void create(DtlsConfig c, DtlsConfig s) {
    auto ce = DtlsEndpoint::create(std::move(c), client_gen);
    auto se = DtlsEndpoint::create(std::move(s), server_gen);
    ASSERT_TRUE(ce && se);
    client = std::move(*ce);
    server = std::move(*se);
  }

  bool shuttle(DtlsEndpoint& from, DtlsEndpoint& to, int direction) {
    bool any = false;
    for (auto& d : drain(from)) {
      any = true;
      if (!drop(direction, sent[direction]++, d)) to.receive(d, at_ms(now));
    }
    return any;
  }

  bool done() const {
    auto finished = [](const DtlsEndpoint& e) { return e.state() != EndpointState::Handshaking; };
    return finished(*client) && finished(*server);
  }

  // Runs until both ends leave Handshaking or the clock passes limit_ms.
  void run(uint64_t limit_ms = 200000) {
    ASSERT_TRUE(client->start(at_ms(now)));
    while (now <= limit_ms) {
      bool moved = true;
      while (moved) moved = shuttle(*client, *server, 0) | shuttle(*server, *client, 1);
      for (auto& e : events(*client)) client_events.push_back(std::move(e));
      for (auto& e : events(*server)) server_events.push_back(std::move(e));
      if (done()) return;
      std::optional<Instant> next;
      for (auto* e : {client.get(), server.get()})
        if (auto t = e->next_timeout(); t && (!next || *t < *next)) next = t;
      if (!next) return;
      now = next->since_origin().as_millis();
      client->handle_timeout(at_ms(now));
      server->handle_timeout(at_ms(now));
    }
  }
};

// One epoch-0 record holding one unfragmented handshake message.
inline Bytes handshake_record(uint8_t msg_type, uint16_t message_seq, ByteSpan body, uint64_t record_seq = 0) {
  Bytes payload;
  uint32_t len = static_cast<uint32_t>(body.size());
  write_handshake_header({msg_type, len, message_seq, 0, len}, payload);
  payload.insert(payload.end(), body.begin(), body.end());
  RecordHeader rh;
  rh.content_type = kHandshake;
  rh.sequence = record_seq;
  rh.length = static_cast<uint16_t>(payload.size());
  Bytes out;
  EXPECT_TRUE(write_record_header(rh, out));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline const KeyedEvent* keyed(const std::vector<DtlsEvent>& ev) {
  for (const auto& e : ev)
    if (auto* k = std::get_if<KeyedEvent>(&e)) return k;
  return nullptr;
}

}  // namespace testing
}  // namespace tovrek::dtls
