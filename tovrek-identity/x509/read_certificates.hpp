#pragma once
// Splits what a host hands over as certificates (DER certificates back to
// back, or PEM text with several blocks) into one DER octet string per
// certificate, in input order.
#include <cstddef>
#include <limits>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-identity/verify_error.hpp"

namespace tovrek::identity {

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();
// The most characters one PEM block body may hold, whatever its label.
inline constexpr size_t kPemBodyMaxLength = 32768;
// What a fetched chain may be.
inline constexpr size_t kChainMaxSize = 262144;
inline constexpr size_t kChainMaxCertificates = 10;

// Refusals: TooLarge (input above max_len, or a PEM body above 32768
// characters), TooManyCertificates (one more than max_count), NoCertificate
// (a PEM text without a CERTIFICATE block), UnreadableCertificate (anything
// else, including bytes after the last DER certificate).
Result<std::vector<Bytes>, InfoReason> read_certificates(ByteSpan input, size_t max_len = kNoLimit,
                                                         size_t max_count = kNoLimit);

}  // namespace tovrek::identity
