// tests/support/captures.cpp
#include "support/captures.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/json.hpp>

#include "common/bytes.h"
#include "common/json.h"
#include "support/test_support.h"

namespace testsupport {
namespace {

const boost::json::object& entry(std::string_view name) {
  static const boost::json::value doc = [] {
    const auto path = fixturesDir() / "captures.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = common::parseJSON(text.str());
    if (!parsed || !parsed->is_object()) throw std::runtime_error("captures.json is not a JSON object");
    return std::move(parsed).value();
  }();
  const auto* e = doc.as_object().if_contains(name);
  if (e == nullptr || !e->is_object()) throw std::runtime_error("no capture named " + std::string(name));
  return e->as_object();
}

std::string field(std::string_view name, std::string_view key) {
  const auto* v = entry(name).if_contains(key);
  if (v == nullptr || !v->is_string()) {
    throw std::runtime_error("capture " + std::string(name) + " has no " + std::string(key));
  }
  return std::string(v->as_string());
}

}  // namespace

std::vector<std::uint8_t> capture(std::string_view name) {
  auto bytes = common::hexDecode(field(name, "hex"));
  if (!bytes) throw std::runtime_error("capture " + std::string(name) + ": " + bytes.error().message());
  return std::move(bytes).value();
}

std::string captureWhat(std::string_view name) { return field(name, "what"); }

}  // namespace testsupport
