// src/svcipc/conn.h
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace svcipc {

// One open connection of the link (a named pipe on Windows, a Unix socket on Linux).
// Reads and writes may run on different threads at once; Close from any thread stops them.
class Conn {
 public:
  virtual ~Conn() = default;
  // Up to buf.size() bytes; 0 at the end of the stream.
  virtual common::Result<std::size_t> Read(std::span<char> buf) = 0;
  // All of data, or an error.
  virtual common::Status Write(std::string_view data) = 0;
  virtual common::Status Close() = 0;
};

// Opens a connection to the service (the platform's Dial).
using Dialer = std::function<common::Result<std::shared_ptr<Conn>>()>;

// Buffered line reading over a connection: a line may arrive in pieces, a carriage return
// before the line feed is dropped, and a line over kMaxLine bytes fails with "line too long".
class LineReader {
 public:
  LineReader(Conn& conn, std::size_t bufferSize);
  // The next line without its end; common::ErrEOF when the stream ends before one.
  common::Result<std::string> readLine();

 private:
  Conn& conn_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

inline const common::ErrorKind ErrLineTooLong{"line too long"};
// An accept that failed for want of descriptors or memory; the listener itself is sound.
inline const common::ErrorKind ErrAcceptTransient{"accept: out of resources"};
// Out of descriptors, the waiting connection was taken and closed at once: go on at once.
inline const common::ErrorKind ErrAcceptShed{"accept: connection turned away"};

}  // namespace svcipc
