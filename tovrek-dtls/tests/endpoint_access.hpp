#pragma once
// The test seam of the DTLS endpoint: its role data and the handshake context
// the roles drive, reached by tests that study one step of the handshake.
#include "tovrek-dtls/endpoint.hpp"

namespace tovrek::dtls {

struct DtlsEndpointTestAccess {
  static ClientRoleData& client(DtlsEndpoint& e) { return std::get<ClientRoleData>(e.role_); }
  static ServerRoleData& server(DtlsEndpoint& e) { return std::get<ServerRoleData>(e.role_); }
  static uint16_t next_send_seq(const DtlsEndpoint& e) { return e.next_send_seq_; }
  static const Sha256Hasher& transcript(const DtlsEndpoint& e) { return e.transcript_; }
  static const RecordLayer& records(const DtlsEndpoint& e) { return e.records_; }
  static const ReassemblyBuffer& reassembly(const DtlsEndpoint& e) { return e.reassembly_; }
  static DtlsResult<FlightEntry> build_handshake_message(DtlsEndpoint& e, uint8_t msg_type, ByteSpan body) {
    return e.build_handshake_message(msg_type, body);
  }
  static Result<void, DtlsFailure> send_flight(DtlsEndpoint& e, Flight flight, bool arm_timer, Instant now) {
    return e.send_flight(std::move(flight), arm_timer, now);
  }
  static Result<void, DtlsFailure> derive_key_block(DtlsEndpoint& e, const MasterSecret& master) {
    return e.derive_key_block(master);
  }
  static Result<void, DtlsFailure> finish_keys(DtlsEndpoint& e, const MasterSecret& master, uint16_t profile) {
    return e.finish_keys(master, profile);
  }
};

}  // namespace tovrek::dtls
