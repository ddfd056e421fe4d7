// The file under OpenEXR: an Imf::IStream over a descriptor it does not own, read at
// explicit offsets (pread), so several streams can share one open file. Small reads
// go through a 64 KiB buffer; pixel blocks of 8 KiB and more go straight to the
// caller.
//
// OpenEXR rewords, and sometimes re-types, the exceptions it passes on, so the stream
// records what went wrong in a StreamStatus that outlives it: an OS error (its
// errno; thrown on as Iex::IoExc) or bytes the file does not hold (thrown on as
// Iex::InputExc). The reader classifies a failure from that record, not from the
// exception that reaches it.
#pragma once

#include <OpenEXR/ImfIO.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace tvx::exr {

struct StreamStatus {
  std::atomic<bool> missing_bytes{false};
  std::atomic<int> os_error{0};
};

class Stream final : public Imf::IStream {
 public:
  Stream(const std::filesystem::path& path, int fd, StreamStatus& status);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Up to n bytes at `at` without moving the read position; fewer only at the end, or
  // past the largest offset the system can read at.
  std::size_t read_at(std::uint64_t at, char* out, std::size_t n);

  // Exactly n bytes at the read position, or the missing bytes recorded and thrown.
  bool read(char c[], int n) override;
  std::uint64_t tellg() override { return pos_; }
  void seekg(std::uint64_t pos) override { pos_ = pos; }
  void clear() override {}

 private:
  static constexpr std::size_t kBufSize = std::size_t{64} * 1024;
  // Pixel blocks this large skip the buffer: one copy fewer, same number of calls.
  static constexpr std::size_t kDirectRead = std::size_t{8} * 1024;

  [[noreturn]] void missing();

  StreamStatus& status_;
  int fd_;
  std::uint64_t pos_ = 0;
  std::unique_ptr<char[]> buf_{new char[kBufSize]};
  std::uint64_t buf_pos_ = 0;
  std::size_t buf_len_ = 0;
};

}  // namespace tvx::exr
