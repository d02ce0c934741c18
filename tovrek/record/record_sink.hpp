#pragma once
// The seekable file a recording writes: whole writes, absolute seeks, rewind,
// position queries and flushes. Of a failure only its class survives.
#include <cstdint>
#include <span>

#include "tovrek-base/result.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::record {

class RecordSink {
 public:
  virtual ~RecordSink() = default;

  virtual Result<void, session::FileErrorKind> write_all(std::span<const uint8_t> bytes) = 0;
  virtual Result<void, session::FileErrorKind> flush() = 0;
  virtual Result<void, session::FileErrorKind> seek(uint64_t position) = 0;
  virtual Result<void, session::FileErrorKind> rewind() { return seek(0); }
  virtual Result<uint64_t, session::FileErrorKind> stream_position() = 0;
};

// A sink over an open file descriptor, which it owns and closes.
class FileRecordSink : public RecordSink {
 public:
  explicit FileRecordSink(int fd) : fd_(fd) {}
  ~FileRecordSink() override;
  FileRecordSink(const FileRecordSink&) = delete;
  FileRecordSink& operator=(const FileRecordSink&) = delete;

  Result<void, session::FileErrorKind> write_all(std::span<const uint8_t> bytes) override;
  Result<void, session::FileErrorKind> flush() override;
  Result<void, session::FileErrorKind> seek(uint64_t position) override;
  Result<uint64_t, session::FileErrorKind> stream_position() override;

  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tovrek::record
