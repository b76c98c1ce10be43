// testnode/https_control.cpp
#include "testnode/https_control.h"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "testnode/https_split_node.h"

namespace testnode {

namespace asio = boost::asio;

namespace {

// Answers a control POST by playing its body through the carrier-neutral exchange as if it were a
// connection. answerControlPost checks method and Host, wraps the body in a BodyStream, awaits
// serveControlExchange, and sends back what the exchange wrote, altered if the exchange reports
// one of two HTTPS faults. The handler holds the accounts, journal and nodes by reference, so
// these must outlive it.
constexpr std::size_t kShortBody = 50;

// A request body read as a stream, and the answer collected.
class BodyStream final : public ByteStream {
 public:
  BodyStream(const std::vector<std::uint8_t>& body, std::string remote) : body_(body), remote_(std::move(remote)) {}

  asio::awaitable<common::Status> readExactly(std::span<std::uint8_t> buf) override {
    // off_ stays within body_.size(), so the subtraction cannot wrap. A short read consumes
    // nothing: with 10 bytes left, asking for 12 gives ErrEOF and the 10 remain.
    if (body_.size() - off_ < buf.size()) co_return common::Error(common::ErrEOF);
    std::copy_n(body_.begin() + std::ptrdiff_t(off_), buf.size(), buf.begin());
    off_ += buf.size();
    co_return common::Status{};
  }
  asio::awaitable<common::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), body_.size() - off_);
    if (n == 0) co_return common::Error(common::ErrEOF);
    std::copy_n(body_.begin() + std::ptrdiff_t(off_), n, buf.begin());
    off_ += n;
    co_return n;
  }
  asio::awaitable<common::Status> write(std::span<const std::uint8_t> data) override {
    out.insert(out.end(), data.begin(), data.end());
    co_return common::Status{};
  }
  asio::awaitable<void> close() override { co_return; }
  void abort() override {}
  void setDeadline(std::chrono::steady_clock::time_point) override {}
  std::string carrier() const override { return "https"; }
  std::string remote() const override { return remote_; }

  std::vector<std::uint8_t> out;

 private:
  // Refers to the call's body without copying it, so the HttpCall must outlive the stream.
  const std::vector<std::uint8_t>& body_;
  std::size_t off_ = 0;
  std::string remote_;
};

asio::awaitable<HttpAnswer> answerControlPost(const HttpCall& call, const Accounts& accounts, ControlJournal& journal,
                                              const DataNodes& nodes, const std::string& host) {
  if (call.method != "POST") co_return HttpAnswer{405, {}};
  if (!httpsHostAllowed(call.host, host)) {
    journal.log("control https " + call.remote + ": a Host that is not the node's: 400");
    co_return HttpAnswer{400, {}};
  }
  BodyStream stream(call.body, call.remote);
  const FaultKind fault = co_await serveControlExchange(stream, accounts, journal, nodes);
  if (stream.out.empty()) co_return HttpAnswer{};
  HttpAnswer a{200, std::move(stream.out)};
  // The min keeps a short answer from being padded: 200 bytes become 50, but 30 stay 30.
  if (fault == FaultKind::HttpsShortBody) a.body.resize(std::min(a.body.size(), kShortBody));
  if (fault == FaultKind::HttpsLengthMismatch) a.body.push_back(0);
  co_return a;
}

}  // namespace

HttpHandler httpsControlHandler(const Accounts& accounts, ControlJournal& journal, const DataNodes& nodes,
                                std::string host) {
  return [&accounts, &journal, &nodes, host = std::move(host)](const HttpCall& call) {
    // The coroutine keeps references to call and to this lambda's host, so both must live until it
    // finishes.
    return answerControlPost(call, accounts, journal, nodes, host);
  };
}

}  // namespace testnode
