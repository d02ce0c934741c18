#pragma once
// Keys and certificates for caller verification, made by the openssl command
// line: a P-256 root the agent trusts, an intermediate under it and a signer
// the intermediate issued whose TNAuthList covers kSignerNumber, with a
// second key that no certificate vouches for.
#include <ctime>
#include <string>
#include <vector>

#include "testing/openssl.hpp"
#include "tovrek-identity/chain/trust_anchor.hpp"
#include "tovrek-identity/keys/signing_key.hpp"

namespace tovrek::ua::testing {

inline constexpr const char* kSignerNumber = "15551234567";
inline constexpr const char* kSignerUrl = "https://cert.example.org/signer.pem";

class StirPki {
 public:
  // Made once per test program.
  static const StirPki& get() {
    static const StirPki pki;
    return pki;
  }

  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // The chain the host hands back: signer, intermediate, root, PEM.
  Bytes chain() const { return chain_; }
  // The root as PEM, and the signer's key file, for hosts that hand them in as bytes.
  Bytes root_pem() const { return root_pem_; }
  Bytes signer_key_file() const { return cli_.read("signer.key"); }
  std::vector<identity::TrustAnchor> anchors() const {
    std::vector<identity::TrustAnchor> out;
    (void)identity::load_trust_anchors(root_pem_, out);
    return out;
  }
  identity::SigningKey signer() const { return *identity::load_signing_key(cli_.read("signer.key"), kSignerUrl); }
  identity::SigningKey stranger() const { return *identity::load_signing_key(cli_.read("stranger.key"), kSignerUrl); }
  std::string path(const std::string& name) const { return cli_.path(name); }
  // The Unix time once the certificates exist: they are valid from then on.
  uint64_t unix_time() const { return made_at_; }

 private:
  StirPki() {
    if (!tovrek::testing::OpensslCli::available()) {
      failure_ = "the openssl command is not installed";
      return;
    }
    cli_.write("ext.cnf", std::string("[req]\ndistinguished_name = dn\n[dn]\n"
                                      "[ca]\nbasicConstraints = critical,CA:TRUE\n"
                                      "keyUsage = critical,keyCertSign,cRLSign\n"
                                      "[signer]\nbasicConstraints = critical,CA:FALSE\n"
                                      "keyUsage = critical,digitalSignature\n"
                                      "1.3.6.1.5.5.7.1.26 = ASN1:SEQUENCE:tnauth\n"
                                      "[tnauth]\none = EXPLICIT:2,IA5STRING:") +
                           kSignerNumber + "\n");
    run("ecparam -name prime256v1 -genkey -noout -out root.key");
    run("req -new -x509 -key root.key -subj /CN=Root -days 3650 -config ext.cnf -extensions ca -sha256 -out root.pem");
    run("ecparam -name prime256v1 -genkey -noout -out signer.key");
    run("ecparam -name prime256v1 -genkey -noout -out stranger.key");
    run("ec -in signer.key -pubout -out signer.pub");
    run("req -new -key signer.key -subj /CN=Signer -config ext.cnf -out signer.csr");
    run("ecparam -name prime256v1 -genkey -noout -out inter.key");
    run("req -new -key inter.key -subj /CN=Intermediate -config ext.cnf -out inter.csr");
    run("x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 2 -days 3650 -sha256 "
        "-extfile ext.cnf -extensions ca -out inter.pem");
    run("x509 -req -in signer.csr -CA inter.pem -CAkey inter.key -set_serial 3 -days 365 -sha256 "
        "-extfile ext.cnf -extensions signer -out signer.pem");
    if (!ok()) return;
    chain_ = cli_.read("signer.pem");
    const Bytes inter = cli_.read("inter.pem");
    const Bytes root = cli_.read("root.pem");
    chain_.insert(chain_.end(), inter.begin(), inter.end());
    chain_.insert(chain_.end(), root.begin(), root.end());
    root_pem_ = root;
    made_at_ = static_cast<uint64_t>(std::time(nullptr)) + 1;
  }
  void run(const std::string& args) {
    if (ok() && !cli_.run(args)) failure_ = args + ": " + cli_.errors();
  }

  mutable tovrek::testing::OpensslCli cli_;
  std::string failure_;
  Bytes chain_;
  Bytes root_pem_;
  uint64_t made_at_ = 0;
};

}  // namespace tovrek::ua::testing

// Skips the test where the keys could not be made.
#define TOVREK_REQUIRE_STIR_PKI()                                          \
  if (!::tovrek::ua::testing::StirPki::get().ok())                          \
  GTEST_SKIP() << ::tovrek::ua::testing::StirPki::get().failure()
