/*
 * Exercises the X.509 decoder, the extension parsers, the P-256 key reader and the certificate
 * signature check. Fixture tests start from a CertSpec, replace one or more DER pieces, have the
 * issuer key sign the result and pass the bytes to decode_certificate; key and signature tests
 * then carry the decoded certificate one step further. The extension parsers are fed hand-written
 * DER directly, with no certificate around it. One test takes its certificates from the openssl
 * command line, so that the decoder is also measured against an encoder other than the test
 * builder.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "testing/hex.hpp"
#include "cert_builder.hpp"
#include "testing/openssl.hpp"
#include "tovrek-base/hex.hpp"
#include "tovrek-identity/keys/certificate_signature.hpp"
#include "tovrek-identity/x509/certificate.hpp"
#include "tovrek-identity/x509/extensions.hpp"

namespace tovrek::identity {
namespace {

using testing::CertSpec;
using testing::DerWriter;

using tovrek::testing::hex;

// Renders a Unix time the way openssl prints certificate dates, so the two can be compared as
// text. The day uses %e, which pads with a space rather than a zero, and gmtime_r keeps the result
// in UTC whatever the machine's time zone.
std::string openssl_time(uint64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%b %e %H:%M:%S %Y GMT", &tm);
  return buf;
}

// Returns what follows the first "key=" up to the end of that line, or an empty string when the
// key is absent. On a last line without a newline, end is npos; the length is then far too large
// and substr cuts it at the end of the text.
std::string field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key + "=");
  if (at == std::string::npos) return "";
  const size_t end = text.find('\n', at);
  return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

class X509 : public ::testing::Test {
 protected:
  SigningKey issuer_ = testing::test_key("issuer");
  SigningKey subject_ = testing::test_key("subject");
  // Each call returns a fresh specification by value, so a test can spoil one field and get back
  // to a good certificate by calling it again.
  CertSpec spec() const {
    CertSpec s;
    s.spki = testing::spki(subject_.public_key().uncompressed());
    return s;
  }
  Result<Certificate, InfoReason> decode(const CertSpec& s) const { return decode_certificate(s.build(issuer_)); }
  // Folds a decode into one string, "ok" or the text of the reason, so that an unexpected result
  // shows up readably in the failure message.
  std::string outcome(const CertSpec& s) const {
    auto c = decode(s);
    return c ? "ok" : to_string(c.error());
  }
};

// Certificates made by the openssl command line: a P-256 root and a leaf it
// signed, with basicConstraints, keyUsage and a TNAuthList.
TEST_F(X509, DecodesCertificatesMadeByOpenssl) {
  TOVREK_REQUIRE_OPENSSL();
  tovrek::testing::OpensslCli cli;
  // The tnauth section becomes a SEQUENCE of three explicitly tagged entries: [0] a provider code,
  // [1] a range and [2] a single number. openssl ignores the names left of the equals signs there
  // and uses the order of the lines, which is the order expected of the parsed list below.
  cli.write("ext.cnf",
            "[req]\ndistinguished_name = dn\n[dn]\n"
            "[ca]\nbasicConstraints = critical,CA:TRUE,pathlen:0\nkeyUsage = critical,keyCertSign,cRLSign\n"
            "[leaf]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
            "1.3.6.1.5.5.7.1.26 = ASN1:SEQUENCE:tnauth\n"
            "[tnauth]\nspc = EXPLICIT:0,IA5STRING:1234\nrange = EXPLICIT:1,SEQUENCE:tnrange\n"
            "one = EXPLICIT:2,IA5STRING:12155551212\n"
            "[tnrange]\nstart = IA5STRING:2155550000\ncount = INTEGER:100\n");
  ASSERT_TRUE(cli.run("ecparam -name prime256v1 -genkey -noout -out ca.key")) << cli.errors();
  ASSERT_TRUE(cli.run("ecparam -name prime256v1 -genkey -noout -out leaf.key")) << cli.errors();
  ASSERT_TRUE(cli.run("req -new -x509 -key ca.key -subj '/C=US/O=Example CA/CN=Root' -days 3650 -set_serial 4660 "
                      "-config ext.cnf -extensions ca -sha256 -out ca.pem"))
      << cli.errors();
  ASSERT_TRUE(cli.run("req -new -key leaf.key -subj '/C=US/O=Example SP/CN=SHAKEN 1234' -config ext.cnf -out leaf.csr"))
      << cli.errors();
  // The serial's first significant octet, F1, has its top bit set, so DER puts a 00 in front to
  // keep the INTEGER positive. The check below expects that octet, since serial_number holds the
  // content octets as encoded.
  ASSERT_TRUE(cli.run("x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 0x00F1E2D3C4B5A69788 -days 30 "
                      "-extfile ext.cnf -extensions leaf -sha256 -outform DER -out leaf.der"))
      << cli.errors();
  ASSERT_TRUE(cli.run("x509 -in ca.pem -outform DER -out ca.der")) << cli.errors();
  ASSERT_TRUE(cli.run("ec -in leaf.key -pubout -outform DER -out leaf.pub")) << cli.errors();
  ASSERT_TRUE(cli.run("x509 -inform DER -in leaf.der -noout -startdate -enddate")) << cli.errors();
  const std::string dates = cli.output();

  auto root = decode_certificate(cli.read("ca.der"));
  ASSERT_TRUE(root) << to_string(root.error());
  auto leaf = decode_certificate(cli.read("leaf.der"));
  ASSERT_TRUE(leaf) << to_string(leaf.error());

  // The encoded version counts from zero, so 2 means an X.509 v3 certificate.
  EXPECT_EQ(root->version, 2);
  EXPECT_EQ(hex_lower(root->serial_number), "1234");
  EXPECT_EQ(root->issuer, root->subject);
  EXPECT_EQ(hex_lower(leaf->serial_number), "00f1e2d3c4b5a69788");
  EXPECT_EQ(leaf->issuer, root->subject);
  // The subject /C=US/O=Example SP/CN=SHAKEN 1234 gives one RDN per part in the order written, so
  // index 2 is the common name, 2.5.4.3.
  ASSERT_EQ(leaf->subject.rdns.size(), 3u);
  EXPECT_EQ(leaf->subject.rdns[2][0].type.text(), "2.5.4.3");
  EXPECT_EQ(as_text(leaf->subject.rdns[2][0].value.content), "SHAKEN 1234");
  EXPECT_EQ(openssl_time(leaf->not_before), field(dates, "notBefore"));
  EXPECT_EQ(openssl_time(leaf->not_after), field(dates, "notAfter"));
  EXPECT_EQ(leaf->not_after - leaf->not_before, 30u * 86400);
  EXPECT_EQ(leaf->signature_algorithm.algorithm, der::oids::ecdsa_with_sha256());
  EXPECT_FALSE(leaf->signature_algorithm.parameters);
  // The signature member is the algorithm named inside the signed part, not the signature value;
  // it has to match the one named outside it.
  EXPECT_EQ(leaf->signature, leaf->signature_algorithm);

  // The subject key is the one openssl wrote out.
  auto key = leaf->p256_key();
  ASSERT_TRUE(key);
  const Bytes pub = cli.read("leaf.pub");
  // A SubjectPublicKeyInfo for P-256 ends with the uncompressed point: 04, then 32 octets of x and
  // 32 of y. The size check must come first, because the comparison steps back 65 octets from the
  // end.
  ASSERT_GE(pub.size(), 65u);
  const auto point = key->uncompressed();
  EXPECT_EQ(Bytes(point.begin(), point.end()), Bytes(pub.end() - 65, pub.end()));

  // The signed octets are exactly what openssl signed.
  auto root_key = root->p256_key();
  ASSERT_TRUE(root_key);
  EXPECT_TRUE(verify_certificate_signature(*leaf, *root_key, 0));
  EXPECT_TRUE(verify_certificate_signature(*root, *root_key, 1));
  // The leaf's own key did not sign the leaf, so this must fail. The last argument does not select
  // anything here; it is the depth that reappears in the error text.
  auto wrong = verify_certificate_signature(*leaf, *key, 0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(to_string(wrong.error()), "a signature that does not verify at depth 0");

  ASSERT_TRUE(leaf->extensions);
  const Extension* tn = nullptr;
  const Extension* bc = nullptr;
  const Extension* ku = nullptr;
  // The pointers refer into leaf->extensions, so they stay usable while leaf lives and is not
  // changed. They start as null, and the assertion after the loop stops the test before an
  // extension that was not found is dereferenced.
  for (const Extension& e : *leaf->extensions) {
    if (e.extn_id == der::oids::tn_auth_list()) tn = &e;
    if (e.extn_id == der::oids::basic_constraints()) bc = &e;
    if (e.extn_id == der::oids::key_usage()) ku = &e;
  }
  ASSERT_TRUE(tn && bc && ku);
  EXPECT_FALSE(tn->critical);
  EXPECT_TRUE(bc->critical);
  // FALSE is the default for cA and DER leaves defaults out, so the leaf's extension is an empty
  // SEQUENCE that has to read as not a CA with no path length.
  EXPECT_EQ(parse_basic_constraints(bc->extn_value), (BasicConstraints{false, std::nullopt}));
  auto usage = parse_key_usage(ku->extn_value);
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->has(KeyUsageBit::DigitalSignature));
  EXPECT_FALSE(usage->has(KeyUsageBit::KeyCertSign));
  auto list = parse_tn_auth_list(tn->extn_value);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (TnAuthList{{TnEntry{TnEntry::Spc{"1234"}}, TnEntry{TnEntry::Range{"2155550000", 100}},
                                 TnEntry{TnEntry::One{"12155551212"}}}}));
  for (const Extension& e : *root->extensions) {
    if (e.extn_id == der::oids::basic_constraints()) {
      EXPECT_EQ(parse_basic_constraints(e.extn_value), (BasicConstraints{true, uint8_t{0}}));
    }
    if (e.extn_id == der::oids::key_usage()) {
      auto root_usage = parse_key_usage(e.extn_value);
      ASSERT_TRUE(root_usage);
      EXPECT_TRUE(root_usage->has(KeyUsageBit::KeyCertSign));
      EXPECT_TRUE(root_usage->has(KeyUsageBit::CrlSign));
      EXPECT_FALSE(root_usage->has(KeyUsageBit::DigitalSignature));
    }
  }
}

TEST_F(X509, SizeLimitIsInclusive) {
  // Pad the subject so that the whole certificate is exactly 16384 octets; the
  // signature's length varies by an octet or two, so a few paddings and
  // serials are tried.
  CertSpec s = spec();
  // This is a rough starting point: the long subject replaces the default one and also widens the
  // length fields around it. The loops below try 12 paddings, from estimate - 4 to estimate + 7,
  // for each serial from 1 to 15, and stop at the first exact hit.
  const size_t estimate = 16384 - s.build(issuer_).size() - 4;
  Bytes cert;
  for (int64_t serial = 1; serial < 16 && cert.size() != 16384; ++serial) {
    s.serial = DerWriter().integer(serial).take();
    for (size_t pad = estimate - 4; pad < estimate + 8 && cert.size() != 16384; ++pad) {
      s.subject = testing::name(std::string(pad, 'x'));
      cert = s.build(issuer_);
    }
  }
  ASSERT_EQ(cert.size(), 16384u);
  EXPECT_TRUE(decode_certificate(cert));
  // The extra octet brings the input to 16385 and is also trailing data. Getting "too large"
  // rather than "unreadable certificate" shows that the size is judged before the content.
  cert.push_back(0);
  auto big = decode_certificate(cert);
  ASSERT_FALSE(big);
  EXPECT_EQ(to_string(big.error()), "too large");
  EXPECT_EQ(decode_certificate(Bytes(16385, 0x30)).error(), InfoReason::TooLarge);
}

TEST_F(X509, TrailingOctetIsUnreadable) {
  Bytes cert = spec().build(issuer_);
  EXPECT_TRUE(decode_certificate(cert));
  cert.push_back(0x00);
  auto r = decode_certificate(cert);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "unreadable certificate");
}

TEST_F(X509, VersionField) {
  CertSpec s = spec();
  // With the version element left out, the default applies: 0, meaning v1.
  s.version.reset();
  auto v1 = decode(s);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->version, 0);
  // These are the neighbours of the accepted range 0 to 2, plus 256, which would pass for 0 if the
  // value were cut down to eight bits before the check.
  for (int64_t bad : {3, -1, 256}) {
    s.version = testing::element(der::Tag::context(0, true), DerWriter().integer(bad).bytes());
    EXPECT_EQ(outcome(s), "unreadable certificate") << bad;
  }
  // Extensions belong to v3, yet the decoder also reads them in a v2 certificate. An empty list
  // must come back as present and empty, which is different from absent.
  s.version = testing::element(der::Tag::context(0, true), DerWriter().integer(1).bytes());
  s.after_spki = {testing::extensions({})};
  auto v2 = decode(s);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->version, 1);
  EXPECT_TRUE(v2->extensions && v2->extensions->empty());
}

TEST_F(X509, SerialNumbers) {
  CertSpec s = spec();
  // One zero octet and twenty ff octets make 21 content octets, the longest serial accepted here;
  // the next case has 22 and is refused.
  Bytes twenty_one = hex("00" + std::string(40, 'f'));
  s.serial = testing::element(der::tags::Integer, twenty_one);
  auto ok = decode(s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->serial_number.size(), 21u);
  s.serial = testing::element(der::tags::Integer, hex("00" + std::string(42, 'f')));
  EXPECT_EQ(outcome(s), "unreadable certificate");
  // 0005 carries a zero octet that the value 5 does not need, so it is not minimal DER. An INTEGER
  // with no content at all is refused as well.
  s.serial = testing::element(der::tags::Integer, hex("0005"));
  EXPECT_EQ(outcome(s), "unreadable certificate");
  s.serial = testing::element(der::tags::Integer, {});
  EXPECT_EQ(outcome(s), "unreadable certificate");
  // These encode 0, -1 and -128. They are well formed, and the decoder leaves the sign and the
  // zero value alone.
  for (const char* negative_or_zero : {"00", "ff", "80"}) {
    s.serial = testing::element(der::tags::Integer, hex(negative_or_zero));
    EXPECT_EQ(outcome(s), "ok") << negative_or_zero;
  }
}

TEST_F(X509, ValidityTimes) {
  CertSpec s = spec();
  // Writes both times with the same tag and decodes the result. It overwrites the validity of the
  // shared s, so no call depends on the one before it.
  auto with = [&](der::Tag tag, const char* start, const char* end) {
    s.validity = DerWriter()
                     .sequence([&](DerWriter& v) {
                       v.element(tag, as_bytes(start));
                       v.element(tag, as_bytes(end));
                     })
                     .take();
    return decode(s);
  };
  // Two-digit years from 50 to 99 fall in the 1900s and those from 00 to 49 in the 2000s. So 70 is
  // 1970, second 0 of Unix time, and 49 is 2049, whose last second is 2524607999.
  auto ok = with(der::tags::UtcTime, "700101000000Z", "491231235959Z");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->not_before, 0u);
  EXPECT_EQ(ok->not_after, 2524607999u);
  // Year 50 means 1950, which lies before the Unix epoch and is refused.
  EXPECT_FALSE(with(der::tags::UtcTime, "500101000000Z", "491231235959Z"));
  // A fraction of a second and an offset in place of Z are both refused, even though the digits
  // before them form a good date.
  EXPECT_FALSE(with(der::tags::GeneralizedTime, "20250101000000.5Z", "20300101000000Z"));
  EXPECT_FALSE(with(der::tags::GeneralizedTime, "20250101000000+0100", "20300101000000Z"));
  auto general = with(der::tags::GeneralizedTime, "20500101000000Z", "99991231235959Z");
  ASSERT_TRUE(general);
  EXPECT_EQ(general->not_after, 253402300799u);
}

TEST_F(X509, RdnAttributeOrderDoesNotMatter) {
  // Builds a name with one RDN holding two attributes, CN=x and O=y, in either order. DER sorts
  // the members of a SET OF by their encoding, which puts CN first, so the reversed form also
  // shows that unsorted members still decode.
  auto rdn = [](bool reversed) {
    Bytes cn = DerWriter()
                   .sequence([](DerWriter& a) {
                     a.oid(*der::ObjectIdentifier::from_text("2.5.4.3")).element(der::tags::Utf8String, as_bytes("x"));
                   })
                   .take();
    Bytes o = DerWriter()
                  .sequence([](DerWriter& a) {
                    a.oid(*der::ObjectIdentifier::from_text("2.5.4.10")).element(der::tags::Utf8String, as_bytes("y"));
                  })
                  .take();
    return DerWriter()
        .sequence([&](DerWriter& n) {
          n.constructed(der::tags::Set, [&](DerWriter& set) {
            set.raw(reversed ? o : cn).raw(reversed ? cn : o);
          });
        })
        .take();
  };
  CertSpec a = spec();
  a.subject = rdn(false);
  CertSpec b = spec();
  b.subject = rdn(true);
  auto ca = decode(a);
  auto cb = decode(b);
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(ca->subject, cb->subject);
  EXPECT_NE(ca->subject, ca->issuer);
  // Different value tags make different names.
  CertSpec c = spec();
  c.subject = DerWriter()
                  .sequence([](DerWriter& n) {
                    n.constructed(der::tags::Set, [](DerWriter& set) {
                      set.sequence([](DerWriter& atv) {
                        atv.oid(*der::ObjectIdentifier::from_text("2.5.4.3"))
                            .element(der::tags::PrintableString, as_bytes("Subject"));
                      });
                    });
                  })
                  .take();
  auto cc = decode(c);
  ASSERT_TRUE(cc);
  EXPECT_NE(cc->subject, decode(spec())->subject);
}

TEST_F(X509, OptionalFieldsAndStructure) {
  CertSpec s = spec();
  // The first content octet of a BIT STRING counts its unused bits: 0001 is a full octet 01, while
  // 07ff has one used bit and seven set padding bits, which do not stop the decoding.
  s.after_spki = {testing::element(der::Tag::context(1, false), hex("0001")),
                  testing::element(der::Tag::context(2, false), hex("07ff")),
                  testing::extensions({testing::extension(der::oids::key_usage(), false, hex("03020780")),
                                       testing::extension(der::oids::key_usage(), true, hex("0500"))})};
  // The two extensions share an identifier, and the second one's value is a NULL rather than a BIT
  // STRING. Both are kept in order, so decoding neither rejects duplicates nor looks inside the
  // values.
  auto c = decode(s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->issuer_unique_id && c->subject_unique_id);
  EXPECT_EQ(c->subject_unique_id->unused_bits, 7);
  ASSERT_EQ(c->extensions->size(), 2u);
  EXPECT_FALSE((*c->extensions)[0].critical);
  EXPECT_TRUE((*c->extensions)[1].critical);
  // tbs_der must be the exact octets of the signed part, since the signature is computed over
  // them.
  EXPECT_EQ(c->tbs_der, s.tbs());

  // A constructed unique id, an element after the extensions, parameters
  // followed by something else, or a BOOLEAN that is not DER are unreadable.
  CertSpec bad = spec();
  bad.after_spki = {testing::element(der::Tag::context(1, true), {})};
  EXPECT_EQ(outcome(bad), "unreadable certificate");
  bad.after_spki = {testing::extensions({}), DerWriter().null().take()};
  EXPECT_EQ(outcome(bad), "unreadable certificate");
  // Each earlier fault is removed before the next is added, so that a refusal can be put down to
  // the one fault under test.
  bad.after_spki = {};
  bad.signature = DerWriter()
                      .sequence([](DerWriter& a) { a.oid(der::oids::ecdsa_with_sha256()).null().null(); })
                      .take();
  EXPECT_EQ(outcome(bad), "unreadable certificate");
  bad.signature = testing::ecdsa_sha256();
  bad.after_spki = {testing::extensions({DerWriter()
                                             .sequence([](DerWriter& e) {
                                               e.oid(der::oids::key_usage())
                                                   .element(der::tags::Boolean, hex("01"))
                                                   .octet_string(hex("0500"));
                                             })
                                             .take()})};
  EXPECT_EQ(outcome(bad), "unreadable certificate");
  // An explicit FALSE reads like an absent BOOLEAN.
  bad.after_spki = {testing::extensions({testing::extension(der::oids::key_usage(), false, hex("0500"))})};
  EXPECT_EQ(outcome(bad), "ok");
  // Indefinite lengths and non-minimal lengths are refused.
  Bytes cert = spec().build(issuer_);
  Bytes indefinite = cert;
  // Octet 1 is the first length octet of the outer SEQUENCE, and 80 there announces the indefinite
  // form, which BER allows and DER does not.
  indefinite[1] = 0x80;
  EXPECT_EQ(decode_certificate(indefinite).error(), InfoReason::UnreadableCertificate);
  EXPECT_EQ(decode_certificate({}).error(), InfoReason::UnreadableCertificate);
  // An empty SEQUENCE is well-formed DER but has none of the certificate's fields.
  EXPECT_EQ(decode_certificate(hex("3000")).error(), InfoReason::UnreadableCertificate);
}

TEST(X509Extensions, BasicConstraints) {
  EXPECT_EQ(parse_basic_constraints(hex("3000")), (BasicConstraints{false, std::nullopt}));
  EXPECT_EQ(parse_basic_constraints(hex("30030101ff")), (BasicConstraints{true, std::nullopt}));
  EXPECT_EQ(parse_basic_constraints(hex("30060101ff020105")), (BasicConstraints{true, uint8_t{5}}));
  // 255 needs the leading 00 to stay positive and is the largest path length that fits the
  // uint8_t. A path length without the CA flag still parses.
  EXPECT_EQ(parse_basic_constraints(hex("3004020200ff")), (BasicConstraints{false, uint8_t{255}}));
  // In order: an INTEGER cut short by its SEQUENCE, 256, an octet after cA and one after the empty
  // SEQUENCE, an OCTET STRING tag in place of BOOLEAN, a path length of -1, an unexpected NULL,
  // the two fields in the wrong order, and no input at all. The spaces just make the hex easier to
  // read and are erased before decoding.
  for (const char* bad : {"30060101ff020201 00", "3007 0101ff 02020100", "30030101ff00", "3000 00", "30030401ff",
                          "30060101ff0201ff", "30050101ff0500", "300702020080 0101ff", ""}) {
    std::string h(bad);
    std::erase(h, ' ');
    EXPECT_FALSE(parse_basic_constraints(hex(h))) << bad;
  }
}

TEST(X509Extensions, KeyUsage) {
  // Sixteen bits with no unused ones is the longest value accepted. DecipherOnly is bit 8, the
  // first bit of the second octet, so this also checks that the second octet is read.
  auto sixteen = parse_key_usage(hex("030300ffff"));
  ASSERT_TRUE(sixteen);
  EXPECT_TRUE(sixteen->has(KeyUsageBit::DecipherOnly));
  EXPECT_FALSE(parse_key_usage(hex("03040700ffff")));  // 17 bits
  // A BIT STRING with no bits is valid and sets no usage.
  auto empty = parse_key_usage(hex("030100"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, KeyUsage{});
  // Seven unused bits cannot be taken from an empty string, and a count of eight, as in the next
  // case, is above the maximum of seven.
  EXPECT_FALSE(parse_key_usage(hex("030107")));
  EXPECT_FALSE(parse_key_usage(hex("03020880")));
  auto ds = parse_key_usage(hex("03020780"));  // digitalSignature, unused bits not checked
  ASSERT_TRUE(ds);
  EXPECT_TRUE(ds->has(KeyUsageBit::DigitalSignature));
  // Bits count from the top of the octet: 06 is 00000110, which sets bits 5 and 6, keyCertSign and
  // cRLSign. The last bit is declared unused.
  auto cert_sign = parse_key_usage(hex("03020106"));
  ASSERT_TRUE(cert_sign);
  EXPECT_TRUE(cert_sign->has(KeyUsageBit::KeyCertSign));
  EXPECT_TRUE(cert_sign->has(KeyUsageBit::CrlSign));
  EXPECT_FALSE(parse_key_usage(hex("0302078000")));
  EXPECT_FALSE(parse_key_usage(hex("040100")));
}

// Joins the entries as they are, without checking them, so that a test can include malformed ones;
// no entries gives an empty SEQUENCE.
Bytes tn_list(const std::vector<Bytes>& entries) {
  Bytes content;
  for (const Bytes& e : entries) content.insert(content.end(), e.begin(), e.end());
  return testing::element(der::tags::Sequence, content);
}
Bytes ia5(std::string_view s) { return testing::element(der::tags::Ia5String, as_bytes(s)); }
Bytes tagged(uint32_t n, ByteSpan inner) { return testing::element(der::Tag::context(n, true), inner); }
// Takes the count as raw INTEGER content rather than a number, which lets a test write negative,
// non-minimal or empty counts. The extra elements follow the count inside the range's own
// SEQUENCE.
Bytes range(std::string_view start, ByteSpan count_content, const std::vector<Bytes>& extra = {}) {
  Bytes inner = ia5(start);
  Bytes count = testing::element(der::tags::Integer, count_content);
  inner.insert(inner.end(), count.begin(), count.end());
  for (const Bytes& e : extra) inner.insert(inner.end(), e.begin(), e.end());
  return tagged(1, testing::element(der::tags::Sequence, inner));
}

TEST(X509Extensions, TnAuthList) {
  EXPECT_FALSE(parse_tn_auth_list(tn_list({tagged(0, ia5(""))})));
  EXPECT_FALSE(parse_tn_auth_list(tn_list({})));
  // One unknown tag makes the whole list fail, even though the entry before it is good.
  EXPECT_FALSE(parse_tn_auth_list(tn_list({tagged(0, ia5("1234")), tagged(3, ia5("1"))})));
  // A range needs a count of at least 2; a count of 1 is refused.
  EXPECT_FALSE(parse_tn_auth_list(tn_list({range("1000", hex("01"))})));
  // Unknown elements after the count are tolerated as long as they are well formed. In the next
  // case 0501 promises one octet of content that is not there, so the range is refused.
  EXPECT_TRUE(parse_tn_auth_list(tn_list({range("1000", hex("02"), {ia5("note"), hex("0500")})})));
  EXPECT_FALSE(parse_tn_auth_list(tn_list({range("1000", hex("02"), {hex("0501")})})));
  // Start plus count may not outgrow the digits of the start: 90 + 10 = 100 needs a third digit
  // and is refused, while 90 + 9 = 99 is accepted.
  EXPECT_FALSE(parse_tn_auth_list(tn_list({range("90", hex("0a"))})));
  auto ninety = parse_tn_auth_list(tn_list({range("90", hex("09"))}));
  ASSERT_TRUE(ninety);
  EXPECT_EQ(std::get<TnEntry::Range>(ninety->entries[0].value).count, 9u);
  EXPECT_FALSE(parse_tn_auth_list(tn_list({range("12a", hex("02"))})));
  // The following counts are refused for their encoding or size: a needless leading zero, the
  // negative value -128, no content, and a 72-bit number that would overflow 64 bits.
  EXPECT_FALSE(parse_tn_auth_list(tn_list({range("1", hex("0002"))})));
  EXPECT_FALSE(parse_tn_auth_list(tn_list({range("1", hex("80"))})));
  EXPECT_FALSE(parse_tn_auth_list(tn_list({range("1", hex(""))})));
  EXPECT_FALSE(parse_tn_auth_list(tn_list({range("1", hex("00ffffffffffffffffff"))})));
  EXPECT_FALSE(parse_tn_auth_list(tn_list({range("1234567890123456", hex("02"))})));
  // Fifteen digits is the longest start accepted. The count e8d4a51000 is 1000000000000, too large
  // for 32 bits, and its leading 00 keeps it positive.
  auto wide = parse_tn_auth_list(tn_list({range("100000000000000", hex("00e8d4a51000"))}));
  ASSERT_TRUE(wide);
  EXPECT_EQ(std::get<TnEntry::Range>(wide->entries[0].value).count, 1000000000000u);
  // A single number may hold * and # besides digits, as *67# shows, but not a space, and sixteen
  // characters are too many.
  EXPECT_FALSE(parse_tn_auth_list(tn_list({tagged(2, ia5("12 34"))})));
  EXPECT_FALSE(parse_tn_auth_list(tn_list({tagged(2, ia5("1234567890123456"))})));
  EXPECT_TRUE(parse_tn_auth_list(tn_list({tagged(2, ia5("*67#"))})));
  EXPECT_FALSE(parse_tn_auth_list(tn_list({tagged(0, ia5("a b"))})));
  EXPECT_FALSE(parse_tn_auth_list(tn_list({tagged(0, testing::element(der::tags::Utf8String, as_bytes("1")))})));
  // The explicit tag has to wrap exactly one string, so two good strings inside it are refused.
  Bytes two = ia5("1");
  Bytes more = ia5("2");
  two.insert(two.end(), more.begin(), more.end());
  EXPECT_FALSE(parse_tn_auth_list(tn_list({tagged(0, two)})));
  Bytes list = tn_list({tagged(0, ia5("1"))});
  list.push_back(0);
  EXPECT_FALSE(parse_tn_auth_list(list));
}

// Adds nothing to the fixture; it gives the key tests a suite name of their own.
class CertificateKeys : public X509 {};

TEST_F(CertificateKeys, PointForms) {
  CertSpec s = spec();
  const auto point = subject_.public_key().uncompressed();
  const auto compressed = subject_.public_key().compressed();
  s.spki = testing::spki(compressed);
  auto c = decode(s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->p256_key());
  EXPECT_EQ(*c->p256_key(), subject_.public_key());

  // The compact form keeps x only; it names the point whose y is the smaller of y and p - y.
  Bytes compact(compressed.begin(), compressed.end());
  // The first octet of a compressed point, 02 or 03, tells the parity of y. Writing 05 over it
  // leaves x as it was and drops that information.
  compact[0] = 0x05;
  s.spki = testing::spki(compact);
  auto k = decode(s)->p256_key();
  ASSERT_TRUE(k);
  const auto got = k->uncompressed();
  EXPECT_TRUE(std::equal(got.begin() + 1, got.begin() + 33, point.begin() + 1));
  const Bytes y(got.begin() + 33, got.end());
  auto other_form = compact;
  // got[64] is the last octet of y, so its low bit is the parity. Since p is odd, y and p - y
  // differ in parity, and asking for the opposite one yields the other root. Both are big-endian
  // and equally long, so comparing them octet by octet compares the numbers.
  other_form[0] = (got[64] & 1) ? 0x02 : 0x03;
  s.spki = testing::spki(other_form);
  const auto other = decode(s)->p256_key()->uncompressed();
  EXPECT_TRUE(std::lexicographical_compare(y.begin(), y.end(), other.begin() + 33, other.end()));

  Bytes off_curve(point.begin(), point.end());
  off_curve[64] ^= 1;
  // In order: a y with its low bit flipped, the single octet that encodes the point at infinity,
  // an uncompressed point one octet short, a bare 06 prefix, and a compact point one octet short.
  // The certificate still decodes each time; the fault shows when p256_key is called.
  for (const Bytes& bad : {off_curve, Bytes{0x00}, Bytes(point.begin(), point.end() - 1), Bytes{0x06},
                           Bytes(compact.begin(), compact.end() - 1)}) {
    s.spki = testing::spki(bad);
    auto cert = decode(s);
    ASSERT_TRUE(cert);
    EXPECT_FALSE(cert->p256_key());
  }
}

TEST_F(CertificateKeys, AlgorithmMustBeNamedP256) {
  const auto point = subject_.public_key().uncompressed();
  // The point is valid throughout, so a missing key can come only from the algorithm given or from
  // the unused-bit count.
  auto with_algorithm = [&](const Bytes& algorithm, uint8_t unused = 0) {
    CertSpec s = spec();
    s.spki = DerWriter()
                 .sequence([&](DerWriter& k) {
                   k.raw(algorithm);
                   k.bit_string(point, unused);
                 })
                 .take();
    return decode(s)->p256_key();
  };
  auto alg = [](auto&& body) { return DerWriter().sequence(body).take(); };
  EXPECT_TRUE(with_algorithm(alg([](DerWriter& a) { a.oid(der::oids::ec_public_key()).oid(der::oids::prime256v1()); })));
  EXPECT_FALSE(with_algorithm(alg([](DerWriter& a) { a.oid(der::oids::ec_public_key()); })));
  EXPECT_FALSE(with_algorithm(alg([](DerWriter& a) { a.oid(der::oids::ec_public_key()).null(); })));
  // This names P-384, a different curve. The case after it drops the final octet 07 from the P-256
  // identifier, so a match on the leading octets is not enough.
  EXPECT_FALSE(with_algorithm(
      alg([](DerWriter& a) { a.oid(der::oids::ec_public_key()).oid(*der::ObjectIdentifier::from_text("1.3.132.0.34")); })));
  EXPECT_FALSE(with_algorithm(alg([](DerWriter& a) {
    a.oid(der::oids::ec_public_key()).element(der::tags::Oid, hex("2a8648ce3d0301"));  // not a whole OID
  })));
  EXPECT_FALSE(with_algorithm(
      alg([](DerWriter& a) { a.oid(*der::ObjectIdentifier::from_text("1.2.840.113549.1.1.1")).null(); })));
  EXPECT_FALSE(with_algorithm(alg([](DerWriter& a) { a.oid(der::oids::ec_public_key()).oid(der::oids::prime256v1()); }),
                              1));
}

class CertificateSignatures : public X509 {
 protected:
  // A certificate that does not decode gets a word of its own, so a test that expects a failed
  // signature cannot pass because decoding failed first.
  std::string check(const CertSpec& s) const {
    auto c = decode(s);
    if (!c) return "undecodable";
    auto r = verify_certificate_signature(*c, issuer_.public_key(), 2);
    return r ? "ok" : to_string(r.error());
  }
  Bytes sig_value(const Bytes& sequence) const { return DerWriter().bit_string(sequence).take(); }
  // The DER signature over s's tbsCertificate, as r and s octets.
  crypto::EcdsaSignature sign(const CertSpec& s) const { return *issuer_.sign_message(s.tbs()); }
};

TEST_F(CertificateSignatures, AlgorithmChecks) {
  CertSpec s = spec();
  EXPECT_EQ(check(s), "ok");
  const Bytes with_null =
      DerWriter().sequence([](DerWriter& a) { a.oid(der::oids::ecdsa_with_sha256()).null(); }).take();
  // Both algorithm fields agree here, so it is the NULL parameters themselves that are refused.
  // The next case changes the outer field alone and leaves the two in disagreement.
  s.signature = with_null;
  s.signature_algorithm = with_null;
  EXPECT_EQ(check(s), "an unsupported algorithm at depth 2");
  s = spec();
  s.signature_algorithm = with_null;
  EXPECT_EQ(check(s), "an unsupported algorithm at depth 2");
  s = spec();
  const Bytes sha384 =
      DerWriter().sequence([](DerWriter& a) { a.oid(*der::ObjectIdentifier::from_text("1.2.840.10045.4.3.3")); }).take();
  s.signature = sha384;
  s.signature_algorithm = sha384;
  EXPECT_EQ(check(s), "an unsupported algorithm at depth 2");
}

TEST_F(CertificateSignatures, SignatureValueChecks) {
  // A serial for which r has its top bit set, so that r needs a leading zero
  // octet in DER: 33 octets, accepted.
  CertSpec s = spec();
  crypto::EcdsaSignature sig = sign(s);
  // A new serial changes the signed octets and with them r. Both s and sig are updated in the same
  // pass, so when the loop ends sig still belongs to the certificate described by s.
  for (int64_t serial = 1; sig.r[0] < 0x80; ++serial) {
    s.serial = DerWriter().integer(serial).take();
    sig = sign(s);
  }
  auto integer = [](ByteSpan content) { return testing::element(der::tags::Integer, content); };
  auto seq = [](const Bytes& r, const Bytes& sv) {
    Bytes content = r;
    content.insert(content.end(), sv.begin(), sv.end());
    return testing::element(der::tags::Sequence, content);
  };
  const Bytes der = sig.der();
  // The signature starts 30, length, 02, length of r, so der[3] is that length. The outer length
  // takes one octet because the content is at most 70 octets.
  ASSERT_EQ(der[3], 33);
  s.signature_value = sig_value(der);
  EXPECT_EQ(check(s), "ok");
  Bytes trailing = der;
  trailing.push_back(0);
  s.signature_value = sig_value(trailing);
  EXPECT_EQ(check(s), "a signature that does not verify at depth 2");
  s.signature_value = DerWriter().bit_string(der, 1).take();
  EXPECT_EQ(check(s), "a signature that does not verify at depth 2");

  // Here r is 1 written with a needless zero octet, and in the next case r is 0, below the valid
  // range of 1 to n - 1. Malformed values get the same reason as a well-formed signature that does
  // not match.
  const Bytes redundant = seq(integer(hex("0001")), integer(hex("01")));
  s.signature_value = sig_value(redundant);
  EXPECT_EQ(check(s), "a signature that does not verify at depth 2");
  s.signature_value = sig_value(seq(integer(hex("00")), integer(hex("01"))));
  EXPECT_EQ(check(s), "a signature that does not verify at depth 2");
  // r = n is out of range.
  s.signature_value = sig_value(seq(integer(hex("00ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")),
                                    integer(hex("01"))));
  EXPECT_EQ(check(s), "a signature that does not verify at depth 2");
  // Another message: the tbsCertificate signed is not the one carried.
  CertSpec other = spec();
  other.serial = DerWriter().integer(99).take();
  s.signature_value = sig_value(sign(other).der());
  EXPECT_EQ(check(s), "a signature that does not verify at depth 2");
}

}  // namespace
}  // namespace tovrek::identity
