// testnode/control_exchange.cpp
#include "testnode/control_exchange.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/async.h"
#include "common/json.h"
#include "common/random.h"

namespace testnode {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::size_t kHeaderSize = 34;
// How long a connection may sit before the client's frame has arrived.
constexpr auto kIdleTimeout = std::chrono::seconds(30);

std::string errorBody(std::string_view message) {
  json::object o;
  o["status"] = "error";
  o["message"] = message;
  return json::serialize(o);
}

// "status":"ok" first, then the account's profile members in their configured order.
std::string profileBody(const Account& account) {
  json::error_code ec;
  json::value profile = json::parse(account.profileJson, ec);
  json::object out;
  if (ec || !profile.is_object()) return errorBody("profile misconfigured");
  if (!profile.get_object().contains("status")) out["status"] = "ok";
  for (const auto& m : profile.get_object()) out[m.key()] = m.value();
  return json::serialize(out);
}

std::string stringMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

Bytes randomPad(std::size_t n) {
  auto b = common::randomBytes(n);
  return b ? std::move(*b) : Bytes(n, 0xA5);
}

}  // namespace

ControlAnswer answerControl(const Account& account, const OpenedRequest& req) {
  ControlAnswer a;
  std::string body;
  json::error_code ec;
  const json::value doc = json::parse(req.json, ec);
  if (ec || !doc.is_object()) {
    body = errorBody("bad request");
    a.outcome = "error: bad request";
  } else {
    const auto& o = doc.get_object();
    a.action = stringMember(o, "action");
    if (stringMember(o, "secret_key") != account.token) {
      body = errorBody("secret_key does not match the key of the frame");
      a.outcome = "error: secret_key mismatch";
    } else if (a.action == "profile") {
      body = profileBody(account);
      a.outcome = "ok";
    } else {
      body = errorBody(fmt::format("unknown action \"{}\"", a.action));
      a.outcome = "error: unknown action";
    }
  }

  const Fault& f = account.fault;
  if (f.kind != FaultKind::None) a.outcome = fmt::format("fault {}", faultName(f.kind));
  switch (f.kind) {
    case FaultKind::Close:
      a.close = true;
      return a;
    case FaultKind::Reject: {
      json::object o;
      o["status"] = f.status;
      if (!f.message.empty()) o["message"] = f.message;
      body = json::serialize(o);
      break;
    }
    case FaultKind::BadJson:
      body = f.text;
      break;
    case FaultKind::Slow:
      a.delay = f.delay;
      break;
    default:
      break;
  }

  switch (f.kind) {
    case FaultKind::WrongKey:
      a.frame = sealResponse(f.wrongToken, body);
      break;
    case FaultKind::BadLength:
      a.frame = sealResponse(account.token, body, {}, f.length);
      break;
    case FaultKind::TrailingBytes: {
      const Bytes pad = randomPad(f.count);
      a.frame = sealResponse(account.token, body,
                             std::string_view(reinterpret_cast<const char*>(pad.data()), pad.size()));
      break;
    }
    case FaultKind::ShortPlaintext:
      a.frame = sealRawResponse(account.token, Bytes{0x00});
      break;
    case FaultKind::TruncatedJson: {
      const std::size_t m = body.size() + f.count;
      Bytes plain(2 + body.size());
      plain[0] = static_cast<std::uint8_t>(m >> 8);
      plain[1] = static_cast<std::uint8_t>(m & 0xFF);
      std::copy(body.begin(), body.end(), plain.begin() + 2);
      a.frame = sealRawResponse(account.token, plain);
      break;
    }
    default:
      a.frame = sealResponse(account.token, body);
      break;
  }
  return a;
}

void ControlJournal::served(ServedRequest r) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

void ControlJournal::unopened() {
  std::lock_guard lock(mu_);
  ++unopened_;
}

void ControlJournal::log(std::string_view line) const {
  if (log_) log_(line);
}

std::vector<ServedRequest> ControlJournal::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t ControlJournal::unopenedCount() const {
  std::lock_guard lock(mu_);
  return unopened_;
}

asio::awaitable<void> serveControl(ByteStream& stream, const Accounts& accounts,
                                   ControlJournal& journal) {
  const std::string who = fmt::format("control {} {}", stream.carrier(), stream.remote());
  stream.setDeadline(common::Clock::now() + kIdleTimeout);

  std::array<std::uint8_t, kHeaderSize> head{};
  if (auto st = co_await stream.readExactly(head); !st) {
    journal.log(fmt::format("{}: read request: {}", who, st.error().message()));
    co_return;
  }
  const std::size_t n = (std::size_t(head[32]) << 8) | head[33];
  Bytes ciphertext(n);
  if (auto st = co_await stream.readExactly(ciphertext); !st) {
    journal.log(fmt::format("{}: read request: {}", who, st.error().message()));
    co_return;
  }

  const auto opened = openRequest(accounts.tokens(), head.data(), ciphertext);
  if (!opened) {
    journal.unopened();
    journal.log(fmt::format("{}: no account opens the request ({} bytes); closing", who, n));
    co_return;
  }
  const Account* account = accounts.find(opened->token);
  ControlAnswer answer = answerControl(*account, *opened);
  journal.served(ServedRequest{opened->token, answer.action, opened->json, opened->timestamp,
                               opened->paddingLength, stream.carrier(), stream.remote()});
  journal.log(fmt::format("{}: token {} action {}: {}", who, common::jsonQuote(opened->token),
                          common::jsonQuote(answer.action), answer.outcome));
  if (answer.close) co_return;

  if (answer.delay.count() > 0) {
    stream.setDeadline(common::Clock::now() + answer.delay + kIdleTimeout);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(answer.delay);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (auto st = co_await stream.write(answer.frame); !st) {
    journal.log(fmt::format("{}: write response: {}", who, st.error().message()));
  }
}

}  // namespace testnode
