#pragma once
#include <cstddef>

#include <openssl/evp.h>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-crypto/detail/openssl.hpp"
#include "tovrek-crypto/error.hpp"

namespace tovrek::crypto::detail {

enum class AesMode { Ecb, Ctr, Gcm };

// The AES cipher of that mode for a 16- or 32-byte key, fetched once per process;
// other key lengths are BadKeyLength.
Result<const EVP_CIPHER*, CryptoError> aes_cipher(AesMode mode, size_t key_size);

// A cipher context keyed for encryption with key (its schedule is wiped when freed).
Result<CipherCtx, CryptoError> keyed_aes_context(AesMode mode, ByteSpan key);

CipherCtx copy_cipher_context(const EVP_CIPHER_CTX* from);

// Largest length handed to one libcrypto update call (its lengths are int);
// a multiple of the block size so that chunks join seamlessly.
inline constexpr size_t kMaxUpdate = size_t{1} << 30;

}  // namespace tovrek::crypto::detail
