// A signing account's INVITE: its Identity verified by openssl over the
// signing input, its claims, and the Date written from the PASSporT's time.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "coreutils_date.hpp"
#include "pump_fixture.hpp"
#include "stir_pki.hpp"
#include "tovrek-crypto/ecdsa_signature.hpp"
#include "tovrek-identity/base64url.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/request.hpp"

namespace tovrek::ua::testing {
namespace {

// Places INVITEs from an account that holds a signing key and checks them with tools outside the
// agent. The fixture builds the account, sends the call through the call commands and picks the
// INVITE out of what the agent sent. The first test cuts the Identity into its parts, has openssl
// verify the signature and compares the Date with coreutils date. The wall clock has to be set
// before a call is placed, because the signed time comes from it.
constexpr uint64_t kSigningUnix = 1700000000;

struct SigningCall : PumpTest {
  // The key is labelled with kSignerNumber, which the first test expects back as the orig claim.
  AccountConfig signing_account() {
    AccountConfig acc(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@127.0.0.1:5060"));
    acc.destination = sa("127.0.0.1:5080");
    acc.transport = 1;
    StirSigning signing(std::make_shared<const identity::SigningKey>(StirPki::get().signer()), kSignerNumber);
    // A fixed origid lets the claim be compared as plain text.
    signing.origid = identity::parse_origid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")->octets;
    return std::move(acc).set_signing(std::move(signing));
  }
  Result<CallHandle, Error> place(CallRequest request, Instant now) {
    return a.call_commands().send_invite(a.add_account(signing_account()), std::move(request), now);
  }
  std::string invite() {
    for (std::string& m : sent())
      if (m.starts_with("INVITE ")) return m;
    return {};
  }
};

CallRequest signed_call_request() { return CallRequest(*core::Uri::parse("sip:+1-555-765-4321@example.com;user=phone")); }

TEST_F(SigningCall, TheIdentityVerifiesAndTheDateMatchesItsTime) {
  TOVREK_REQUIRE_STIR_PKI();
  // Ties the instant kStart to a Unix time, so a call placed 5.7 s later carries 1700000005: the
  // fraction is dropped, not rounded up to 1700000006.
  a.set_wall_clock(WallClock{kStart, kSigningUnix});
  // 5.7 s later: iat counts whole seconds.
  auto call = place(signed_call_request(), kStart + Duration::from_millis(5700));
  ASSERT_TRUE(call) << to_string(call.error());
  const std::string message = invite();
  std::optional<std::string> value = field(message, "Identity");
  ASSERT_TRUE(value) << message;
  EXPECT_TRUE(value->ends_with(";info=<" + std::string(kSignerUrl) + ">;alg=ES256;ppt=shaken")) << *value;

  // Everything before the first semicolon is the token, header.payload.signature; the signing
  // input is the text up to its second dot.
  const std::string passport = value->substr(0, value->find(';'));
  const size_t dot1 = passport.find('.');
  const size_t dot2 = passport.find('.', dot1 + 1);
  ASSERT_NE(dot2, std::string::npos);
  const std::string input = passport.substr(0, dot2);
  std::optional<Bytes> raw = identity::base64url_decode(passport.substr(dot2 + 1));
  ASSERT_TRUE(raw);
  // The token carries the raw signature, while openssl dgst expects DER, hence the conversion.
  auto signature = crypto::EcdsaSignature::from_raw(*raw);
  ASSERT_TRUE(signature);
  tovrek::testing::OpensslCli cli;
  cli.write("input.txt", input);
  cli.write("sig.der", signature->der());
  ASSERT_TRUE(cli.run("dgst -sha256 -verify " + StirPki::get().path("signer.pub") + " -signature sig.der input.txt"))
      << cli.output() << cli.errors();
  EXPECT_NE(cli.output().find("Verified OK"), std::string::npos);

  std::optional<Bytes> claims = identity::base64url_decode(passport.substr(dot1 + 1, dot2 - dot1 - 1));
  ASSERT_TRUE(claims);
  const std::string json(claims->begin(), claims->end());
  // Each claim is searched for separately, so their order is not tested. The dialled
  // +1-555-765-4321 must appear as 15557654321, without plus or dashes.
  for (std::string_view part : {"\"orig\":{\"tn\":\"15551234567\"}", "\"dest\":{\"tn\":[\"15557654321\"]}",
                                "\"iat\":1700000005", "\"attest\":\"A\"",
                                "\"origid\":\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\""})
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;

  std::optional<std::string> date = coreutils_date(kSigningUnix + 5);
  ASSERT_TRUE(date);
  EXPECT_EQ(field(message, "Date"), *date);
  // The Date comes right before the Identity.
  EXPECT_LT(message.find("\r\nDate: "), message.find("\r\nIdentity: "));
}

TEST_F(SigningCall, AnApplicationDateReplacesOursAndIatZeroIsTheEpoch) {
  TOVREK_REQUIRE_STIR_PKI();
  // Unix time 0 is a clock that has been set, unlike no clock at all, which the last test shows is
  // refused.
  a.set_wall_clock(WallClock{kStart, 0});
  ASSERT_TRUE(place(signed_call_request(), kStart));
  EXPECT_EQ(field(invite(), "Date"), "Thu, 01 Jan 1970 00:00:00 GMT");

  CallRequest own = signed_call_request();
  own.headers = {{"date", "Tue, 14 Nov 2023 22:13:20 GMT"}};
  ASSERT_TRUE(place(std::move(own), kStart));
  const std::string message = invite();
  // Leaving out the first letter matches both "Date: " and "date: ", so a second header in either
  // spelling is caught. The value starts 5 characters on and is 29 long.
  const size_t first = message.find("ate: ");
  ASSERT_NE(first, std::string::npos) << message;
  EXPECT_EQ(message.find("ate: ", first + 1), std::string::npos) << message;
  EXPECT_EQ(message.substr(first + 5, 29), "Tue, 14 Nov 2023 22:13:20 GMT") << message;
  EXPECT_TRUE(field(message, "Identity"));
}

TEST_F(SigningCall, WithoutAWallClockNothingIsPlaced) {
  TOVREK_REQUIRE_STIR_PKI();
  auto unclocked = place(signed_call_request(), kStart);
  ASSERT_FALSE(unclocked);
  EXPECT_EQ(to_string(unclocked.error()),
            "this account signs its calls, and the agent has not been told the time a PASSporT has to carry");
  EXPECT_TRUE(invite().empty());
}

}  // namespace
}  // namespace tovrek::ua::testing
