// The console streams as the command line writes them, behind a small interface so
// that tests can capture what reaches each stream and when it is flushed.
#pragma once

#include <cstdio>
#include <string_view>

namespace tvx {

class OutStream {
 public:
  virtual ~OutStream() = default;
  virtual void write(std::string_view text) = 0;
  // Failures are ignored: the console has nobody to report them to.
  virtual void flush() = 0;
};

// A C stream such as stdout or stderr; buffering is the stream's own (main sets it).
class FileStream final : public OutStream {
 public:
  explicit FileStream(std::FILE* file) : file_(file) {}
  void write(std::string_view text) override {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), file_);
  }
  void flush() override { std::fflush(file_); }

 private:
  std::FILE* file_;
};

// Standard output and standard error of the process.
OutStream& standard_output();
OutStream& standard_error();

}  // namespace tvx
