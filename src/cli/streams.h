// The console streams as the command line writes them, behind a small interface so
// that tests can capture what reaches each stream and when it is flushed.
#pragma once

#include <atomic>
#include <cstdio>
#include <string_view>

namespace tvx {

class OutStream {
 public:
  virtual ~OutStream() = default;
  virtual void write(std::string_view text) = 0;
  // Failures are not reported here: only a mode whose product is this stream's text
  // asks for them, through finish().
  virtual void flush() = 0;
  // The stream's last use: flushes and closes it, and returns 0 or the errno of the
  // first write, flush or close that failed.
  virtual int finish() = 0;
};

// A C stream such as stdout or stderr; buffering is the stream's own (main sets it).
class FileStream final : public OutStream {
 public:
  explicit FileStream(std::FILE* file) : file_(file) {}
  void write(std::string_view text) override;
  void flush() override;
  // Closes the descriptor, where a file system may report what it failed to store,
  // and puts /dev/null in its place, so that no file opened later takes it.
  int finish() override;

 private:
  // Keeps the first failure's errno; a line-buffered stream may report a failed
  // flush only through its error flag.
  void note_failure();

  std::FILE* file_;
  std::atomic<int> error_{0};
};

// Standard output and standard error of the process.
OutStream& standard_output();
OutStream& standard_error();

}  // namespace tvx
