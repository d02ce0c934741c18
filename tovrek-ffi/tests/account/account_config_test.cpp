// The readers tovrek_account_add runs over a TovrekAccountConfig: what each
// field becomes in the account record, and each refusal's sentence.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/openssl.hpp"
#include "tovrek-ffi/account/account_config.hpp"

namespace tovrek::ffi {
namespace {

// Texts kept for the length of a test, so configs can point at them.
struct Texts {
  // Each string sits behind its own pointer so that it stays put when the vector grows. A short
  // std::string keeps its characters inside the object, and moving the object would leave earlier
  // data() pointers dangling.
  std::vector<std::unique_ptr<std::string>> kept;
  std::pair<const char*, size_t> operator()(std::string s) {
    kept.push_back(std::make_unique<std::string>(std::move(s)));
    return {kept.back()->data(), kept.back()->size()};
  }
};

// Fills a text field and its matching _len, whose name is pasted from the field's. It needs a
// Texts called `texts` in scope, which the fixture provides. The do/while makes it a single
// statement.
#define SET_TEXT(config, field, value)          \
  do {                                          \
    auto set_text_ = texts(value);              \
    (config).field = set_text_.first;           \
    (config).field##_len = set_text_.second;    \
  } while (0)

// Tests start from base(), a config that is accepted as it stands, and change what they are about,
// so a refusal can be put down to that change. read() gives the record or the error, and refusal()
// reduces the outcome to a sentence. The stack's side is played by the transports and wall_clock
// members, which a test may alter before reading.
class AccountConfigTest : public ::testing::Test {
 protected:
  TovrekAccountConfig base() {
    TovrekAccountConfig c{};
    c.size = sizeof c;
    // The user part is a telephone number so that the signing tests can derive the caller's
    // number, 15551234567, from it.
    SET_TEXT(c, aor, "sip:+15551234567@example.com");
    SET_TEXT(c, registrar, "sip:example.com");
    SET_TEXT(c, contact, "sip:alice@192.0.2.1:5060");
    SET_TEXT(c, registrar_address, "192.0.2.10:5060");
    return c;
  }
  // Gives the pointer only. The caller sets the length by hand, which also lets a test choose one.
  const uint8_t* bytes(const std::string& s) {
    auto kept = texts(s);
    return reinterpret_cast<const uint8_t*>(kept.first);
  }
  // Reads in two steps: the first needs nothing but the config, the second takes its results along
  // with the stack's transports and wall clock. An error in the first ends the reading, so the
  // second sees only what passed.
  Result<ReadAccount, ApiError> read(const TovrekAccountConfig& c) {
    auto first = read_account_config_unlocked(&c);
    if (!first) return make_unexpected(first.error());
    return read_account_config_locked(first->first, first->second, AccountStackView{&transports, &wall_clock});
  }
  // Also expects each refusal to be InvalidArgument, so a test for another status has to call
  // read() itself. An accepted config comes back as "<accepted>", which keeps comparisons to plain
  // strings.
  std::string refusal(const TovrekAccountConfig& c) {
    auto r = read(c);
    if (r) return "<accepted>";
    EXPECT_EQ(r.error().status, TovrekStatus::InvalidArgument) << r.error().message;
    return r.error().message;
  }

