// Capturing what code writes: to a stream it is handed (MemStream), or to the
// process's own stdout and stderr (RedirectedOutput).
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace testing_support {

// A stdio stream kept in memory, for code that writes to a FILE* it is handed.
class MemStream {
 public:
  MemStream();
  ~MemStream();
  MemStream(const MemStream&) = delete;
  MemStream& operator=(const MemStream&) = delete;

  std::FILE* get() const { return file_.get(); }
  // Everything written so far.
  std::string str();

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  char* buffer_ = nullptr;  // set by open_memstream: declared before file_
  std::size_t size_ = 0;
  std::unique_ptr<std::FILE, Close> file_;
};

// Points stdout and stderr at one file for a scope, restoring both after.
class RedirectedOutput {
 public:
  explicit RedirectedOutput(const std::string& path);
  ~RedirectedOutput();
  RedirectedOutput(const RedirectedOutput&) = delete;
  RedirectedOutput& operator=(const RedirectedOutput&) = delete;

 private:
  int savedOut_ = -1;
  int savedErr_ = -1;
};

}  // namespace testing_support
