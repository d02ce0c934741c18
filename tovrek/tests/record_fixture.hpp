#pragma once
// Files a recording writes, and sinks that fail or leave holes as a full or a
// very large disk would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testing/process.hpp"
#include "testing/scratch.hpp"
#include "tovrek/record/recorder.hpp"

namespace tovrek::engine::testing {

inline std::unique_ptr<record::FileRecordSink> open_record_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
  return std::make_unique<record::FileRecordSink>(fd);
}

// A disk with room for `room` bytes of file: a write that would grow the file
// past them fails, as on a full disk; rewriting what is there still works.
class FullAfterSink : public record::FileRecordSink {
 public:
  FullAfterSink(int fd, uint64_t room) : record::FileRecordSink(fd), room_(room) {}
  Result<void, session::FileErrorKind> write_all(std::span<const uint8_t> bytes) override {
    auto at = stream_position();
    if (!at) return make_unexpected(at.error());
    if (*at + bytes.size() > room_) return make_unexpected(session::FileErrorKind::StorageFull);
    return record::FileRecordSink::write_all(bytes);
  }

 private:
  uint64_t room_;
};

inline std::unique_ptr<FullAfterSink> open_full_after(const std::string& path, uint64_t room) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  return std::make_unique<FullAfterSink>(fd, room);
}

// Writes the header for real and skips over sample bytes, so a file of many
// gigabytes stays sparse; the file is extended to its end at every flush.
class HoleSink : public record::FileRecordSink {
 public:
  using record::FileRecordSink::FileRecordSink;
  Result<void, session::FileErrorKind> write_all(std::span<const uint8_t> bytes) override {
    auto at = stream_position();
    if (!at) return make_unexpected(at.error());
    if (*at < 80) return record::FileRecordSink::write_all(bytes);
    end_ = std::max(end_, *at + bytes.size());
    return seek(*at + bytes.size());
  }
  Result<void, session::FileErrorKind> flush() override {
    if (end_ != 0 && ::ftruncate(fd(), static_cast<off_t>(end_)) != 0)
      return make_unexpected(session::FileErrorKind::Other);
    return record::FileRecordSink::flush();
  }

 private:
  uint64_t end_ = 0;
};

inline uint32_t read_le32(ByteSpan b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

inline uint64_t read_le64(ByteSpan b, size_t at) {
  return uint64_t{read_le32(b, at)} | uint64_t{read_le32(b, at + 4)} << 32;
}

// The 16-bit samples after a WAV recording's 80-byte header.
inline std::vector<int16_t> wav_samples(ByteSpan file) {
  std::vector<int16_t> out;
  for (size_t i = 80; i + 1 < file.size(); i += 2)
    out.push_back(static_cast<int16_t>(uint16_t{file[i]} | uint16_t{file[i + 1]} << 8));
  return out;
}

// A peer's standard output, trimmed; the test fails when it does not run.
inline std::string peer_stdout(std::vector<std::string> argv) {
  auto r = tovrek::testing::run(std::move(argv));
  EXPECT_TRUE(r.ok()) << r.err;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  return r.out;
}

}  // namespace tovrek::engine::testing