  Texts texts;
  // Only transport 0 exists, which is why a config naming transport 7 is refused.
  std::map<uint32_t, core::Transport> transports{{0, core::Transport::Udp}};
  // Present by default because a signing account needs it; one test resets it to see the refusal.
  std::optional<ua::WallClock> wall_clock = ua::WallClock{Instant{}, 1700000000};
};

TEST_F(AccountConfigTest, TheOldestSizeReadsLaterFieldsAsAbsent) {
  // The bytes after the first 392 stay 0xFF. A reader that went past the stated size would find
  // pointers and numbers there that are not zero, and the checks for absent fields below would
  // notice.
  std::vector<uint8_t> memory(sizeof(TovrekAccountConfig), 0xFF);
  TovrekAccountConfig c = base();
  std::memcpy(memory.data(), &c, 392);
  // The copied config still states its full size, so the size at the very start of the struct is
  // overwritten with 392.
  size_t size = 392;
  std::memcpy(memory.data(), &size, sizeof size);
  auto r = read(*reinterpret_cast<const TovrekAccountConfig*>(memory.data()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->account.server_uri);
  EXPECT_FALSE(r->account.keepalive);
  EXPECT_FALSE(r->account.stream_protocol);
  EXPECT_FALSE(r->account.tls_pin_sha256);
  EXPECT_TRUE(r->account.realms.empty());
  // A zero expires_seconds in the config means the default of 3600.
  EXPECT_EQ(r->account.expires, Duration::from_secs(3600));
  EXPECT_EQ(r->account.destination, SocketAddress::parse("192.0.2.10:5060"));
}

// Where a limit has two sides, the last accepted value stands beside the first refused. For
// privacy, 31 is 1 + 2 + 4 + 8 + 16, all five flags, and 32 is the first bit outside them. An
// interval of 5 passes with session_timer 1 because the interval counts only when the timer is 2.
TEST_F(AccountConfigTest, NumbersAtTheirLimits) {
  struct Case {
    std::function<void(TovrekAccountConfig&)> set;
    std::string error;  // empty: accepted
  };
  // One byte over the limit. Two cases share it: with length 65537 it is refused for its size, and
  // with 65536 it passes that check and fails only for lack of a certificate URL.
  const uint8_t* key = bytes(std::string(65537, 'k'));
  const std::vector<Case> cases = {
      {[](auto& c) { c.expires_seconds = 4294967295; }, ""},
      {[](auto& c) { c.expires_seconds = 4294967296; },
       "expires_seconds is 4294967296, and an Expires is a number of seconds up to 4294967295"},
      {[](auto& c) { c.privacy = 31; }, ""},
      {[](auto& c) { c.privacy = 32; },
       "privacy is 0x20, and only TOVREK_PRIVACY_HEADER, _SESSION, _USER, _ID and _CRITICAL are privacy an account "
       "can ask for"},
      {[](auto& c) { c.session_timer = 2, c.session_interval_seconds = 89; },
       "session_interval_seconds is 89, under RFC 4028 section 5's floor of 90"},
      {[](auto& c) { c.session_timer = 2, c.session_interval_seconds = 90; }, ""},
      {[](auto& c) { c.session_timer = 1, c.session_interval_seconds = 5; }, ""},
      {[](auto& c) { c.session_timer = 3; }, "session_timer is 3, which is not a TOVREK_SESSION_TIMER"},
      {[](auto& c) { c.srtp = 8; },
       "srtp is 8, and srtp is 0 to leave it unspecified, 1 for not offered, 2 for offered, 3 for required, 4 for "
       "DTLS-SRTP, 5 for DTLS-SRTP required, 6 for DTLS-SRTP falling back to SDES or 7 for SDES offered on RTP/AVP"},
      {[](auto& c) { c.recording_in_clear = 3; },
       "recording_in_clear is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
      // A toggle is shown as a 32-bit number, saturated.
      {[](auto& c) { c.recording_in_clear = 4294967295; },
       "recording_in_clear is 4294967295, and a setting is 0 for the default, 1 for on or 2 for off"},
      {[](auto& c) { c.recording_in_clear = 4294967296; },
       "recording_in_clear is 4294967295, and a setting is 0 for the default, 1 for on or 2 for off"},
      {[](auto& c) { c.recording_in_clear = UINT64_MAX; },
       "recording_in_clear is 4294967295, and a setting is 0 for the default, 1 for on or 2 for off"},
      // A signing key's ceiling is the ABI's 65536 bytes, named as such.
      {[&](auto& c) { c.stir_key = key, c.stir_key_len = 65537; },
       "stir_key is 65537 bytes, and this ABI takes at most 65536"},
      {[&](auto& c) { c.stir_key = key, c.stir_key_len = 65536; }, "stir_key and stir_certificate_url go together"},
      {[](auto& c) { c.stir_key = nullptr, c.stir_key_len = 5; }, "stir_key is null and says it is 5 bytes long"},
      {[](auto& c) { c.stream_protocol = 6; }, "stream_protocol is 6, which is not a TOVREK_TRANSPORT"},
      {[](auto& c) { c.keepalive_ms = 999; }, "keepalive_ms: "},
      {[](auto& c) { c.keepalive_ms = 120000; }, ""},
      {[](auto& c) { c.transport = 7; },
       "transport 7 is not one this stack has; tovrek_stack_transport_bind is what adds one, and 0 is "
       "TOVREK_TRANSPORT_MAIN, which every stack has from its creation"},
      {[](auto& c) { c.server_naptr = 1; },
       "server_naptr asks how server_uri is located, and no server_uri was given"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    TovrekAccountConfig c = base();
    cases[i].set(c);
    std::string got = refusal(c);
    // Acceptance is compared separately, because each text starts with the empty string and
    // starts_with() would pass whatever came back.
    if (cases[i].error.empty()) {
      EXPECT_EQ(got, "<accepted>");
    } else {
      // Only the start is compared, so a case may give just the opening of its sentence, as
      // "keepalive_ms: " does.
      EXPECT_TRUE(got.starts_with(cases[i].error)) << got;
    }
  }
}

TEST_F(AccountConfigTest, SessionAndPrivacyBecomeTheRecordsFields) {
  TovrekAccountConfig c = base();
  c.session_timer = 2;
  c.session_interval_seconds = 120;
  // Sets header, id and critical, 25 in all. The session flag, 2, is left out and checked to be
  // off, so the bits cannot have been mixed up unnoticed.
  c.privacy = 1 | 8 | 16;
  // Split at the commas this gives four entries, two of them blank. Blank ones are skipped and
  // spaces trimmed, which leaves two addresses.
  SET_TEXT(c, trusted_peers, " 192.0.2.7,, 2001:db8::1 ,");
  auto r = read(c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->account.session_interval, Duration::from_secs(120));
  EXPECT_TRUE(r->account.privacy.header);
  EXPECT_FALSE(r->account.privacy.session);
  EXPECT_TRUE(r->account.privacy.id);
  EXPECT_TRUE(r->account.privacy.critical);
  ASSERT_EQ(r->account.trusted_peers.size(), 2u);
  EXPECT_EQ(to_string(r->account.trusted_peers[1]), "2001:db8::1");

  // The interval of 120 is still in the config; turning the timer off is enough to leave the
  // record without one.
  c.session_timer = 1;
  r = read(c);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->account.session_interval);
  // A host name among the peers refuses the whole list, and the sentence quotes the entry at
  // fault, without the space before it.
  SET_TEXT(c, trusted_peers, "192.0.2.7, proxy.example.com");
  EXPECT_EQ(refusal(c), "\"proxy.example.com\" in trusted_peers is not an IP address");
}

TEST_F(AccountConfigTest, HeadersUpToSixtyFour) {
  // One more than is allowed, so the same array serves for 64, which is accepted, and for 65,
  // which is not.
  std::vector<TovrekHeader> headers(65);
  for (size_t i = 0; i < headers.size(); ++i) {
    auto name = texts("X-Line-" + std::to_string(i));
    auto value = texts("v" + std::to_string(i));
    headers[i] = TovrekHeader{name.first, name.second, value.first, value.second};
  }
  TovrekAccountConfig c = base();
  c.headers = headers.data();
  c.headers_len = 64;
  auto r = read(c);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->account.headers.size(), 64u);
  EXPECT_EQ(r->account.headers[63], (std::pair<std::string, std::string>("X-Line-63", "v63")));
  c.headers_len = 65;
  EXPECT_EQ(refusal(c), "headers_len is 65, and no message takes more than 64 fields of an application's");

  // Three entries are enough to bring the one at index 1 into range, and the sentence has to name
  // that index.
  c.headers_len = 3;
  headers[1].name = nullptr;
  headers[1].name_len = 0;
  EXPECT_EQ(refusal(c), "headers[1]: name is required and was not given");
  // A field name that is refused even though it is well formed. Only the index at the start of the
  // sentence is checked.
  auto ua_name = texts("user-agent");
  headers[1].name = ua_name.first;
  headers[1].name_len = ua_name.second;
  EXPECT_TRUE(refusal(c).starts_with("headers[1]: ")) << refusal(c);

  // A null pointer is fine with a count of zero, and contradicts a count of two.
  c.headers = nullptr;
  c.headers_len = 0;
  EXPECT_EQ(refusal(c), "<accepted>");
  c.headers_len = 2;
  EXPECT_EQ(refusal(c), "headers is null and headers_len says 2");

  // Headers go on the REGISTER: an account that never registers has none.
  c = base();
  // headers[0] is still a valid entry, so the refusal can come only from the missing registrar.
  c.registrar = nullptr;
  c.registrar_len = 0;
  c.headers = headers.data();
  c.headers_len = 1;
  EXPECT_EQ(refusal(c), "headers go on the REGISTER, and with registrar_len zero the account never sends one");
}

TEST_F(AccountConfigTest, WhereRequestsGoAndWhoAnswersChallenges) {
  TovrekAccountConfig c = base();
  // registrar_address is still set from base(), and two answers to where requests go are refused
  // rather than ranked.
  SET_TEXT(c, server_uri, "sip:example.com;transport=tcp");
  EXPECT_TRUE(refusal(c).starts_with("server_uri and registrar_address both name where")) << refusal(c);
  c.registrar_address = nullptr;
  c.registrar_address_len = 0;
  // Accepted here because server_uri is given; without one this setting is refused. The record
  // then has no fixed destination.
  c.server_naptr = 1;
  auto r = read(c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->account.server_uri);
  EXPECT_TRUE(r->account.server_naptr);
  EXPECT_FALSE(r->account.destination);

  c = base();
  c.registrar_address = nullptr;
  c.registrar_address_len = 0;
  EXPECT_EQ(refusal(c), "registrar_address or server_uri is required and neither was given");
  // Being a name, it is refused: this field takes an IP address with a port, while a name belongs
  // in server_uri.
  SET_TEXT(c, registrar_address, "proxy.example.com:5060");
  EXPECT_EQ(refusal(c), "registrar_address is \"proxy.example.com:5060\", which is not an address and a port");
  SET_TEXT(c, registrar_address, "192.0.2.10:5060");
  SET_TEXT(c, aor, "not a uri");
  EXPECT_TRUE(refusal(c).starts_with("aor is \"not a uri\", which is not a URI: ")) << refusal(c);

  c = base();
  SET_TEXT(c, auth_user, "alice");
  EXPECT_EQ(refusal(c), "auth_user and auth_password go together, and only one was given");
  // The tab makes this unusable as one line of text; 9 counts it along with the eight letters.
  c.auth_password = bytes("pass\tword");
  c.auth_password_len = 9;
  EXPECT_EQ(refusal(c), "auth_password is not usable text: it must be UTF-8 on one line");
  c.auth_password = bytes("secret");
  c.auth_password_len = 6;
  r = read(c);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->account.credentials);

  // The pin is accepted with the label in front of it. The 64 digits make 32 bytes of 0xAA, the
  // length of a SHA-256 digest.
  SET_TEXT(c, tls_pin_sha256, "sha256 fingerprint=" + std::string(64, 'a'));
  r = read(c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r->account.tls_pin_sha256)[0], 0xAA);
  SET_TEXT(c, tls_pin_sha256, "abc");
  EXPECT_EQ(refusal(c), "tls_pin_sha256 is \"abc\": a certificate pin is 32 bytes of hexadecimal, colons between them or not");
}

TEST_F(AccountConfigTest, RealmsOnePerLine) {
  struct Case {
    std::string realms;
    std::vector<std::string> read;  // empty: refused with `error`
    std::string error;
  };
  // Both line endings separate realms and blank lines are skipped. Input made of nothing but line
  // ends is still refused, since null is the way to ask for the default.
  const std::vector<Case> cases = {
      {"a.example\r\nb.example\r\n", {"a.example", "b.example"}, ""},
      {"a.example\n\nb.example", {"a.example", "b.example"}, ""},
      {"a.ex\tample\n", {}, "realms carries a control byte other than the line feed between two realms"},
      {"\r\n\n", {}, "realms names no realm: null, for the default, is how to name none"},
      {"\xff\xfe", {}, "realms is not UTF-8"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.realms);
    TovrekAccountConfig c = base();
    c.realms = bytes(k.realms);
    c.realms_len = k.realms.size();
    auto r = read(c);
    // An empty list marks a row that has to be refused, so the sentence is checked and the rest of
    // the loop skipped.
    if (k.read.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, k.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::string> got;
    for (const auto& realm : r->account.realms) got.push_back(*realm);
    EXPECT_EQ(got, k.read);
  }
}

TEST_F(AccountConfigTest, PushAndWebSocketFieldsGoTogether) {
  TovrekAccountConfig c = base();
  // A token without its provider is refused. The provider added next completes the pair, and param
  // and wakes_itself are then accepted along with it.
  SET_TEXT(c, push_prid, "token");
  EXPECT_TRUE(refusal(c).starts_with("push_provider and push_prid go together")) << refusal(c);
  SET_TEXT(c, push_provider, "apns");
  SET_TEXT(c, push_param, "team.app.voip");
  c.push_wakes_itself = 1;
  auto r = read(c);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->account.push);
  EXPECT_EQ(r->account.push->param, "team.app.voip");
  EXPECT_TRUE(r->account.push->wakes_itself);

  c = base();
  // This setting only modifies a request for push, so on its own it is refused.
  c.push_wakes_itself = 1;
  EXPECT_EQ(refusal(c),
            "push_wakes_itself says how an account already asking for push refreshes its binding, and this one asks "
            "for none");

  c = base();
  // The resource stays the same for the next two reads and only the protocol changes, which shows
  // that TCP is the reason for the refusal.
  SET_TEXT(c, websocket_resource, "/sip");
  c.stream_protocol = TOVREK_TRANSPORT_TCP;
  EXPECT_EQ(refusal(c),
            "websocket_host and websocket_resource are for an account whose stream_protocol is TOVREK_TRANSPORT_WS "
            "or TOVREK_TRANSPORT_WSS");
  c.stream_protocol = TOVREK_TRANSPORT_WSS;
  r = read(c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->account.websocket_resource, "/sip");
  // A resource with a fragment is refused even though the protocol now fits.
  SET_TEXT(c, websocket_resource, "/sip#frag");
  EXPECT_TRUE(refusal(c).starts_with("websocket_resource is \"/sip#frag\", ")) << refusal(c);
}

// Signing keys made by the openssl command.
struct Keys {
  Bytes sec1_pem;
  Bytes pkcs8_der;
  Bytes scalar;
  Bytes p384_pem;
};

const Keys& keys() {
  // The keys are made once, on first use, and shared. A step that fails leaves its members empty,
  // and later steps may still fill others.
  static const Keys made = [] {
    Keys k;
    tovrek::testing::OpensslCli o;
    if (!o.run("ecparam -name prime256v1 -genkey -noout -out p256.pem")) return k;
    k.sec1_pem = o.read("p256.pem");
    if (o.run("pkcs8 -topk8 -nocrypt -in p256.pem -outform DER -out p256.p8")) k.pkcs8_der = o.read("p256.p8");
    // The private scalar: the OCTET STRING of the SEC1 DER, 32 bytes.
    if (o.run("ec -in p256.pem -outform DER -out p256.der")) {
      Bytes der = o.read("p256.der");
      // In the DER, 2 bytes open the sequence, 3 hold the version and 2 open the octet string, so
      // the scalar runs from byte 7 up to, not including, byte 39. The size test keeps the copy
      // inside the data.
      if (der.size() > 39) k.scalar.assign(der.begin() + 7, der.begin() + 39);
    }
    if (o.run("ecparam -name secp384r1 -genkey -noout -out p384.pem")) k.p384_pem = o.read("p384.pem");
    return k;
  }();
  return made;
}

TEST_F(AccountConfigTest, SigningKeysInEveryForm) {
  TOVREK_REQUIRE_OPENSSL();
  const Keys& k = keys();
  // The scalar is empty when openssl could not make it, and the test then stops here instead of
  // reading an empty key.
  ASSERT_EQ(k.scalar.size(), 32u);
  // PEM, DER and the bare 32 bytes have to give the same result: the number from the aor without
  // its plus sign, and attestation 2 read as B.
  for (const Bytes* key : {&k.sec1_pem, &k.pkcs8_der, &k.scalar}) {
    TovrekAccountConfig c = base();
    c.stir_key = key->data();
    c.stir_key_len = key->size();
    SET_TEXT(c, stir_certificate_url, "https://cert.example.com/sp.pem");
    c.stir_attestation = 2;
    auto r = read(c);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->account.signing);
    EXPECT_EQ(r->account.signing->orig, "15551234567");
    EXPECT_EQ(r->account.signing->attestation, identity::Attestation::B);
  }
  TovrekAccountConfig c = base();
  // A well-formed key on another curve, so it is the curve that gets refused and not the encoding.
  c.stir_key = k.p384_pem.data();
  c.stir_key_len = k.p384_pem.size();
  SET_TEXT(c, stir_certificate_url, "https://cert.example.com/sp.pem");
  EXPECT_EQ(refusal(c), "stir_key and stir_certificate_url: not a P-256 private key");

