// An output stream whose lines another thread can wait for: what the app prints, caught by the
// tests and the benchmarks that start it in-process.
#pragma once

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace kelvane::app::testing {

class lineStream : public std::ostream {
 public:
  lineStream() : std::ostream(&buffer_) {}
  // The first line, once it is complete.
  std::string firstLine() {
    std::unique_lock lock(buffer_.mutex);
    buffer_.changed.wait(lock, [&] { return buffer_.text.find('\n') != std::string::npos; });
    return buffer_.text.substr(0, buffer_.text.find('\n'));
  }
  std::string text() {
    std::lock_guard lock(buffer_.mutex);
    return buffer_.text;
  }

 private:
  struct lines : std::streambuf {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard lock(mutex);
        text += static_cast<char>(c);
        changed.notify_all();
      }
      return c;
    }
  } buffer_;
};

}  // namespace kelvane::app::testing
