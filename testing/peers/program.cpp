/*
 * Looks up a peer's path in a table fixed at compile time from macros the build may define.
 */
#include "testing/peers/program.hpp"

#include <array>
#include <utility>

namespace tovrek::testing {
namespace {

#ifndef TOVREK_PEER_SIPP
// The fallback is a null pointer because peer_program tests the pointer to tell a peer that was
// not found.
#define TOVREK_PEER_SIPP nullptr
#endif
#ifndef TOVREK_PEER_TURNSERVER
#define TOVREK_PEER_TURNSERVER nullptr
#endif
#ifndef TOVREK_PEER_TSHARK
#define TOVREK_PEER_TSHARK nullptr
#endif
#ifndef TOVREK_PEER_KAMAILIO
#define TOVREK_PEER_KAMAILIO nullptr
#endif
#ifndef TOVREK_PEER_BARESIP
#define TOVREK_PEER_BARESIP nullptr
#endif
#ifndef TOVREK_PEER_OPENSSL
#define TOVREK_PEER_OPENSSL nullptr
#endif

constexpr std::array<std::pair<std::string_view, const char*>, 6> kFound = {{
    {"sipp", TOVREK_PEER_SIPP},
    {"turnserver", TOVREK_PEER_TURNSERVER},
    {"tshark", TOVREK_PEER_TSHARK},
    {"openssl", TOVREK_PEER_OPENSSL},
    {"kamailio", TOVREK_PEER_KAMAILIO},
    {"baresip", TOVREK_PEER_BARESIP},
}};

}  // namespace

// An unknown name and a known peer without a path both give nullopt, so callers need only one
// check.
std::optional<std::string> peer_program(std::string_view name) {
  for (const auto& [peer, path] : kFound)
    if (peer == name && path) return std::string(path);
  return std::nullopt;
}

}  // namespace tovrek::testing
