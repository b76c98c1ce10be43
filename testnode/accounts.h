// testnode/accounts.h
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace testnode {

// A scripted misbehaviour of the control server towards one account.
enum class FaultKind {
  None,
  WrongKey,        // response sealed with another token
  BadLength,       // header length field set to a value of 16 or less
  TrailingBytes,   // random bytes after the JSON inside the plaintext (legal)
  Slow,            // answers after a delay
  Reject,          // a status other than "ok"
  ShortPlaintext,  // a 1-byte plaintext
  TruncatedJson,   // the JSON length field claims more than follows
  BadJson,         // JSON text that does not parse
  Close,           // closes without answering
};

struct Fault {
  FaultKind kind = FaultKind::None;
  std::string wrongToken;             // wrong_key: "token" (default: the account token + "-wrong")
  std::uint16_t length = 16;          // bad_length: "length", 0–16
  std::size_t count = 32;             // trailing_bytes: "count"; truncated_json: "extra"
  std::chrono::milliseconds delay{0}; // slow: "delay_ms"
  std::string status = "error";       // reject: "status"
  std::string message;                // reject: "message" (omitted when empty)
  std::string text;                   // bad_json: "text"
};

struct Account {
  std::string token;
  // The members the server answers a profile request with, as a JSON object text in the
  // configuration's key order.
  std::string profileJson = "{}";
  Fault fault;
};

// The accounts a control server knows, read from
// {"accounts":[{"token":"…","profile":{…},"fault":{"kind":"…",…}}]}.
class Accounts {
 public:
  static common::Result<Accounts> parse(std::string_view json);
  static common::Result<Accounts> load(const std::filesystem::path& path);

  void add(Account account) { list_.push_back(std::move(account)); }
  const Account* find(std::string_view token) const;
  std::vector<std::string> tokens() const;
  const std::vector<Account>& list() const { return list_; }

 private:
  std::vector<Account> list_;
};

// The configuration word of a fault kind ("wrong_key", …; "" for None).
std::string_view faultName(FaultKind kind);

}  // namespace testnode
