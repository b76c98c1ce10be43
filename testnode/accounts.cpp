// testnode/accounts.cpp
#include "testnode/accounts.h"

#include <boost/json.hpp>

#include <array>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/json.h"

namespace testnode {
namespace {

namespace json = boost::json;
using common::Error;
using common::Errorf;

constexpr std::array<std::pair<FaultKind, std::string_view>, 9> kFaultNames{{
    {FaultKind::WrongKey, "wrong_key"},
    {FaultKind::BadLength, "bad_length"},
    {FaultKind::TrailingBytes, "trailing_bytes"},
    {FaultKind::Slow, "slow"},
    {FaultKind::Reject, "reject"},
    {FaultKind::ShortPlaintext, "short_plaintext"},
    {FaultKind::TruncatedJson, "truncated_json"},
    {FaultKind::BadJson, "bad_json"},
    {FaultKind::Close, "close"},
}};

// Typos in a test's configuration should fail loudly rather than silently do nothing.
common::Status onlyKeys(const json::object& o, std::initializer_list<std::string_view> allowed,
                        std::string_view where) {
  for (const auto& m : o) {
    bool known = false;
    for (auto k : allowed) known = known || m.key() == k;
    if (!known) return Errorf("accounts: {}: unknown key \"{}\"", where, std::string_view(m.key()));
  }
  return {};
}

common::Result<std::int64_t> getInt(const json::object& o, std::string_view key, std::int64_t def,
                                    std::int64_t lo, std::int64_t hi, std::string_view where) {
  const json::value* v = o.if_contains(key);
  if (!v) return def;
  std::int64_t n = 0;
  if (auto st = common::jsonGet(*v, n, key); !st) return Errorf("accounts: {}: {}", where, st.error().message());
  if (n < lo || n > hi) return Errorf("accounts: {}: {} must lie in {}–{}", where, key, lo, hi);
  return n;
}

common::Status getString(const json::object& o, std::string_view key, std::string& out,
                         std::string_view where) {
  const json::value* v = o.if_contains(key);
  if (!v) return {};
  if (!v->is_string()) return Errorf("accounts: {}: {} must be a string", where, key);
  out = std::string(v->get_string());
  return {};
}

common::Result<Fault> parseFault(const json::value& v, const std::string& token,
                                 const std::string& where) {
  if (!v.is_object()) return Errorf("accounts: {}: fault must be an object", where);
  const auto& o = v.get_object();
  if (auto st = onlyKeys(o, {"kind", "token", "length", "count", "extra", "delay_ms", "status",
                             "message", "text"},
                         where);
      !st)
    return std::move(st).error();
  Fault f;
  std::string kind;
  if (auto st = getString(o, "kind", kind, where); !st) return std::move(st).error();
  bool found = kind.empty();
  for (const auto& [k, name] : kFaultNames) {
    if (name == kind) {
      f.kind = k;
      found = true;
    }
  }
  if (!found) return Errorf("accounts: {}: unknown fault kind \"{}\"", where, kind);

  f.wrongToken = token + "-wrong";
  if (auto st = getString(o, "token", f.wrongToken, where); !st) return std::move(st).error();
  if (f.kind == FaultKind::WrongKey && f.wrongToken == token)
    return Errorf("accounts: {}: wrong_key needs a token other than the account's", where);

  auto length = getInt(o, "length", 16, 0, 16, where);
  if (!length) return std::move(length).error();
  f.length = static_cast<std::uint16_t>(*length);

  const std::int64_t defCount = f.kind == FaultKind::TruncatedJson ? 1 : 32;
  auto count = getInt(o, f.kind == FaultKind::TruncatedJson ? "extra" : "count", defCount,
                      f.kind == FaultKind::TruncatedJson ? 1 : 0, 4096, where);
  if (!count) return std::move(count).error();
  f.count = static_cast<std::size_t>(*count);

  auto delay = getInt(o, "delay_ms", 0, 0, 600000, where);
  if (!delay) return std::move(delay).error();
  f.delay = std::chrono::milliseconds(*delay);

  if (auto st = getString(o, "status", f.status, where); !st) return std::move(st).error();
  if (f.kind == FaultKind::Reject && f.status == "ok")
    return Errorf("accounts: {}: a rejection cannot have status \"ok\"", where);
  if (auto st = getString(o, "message", f.message, where); !st) return std::move(st).error();
  f.text = R"({"status":"ok","username":)";
  if (auto st = getString(o, "text", f.text, where); !st) return std::move(st).error();
  return f;
}

}  // namespace

std::string_view faultName(FaultKind kind) {
  for (const auto& [k, name] : kFaultNames) {
    if (k == kind) return name;
  }
  return "";
}

common::Result<Accounts> Accounts::parse(std::string_view text) {
  auto doc = common::parseJSON(text);
  if (!doc) return common::Wrap(std::move(doc).error(), "accounts: {}");
  if (!doc->is_object()) return Error("accounts: the document must be an object");
  const json::value* list = doc->get_object().if_contains("accounts");
  if (!list || !list->is_array()) return Error("accounts: \"accounts\" must be a list");

  Accounts out;
  for (std::size_t i = 0; i < list->get_array().size(); ++i) {
    const auto& entry = list->get_array()[i];
    std::string where = fmt::format("account {}", i);
    if (!entry.is_object()) return Errorf("accounts: {}: must be an object", where);
    const auto& o = entry.get_object();
    if (auto st = onlyKeys(o, {"token", "profile", "fault"}, where); !st) return std::move(st).error();

    Account a;
    if (auto st = getString(o, "token", a.token, where); !st) return std::move(st).error();
    if (a.token.empty()) return Errorf("accounts: {}: token missing", where);
    if (out.find(a.token)) return Errorf("accounts: {}: token \"{}\" appears twice", where, a.token);
    where = fmt::format("account \"{}\"", a.token);

    if (const json::value* p = o.if_contains("profile")) {
      if (!p->is_object()) return Errorf("accounts: {}: profile must be an object", where);
      a.profileJson = json::serialize(*p);
    }
    if (const json::value* f = o.if_contains("fault")) {
      auto fault = parseFault(*f, a.token, where);
      if (!fault) return std::move(fault).error();
      a.fault = std::move(*fault);
    }
    out.add(std::move(a));
  }
  return out;
}

common::Result<Accounts> Accounts::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("accounts: cannot open {}", path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

const Account* Accounts::find(std::string_view token) const {
  for (const auto& a : list_) {
    if (a.token == token) return &a;
  }
  return nullptr;
}

std::vector<std::string> Accounts::tokens() const {
  std::vector<std::string> out;
  out.reserve(list_.size());
  for (const auto& a : list_) out.push_back(a.token);
  return out;
}

}  // namespace testnode
