#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace testing_support {

MemStream::MemStream() : file_(open_memstream(&buffer_, &size_)) {
  EXPECT_NE(file_, nullptr) << "open_memstream failed";
}

MemStream::~MemStream() {
  file_.reset();  // the buffer is final only once the stream is closed
  std::free(buffer_);
}

std::string MemStream::str() {
  if (!file_) return "";
  std::fflush(file_.get());
  return std::string(buffer_, size_);
}

RedirectedOutput::RedirectedOutput(const std::string& path) {
  std::fflush(stdout);
  savedOut_ = ::dup(STDOUT_FILENO);
  savedErr_ = ::dup(STDERR_FILENO);
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return;
  }
  ::dup2(::fileno(f), STDOUT_FILENO);
  ::dup2(::fileno(f), STDERR_FILENO);
  std::fclose(f);
}

RedirectedOutput::~RedirectedOutput() {
  std::fflush(stdout);
  ::dup2(savedOut_, STDOUT_FILENO);
  ::dup2(savedErr_, STDERR_FILENO);
  ::close(savedOut_);
  ::close(savedErr_);
}

}  // namespace testing_support
