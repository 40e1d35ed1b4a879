// A Writer that keeps everything written to it, for assertions on log lines.
#pragma once

#include <mutex>
#include <string>

#include "common/writer.h"

namespace halvo::testing {

class MemoryWriter : public Writer {
 public:
  Result<void> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    ++writes_;
    return Ok();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  int writes_ = 0;
};

}  // namespace halvo::testing