  // The other signing fields, with a key that loads.
  c.stir_key = k.scalar.data();
  c.stir_key_len = k.scalar.size();
  SET_TEXT(c, stir_orig, "call me");
  EXPECT_EQ(refusal(c), "stir_orig is \"call me\", which is not a telephone number");
  // Each field is put back to absent after its refusal, so that the next sentence comes from the
  // next field.
  c.stir_orig = nullptr;
  c.stir_orig_len = 0;
  SET_TEXT(c, stir_origid, "not-a-uuid");
  EXPECT_EQ(refusal(c), "stir_origid is \"not-a-uuid\", which is not a UUID");
  // Zeroing the length alone is enough, though the pointer still leads to the text.
  c.stir_origid_len = 0;
  c.stir_attestation = 4;
  EXPECT_EQ(refusal(c), "stir_attestation is 4, and it is 0 or 1 for A, 2 for B, 3 for C");
  c.stir_attestation = 1;
  wall_clock.reset();
  // Goes through read() because the status is WrongState here, which refusal() would report as a
  // failure. The config itself is sound; what is lacking is the stack's time.
  auto r = read(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, TovrekStatus::WrongState);
  EXPECT_EQ(r.error().message,
            "an account that signs needs the wall clock a PASSporT carries: give tovrek_stack_stir the time first");
}

TEST_F(AccountConfigTest, SigningFieldsWithoutAKey) {
  TovrekAccountConfig c = base();
  SET_TEXT(c, stir_certificate_url, "https://cert.example.com/sp.pem");
  EXPECT_TRUE(refusal(c).starts_with("stir_key and stir_certificate_url go together")) << refusal(c);
  c = base();
  // 3 is a valid attestation, so it is refused only because there is no key to sign with.
  c.stir_attestation = 3;
  EXPECT_TRUE(refusal(c).starts_with("stir_orig, stir_origid and stir_attestation say how an account signs"))
      << refusal(c);
  c = base();
  c.stir_verification = 4;
  EXPECT_TRUE(refusal(c).starts_with("stir_verification is 4, and it is 0 for the default")) << refusal(c);
  // The highest value accepted. Checking received calls takes no key, so the account is accepted
  // and still does not sign.
  c.stir_verification = 3;
  auto r = read(c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->account.signing);
}

}  // namespace
}  // namespace tovrek::ffi
