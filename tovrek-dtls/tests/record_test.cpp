#include "tovrek-dtls/record.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace tovrek::dtls {
namespace {

KeyBlock sample_block() {
  KeyBlock k;
  for (size_t i = 0; i < 16; ++i) {
    k.client_write_key.data()[i] = static_cast<uint8_t>(i);
    k.server_write_key.data()[i] = static_cast<uint8_t>(0x40 + i);
  }
  for (size_t i = 0; i < 4; ++i) {
    k.client_write_iv.data()[i] = static_cast<uint8_t>(0x80 + i);
    k.server_write_iv.data()[i] = static_cast<uint8_t>(0xC0 + i);
  }
  return k;
}

struct Pair {
  RecordLayer client{1200}, server{1200};
  Pair() {
    KeyBlock k = sample_block();
    EXPECT_TRUE(client.install_keys(k, false));
    EXPECT_TRUE(server.install_keys(k, true));
  }
};

TEST(RecordLayer, SealedRecordMatchesRfc5288LayoutUnderOpensslGcm) {
  Pair p;
  p.client.epoch1_write_sequence = 0x0102030405;
  Bytes payload = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(p.client.write_record(1, kApplicationData, payload));
  p.client.flush();
  Bytes d = *p.client.pop_datagram();
  ASSERT_EQ(d.size(), 13u + 8 + 5 + 16);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 13),
            (Bytes{23, 254, 253, 0, 1, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0, 29}));
  EXPECT_EQ(Bytes(d.begin() + 13, d.begin() + 21), (Bytes{0, 1, 0, 0x01, 0x02, 0x03, 0x04, 0x05}));
  // Independent decryption with libcrypto's AES-128-GCM.
  KeyBlock k = sample_block();
  uint8_t nonce[12] = {0x80, 0x81, 0x82, 0x83};
  std::copy(d.begin() + 13, d.begin() + 21, nonce + 4);
  uint8_t aad[13] = {0, 1, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 23, 254, 253, 0, 5};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, k.client_write_key.data(), nonce), 1);
  int n = 0;
  ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &n, aad, 13), 1);
  uint8_t plain[5];
  ASSERT_EQ(EVP_DecryptUpdate(ctx, plain, &n, d.data() + 21, 5), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, d.data() + 26), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain + n, &n), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(Bytes(plain, plain + 5), payload);
}

TEST(RecordLayer, OpensWhatThePeerSealsAndRefusesTampering) {
  Pair p;
  Bytes payload(100, 0x33);
  ASSERT_TRUE(p.client.write_record(1, kHandshake, payload));
  p.client.flush();
  Bytes d = *p.client.pop_datagram();
  auto rec = read_record(d);
  ASSERT_TRUE(rec);
  EXPECT_EQ(p.server.open_protected(*rec), payload);
  // The same record again is a replay.
  EXPECT_EQ(p.server.open_protected(*rec), std::nullopt);
  Bytes bad = d;
  bad.back() ^= 1;
  RecordLayer fresh(1200);
  ASSERT_TRUE(fresh.install_keys(sample_block(), true));
  EXPECT_EQ(fresh.open_protected(*read_record(bad)), std::nullopt);
  // A record that fails authentication changes no window state.
  EXPECT_EQ(fresh.open_protected(*rec), payload);
  // The client cannot open its own direction.
  RecordLayer other(1200);
  ASSERT_TRUE(other.install_keys(sample_block(), false));
  EXPECT_EQ(other.open_protected(*rec), std::nullopt);
}

TEST(ReplayWindow, SlidesOverSixtyFourRecords) {
  ReplayWindow w;
  EXPECT_FALSE(w.is_replay(100));
  update_replay_window(w, 100);
  EXPECT_TRUE(w.is_replay(100));
  EXPECT_FALSE(w.is_replay(37));  // 63 below
  update_replay_window(w, 37);
  EXPECT_TRUE(w.is_replay(37));
  EXPECT_TRUE(w.is_replay(36));  // 64 below
  EXPECT_FALSE(w.is_replay(101));
  update_replay_window(w, 200);  // a jump of 100 leaves only the newest
  EXPECT_EQ(w.bitmap, 1u);
  EXPECT_FALSE(w.is_replay(199));
  EXPECT_TRUE(w.is_replay(136));
}

TEST(RecordLayer, PacksRecordsUpToTheMtu) {
  RecordLayer r(1200);
  Bytes p500(500 - 13, 1), p1500(1500 - 13, 2);
  ASSERT_TRUE(r.write_record(0, kHandshake, p500));
  ASSERT_TRUE(r.write_record(0, kHandshake, p500));
  ASSERT_TRUE(r.write_record(0, kHandshake, Bytes(200 - 13, 3)));  // exactly 1200
  ASSERT_TRUE(r.write_record(0, kHandshake, p500));                 // starts a new datagram
  ASSERT_TRUE(r.write_record(0, kHandshake, p1500));                // oversized, alone
  r.flush();
  std::vector<size_t> sizes;
  while (auto d = r.pop_datagram()) sizes.push_back(d->size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1200, 500, 1500}));
}

TEST(RecordLayer, PayloadAndSequenceLimits) {
  RecordLayer r(1200);
  EXPECT_EQ(r.write_record(0, kHandshake, Bytes{}).error(), DtlsError::BadLength);
  EXPECT_TRUE(r.write_record(0, kApplicationData, Bytes{}));
  EXPECT_EQ(r.write_record(0, kHandshake, Bytes(16385, 0)).error(), DtlsError::TooLong);
  EXPECT_EQ(r.epoch0_write_sequence, 3u);  // consumed even by the failures
  EXPECT_EQ(r.write_record(1, kHandshake, Bytes{1}).error(), DtlsError::NoKeys);
  r.epoch0_write_sequence = kMaxSequence - 1;
  EXPECT_TRUE(r.write_record(0, kHandshake, Bytes{1}));
  EXPECT_EQ(r.write_record(0, kHandshake, Bytes{1}).error(), DtlsError::Exhausted);
  Bytes out;
  RecordHeader h;
  h.sequence = kMaxSequence;
  EXPECT_EQ(write_record_header(h, out).error(), DtlsError::Exhausted);
  EXPECT_TRUE(out.empty());
}

TEST(RecordLayer, ReadRecordStopsOnBadLengths) {
  Bytes d(12, 0);
  EXPECT_EQ(read_record(d), std::nullopt);
  Bytes h = {22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0x48, 0x01};  // 18433
  h.resize(13 + 18433);
  EXPECT_EQ(read_record(h), std::nullopt);
  h[11] = 0x48;
  h[12] = 0x00;  // 18432 fits
  EXPECT_TRUE(read_record(h));
  Bytes shortrec = {22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 1, 2};
  EXPECT_EQ(read_record(shortrec), std::nullopt);
}

}  // namespace
}  // namespace tovrek::dtls
