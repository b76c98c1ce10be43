// src/svcipc/framing.cpp
#include <cstring>

#include "svcipc/conn.h"
#include "svcipc/protocol.h"

namespace svcipc {

// Cuts a byte stream into lines: readLine takes what the buffer holds, asks the connection for
// more only when no line feed is there, and keeps the bytes after it for the next call.
LineReader::LineReader(Conn& conn, std::size_t bufferSize) : conn_(conn), buf_(bufferSize, '\0') {}

common::Result<std::string> LineReader::readLine() {
  std::string line;
  for (;;) {
    const char* from = buf_.data() + start_;
    if (const void* nl = std::memchr(from, '\n', end_ - start_)) {
      const auto n = static_cast<std::size_t>(static_cast<const char*>(nl) - from);
      if (line.size() + n > kMaxLine) return common::Error(ErrLineTooLong);
      line.append(from, n);
      start_ += n + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Nothing to keep beyond the limit: the line fails as soon as it is too long.
    line.append(from, end_ - start_);
    start_ = end_ = 0;
    if (line.size() > kMaxLine) return common::Error(ErrLineTooLong);
    auto n = conn_.Read(std::span<char>(buf_.data(), buf_.size()));
    if (!n) return std::move(n).error();
    // A line begun but not ended by a line feed is dropped with the end of the stream.
    if (*n == 0) return common::Error(common::ErrEOF);
    end_ = *n;
  }
}

}  // namespace svcipc
