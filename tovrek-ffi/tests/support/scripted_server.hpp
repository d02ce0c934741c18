#pragma once
// The pieces of a SIP server a test plays by hand over a UDP socket: the
// response to a request it received, and one header field's value.
#include <string>
#include <string_view>

namespace tovrek::ffi::testing {

// The response a server gives to `request`, its To tagged.
inline std::string registrar_response(const std::string& request, std::string_view status,
                                      std::string_view extra = {}) {
  std::string out = "SIP/2.0 " + std::string(status) + "\r\n";
  size_t at = request.find("\r\n") + 2;
  while (at < request.size()) {
    size_t end = request.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    std::string line = request.substr(at, end - at);
    for (const char* name : {"Via:", "From:", "Call-ID:", "CSeq:"}) {
      if (line.rfind(name, 0) == 0) out += line + "\r\n";
    }
    if (line.rfind("To:", 0) == 0) out += line + ";tag=registrar1\r\n";
    at = end + 2;
  }
  out += extra;
  out += "Content-Length: 0\r\n\r\n";
  return out;
}

inline std::string header_of(const std::string& message, std::string_view name) {
  size_t at = message.find("\r\n" + std::string(name) + ":");
  if (at == std::string::npos) return {};
  at += 3 + name.size();
  size_t end = message.find("\r\n", at);
  std::string value = message.substr(at, end - at);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

// What follows the blank line that ends the header fields.
inline std::string body_of(const std::string& message) {
  size_t at = message.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : message.substr(at + 4);
}

}  // namespace tovrek::ffi::testing
