// Certificate chains as the host hands them over after fetching whatever a
// PASSporT pointed at, and trust anchor bytes: the list reader keeps its
// limits, anchor loading is all or nothing, and a whole chain validation over
// the same bytes answers a value without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "tovrek-crypto/digest.hpp"
#include "tovrek-identity/chain/trust_anchor.hpp"
#include "tovrek-identity/chain/validate_chain.hpp"
#include "tovrek-identity/keys/signing_key.hpp"
#include "tovrek-identity/passport/signing.hpp"
#include "tovrek-identity/verify/verify_identity.hpp"
#include "tovrek-identity/x509/read_certificates.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::identity;

constexpr uint64_t kNow = 1'780'000'000;

// One PASSporT signed with a fixed key, checked against every input chain.
const PendingVerification& pending() {
  static const PendingVerification p = [] {
    auto key = SigningKey::create(crypto::sha256(as_bytes("fuzz signer")), "https://cert.example.org/fuzz.pem");
    Claims c;
    c.orig = "12155551212";
    c.dest.tn = {"12125551213"};
    c.iat = kNow;
    return *verify_identity(VerifySettings{}, *sign(*key, c));
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan input(data, size);
  auto chain = read_certificates(input, kChainMaxSize, kChainMaxCertificates);
  if (chain && (chain->empty() || chain->size() > kChainMaxCertificates || size > kChainMaxSize)) std::abort();
  auto unlimited = read_certificates(input);
  if (chain && (!unlimited || *unlimited != *chain)) std::abort();

  std::vector<TrustAnchor> anchors;
  auto loaded = load_trust_anchors(input, anchors);
  if (loaded && (!unlimited || *loaded != unlimited->size() || anchors.size() != *loaded)) std::abort();
  if (!loaded && !anchors.empty()) std::abort();

  // The input as chain and, when it loaded, as its own anchors.
  (void)validate_chain(pending(), input, anchors, kNow);
  return 0;
}
