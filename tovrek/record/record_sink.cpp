/*
 * Implements the recording sink with POSIX calls on one owned descriptor, turning each errno into
 * an error class.
 */
#include "tovrek/record/record_sink.hpp"

#include <unistd.h>

#include <cerrno>

namespace tovrek::record {

using session::FileErrorKind;

namespace {

tl::unexpected<FileErrorKind> sink_errno_failure() {
  // Reads errno, so call it straight after the failed call, before anything can overwrite it.
  return make_unexpected(session::file_error_kind_from_errno(errno));
}

}  // namespace

FileRecordSink::~FileRecordSink() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, FileErrorKind> FileRecordSink::write_all(std::span<const uint8_t> bytes) {
  // write may take only part of the bytes, so the loop goes on with the rest; an empty input
  // succeeds without a call.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return sink_errno_failure();
    }
    if (n == 0) return make_unexpected(FileErrorKind::WriteZero);
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<void, FileErrorKind> FileRecordSink::flush() {
  // A pipe or terminal has nothing to sync; only real failures count.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return sink_errno_failure();
  return {};
}

Result<void, FileErrorKind> FileRecordSink::seek(uint64_t position) {
  // off_t is signed, and a larger position would turn negative in the cast.
  if (position > static_cast<uint64_t>(INT64_MAX)) return make_unexpected(FileErrorKind::InvalidInput);
  if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) return sink_errno_failure();
  return {};
}

Result<uint64_t, FileErrorKind> FileRecordSink::stream_position() {
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return sink_errno_failure();
  return static_cast<uint64_t>(at);
}

}  // namespace tovrek::record
