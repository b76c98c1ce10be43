// testnode/control_exchange.h
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testnode/accounts.h"
#include "testnode/byte_stream.h"
#include "testnode/control_codec.h"

namespace testnode {

// One request the control server opened, as tests want to see it.
struct ServedRequest {
  std::string token;
  std::string action;
  std::string json;  // the request JSON exactly as sent
  std::int64_t timestamp = 0;
  std::size_t paddingLength = 0;
  std::string carrier;  // "tcp" or "ws"
  std::string remote;
};

// What the server does with one opened request.
struct ControlAnswer {
  std::string action;  // as the request named it
  bool close = false;  // leave without answering
  std::chrono::milliseconds delay{0};
  Bytes frame;          // the whole response frame
  std::string outcome;  // for the log
};

class UdpNode;

// The answer of account to one request its token opened. Pure apart from random bytes and,
// for "open", the session it registers with the data node (none: data_port 0).
ControlAnswer answerControl(const Account& account, const OpenedRequest& req,
                            UdpNode* node = nullptr);

// What the control server served, shared by its connections.
class ControlJournal {
 public:
  using LogFunc = std::function<void(std::string_view line)>;
  explicit ControlJournal(LogFunc log = {}) : log_(std::move(log)) {}

  void served(ServedRequest r);
  void unopened();
  void log(std::string_view line) const;

  std::vector<ServedRequest> requests() const;
  // Requests that no account's token opened.
  std::size_t unopenedCount() const;

 private:
  LogFunc log_;
  mutable std::mutex mu_;
  std::vector<ServedRequest> requests_;
  std::size_t unopened_ = 0;
};

// One control exchange on an accepted connection: read the frame, open it with the
// accounts' tokens, answer (or not, as the account's fault says).
boost::asio::awaitable<void> serveControl(ByteStream& stream, const Accounts& accounts,
                                          ControlJournal& journal, UdpNode* node);

}  // namespace testnode
