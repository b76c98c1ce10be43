// Signed infrastructure manifests as the provider's web host or the cache file gives them.
// Every JSON object within the nesting limit decodes, whatever bytes its strings hold. A
// document that decodes has a signed form that reads back as the document without its
// "signature" members and with each byte of invalid UTF-8 read as U+FFFD; its cache form
// reads back as the document with the same replacement; and the cache form's signed form is
// the document's own, so a manifest that verified when fetched verifies from the cache.
#include <chrono>

#include "authority/authority.h"
#include "authority/canonical_json.h"
#include "fuzz_support.h"
#include "json_oracle.h"

namespace {

// The key of tests/fixtures/manifest_vectors.json, so its signed documents verify here.
constexpr std::string_view kVectorsKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE0oEBOe7xVBUEmXM+iLgvQqxeFBK7ncfhuD1pF7KAhw4SPQp1Ic5+h/"
    "Ub2VROz1bbfhm7+y6vGJAAXtbbZn8R3g==";

// v with every string and key through replaceInvalidUTF8 and, when strip, without any
// "signature" member. Keys that become equal keep the value of the last in byte order, as
// a decoder meeting them in that order does.
authority::Value expected(const authority::Value& v, bool strip) {
  if (const auto* s = v.asString()) return fuzz::replaceInvalidUTF8(*s);
  if (const auto* a = v.asArray()) {
    authority::Array out;
    for (const auto& e : *a) out.push_back(expected(e, strip));
    return out;
  }
  if (const auto* o = v.asObject()) {
    authority::Object out;
    for (const auto& [k, e] : *o) {
      if (strip && k == "signature") continue;
      out.insert_or_assign(fuzz::replaceInvalidUTF8(k), expected(e, strip));
    }
    return out;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto obj = authority::DecodeJSONMap(text);
  if (const auto json = fuzz::acceptableJSON(text); json && json->is_object()) {
    FUZZ_CHECK_MSG(obj, "a JSON object refused: {}", obj ? "" : obj.error().message());
    FUZZ_CHECK_EQ(obj->size(), json->get_object().size());
  }
  if (!obj) return 0;
  const authority::Value doc(*obj);

  const std::string signedForm = authority::canonicalSignedPayload(*obj);
  auto fromSigned = authority::DecodeJSONMap(signedForm);
  FUZZ_CHECK_MSG(fromSigned, "signed form {}: {}", fuzz::show(signedForm),
                 fromSigned ? "" : fromSigned.error().message());
  FUZZ_CHECK_MSG(authority::Value(*fromSigned) == expected(doc, true),
                 "the signed form {} does not read back as the document", fuzz::show(signedForm));

  const std::string cached = authority::encodeIndented(*obj);
  auto fromCache = authority::DecodeJSONMap(cached);
  FUZZ_CHECK_MSG(fromCache, "cache form {}: {}", fuzz::show(cached),
                 fromCache ? "" : fromCache.error().message());
  // Stray bytes stay raw in the cache form, so it reads back as the very document.
  FUZZ_CHECK_MSG(authority::Value(*fromCache) == doc,
                 "the cache form {} does not read back as the document", fuzz::show(cached));
  FUZZ_CHECK_MSG(authority::canonicalSignedPayload(*fromCache) == signedForm,
                 "signed form {} of the cache form differs from the document's {}",
                 fuzz::show(authority::canonicalSignedPayload(*fromCache)), fuzz::show(signedForm));
  if (authority::verifyManifestSignature(*obj, kVectorsKey)) {
    FUZZ_CHECK(authority::verifyManifestSignature(*fromCache, kVectorsKey));
  }

  // The readers the trust check applies to a verified manifest.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  (void)authority::isExpiredManifest(*obj, at);
  (void)authority::isHostTrusted(*obj, "ctl-1.example");
  for (const auto& [key, value] : *obj) {
    (void)authority::StringValue(&value);
    (void)authority::IntValue(&value);
    (void)authority::BoolValue(&value);
    (void)authority::normalizedAuthorityHost(authority::StringValue(&value));
  }
  return 0;
}
