#pragma once
// SIPp (Debian sip-tester) as a UAS far end, and what the loopback tests
// against it share. Without SIPp (TOVREK_SIPP undefined) nothing is started
// and started() is false.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host.hpp"
#include "sipp_process.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::core::testing {

// SIPp as found by the build, running one scenario as a UAS.
class Sipp : public SippProcess {
 public:
  Sipp(const std::string& scenario, uint16_t port) : SippProcess(path(), scenario, port) {}

 private:
  static std::string path() {
#ifdef TOVREK_SIPP
    return TOVREK_SIPP;
#else
    return "/nonexistent/sipp";
#endif
  }
};

// An INVITE from the loopback host to SIPp at 127.0.0.1:sipp_port.
inline RawMessage invite_to(uint16_t sipp_port, const SocketAddress& local, std::string_view branch) {
  std::string l = to_string(local);
  std::string m = "INVITE sip:service@127.0.0.1:" + std::to_string(sipp_port) + " SIP/2.0\r\n" +
                  "Via: SIP/2.0/UDP " + l + ";branch=" + std::string(branch) + ";rport\r\n" +
                  "Max-Forwards: 70\r\nFrom: <sip:alice@" + l + ">;tag=a1\r\nTo: <sip:service@127.0.0.1>\r\n" +
                  "Call-ID: loop-" + std::string(branch) + "\r\nCSeq: 1 INVITE\r\nContact: <sip:alice@" + l +
                  ">\r\nContent-Length: 0\r\n\r\n";
  return *RawMessage::from_bytes(Bytes(m.begin(), m.end()));
}

// The first event of that kind the host saw.
template <class T>
const T* first_event(const LoopbackHost& host) {
  for (const auto& e : host.events())
    if (const T* t = e.get<T>()) return t;
  return nullptr;
}

// An endpoint with a fixed seed and the given T1.
inline Endpoint endpoint(Duration t1 = Duration::from_millis(500)) {
  std::array<uint8_t, 32> e{};
  e[0] = 42;
  EndpointConfig c;
  c.timers.t1 = t1;
  return std::move(*Endpoint::create(c, ByteSpan(e.data(), e.size())));
}

}  // namespace tovrek::core::testing
