// Routes the process-wide logger into memory for the life of the object.
#pragma once

#include <memory>
#include <string>

#include "common/logger.h"
#include "support/memory_writer.h"

namespace halvo::testing {

class LogCapture {
 public:
  LogCapture() : out_(std::make_shared<MemoryWriter>()), err_(std::make_shared<MemoryWriter>()) {
    SetLogger(NewLogger(out_, err_));
  }
  ~LogCapture() { SetLogger(NewLogger(StdoutWriter(), StderrWriter())); }

  std::string Out() const { return out_->Text(); }
  std::string Err() const { return err_->Text(); }
  // Both streams, for "was this message logged at all".
  std::string All() const { return out_->Text() + err_->Text(); }

 private:
  std::shared_ptr<MemoryWriter> out_;
  std::shared_ptr<MemoryWriter> err_;
};

}  // namespace halvo::testing
