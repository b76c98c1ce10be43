// The signed form against an implementation we did not write: documents canonicalised by
// Python's json module and signed by python3-cryptography
// (tests/fixtures/make_manifest_vectors.py, output manifest_vectors.json).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "authority/authority.h"
#include "authority/canonical_json.h"
#include "common/atomic_file.h"
#include "common/bytes.h"
#include "common/json.h"
#include "support/test_support.h"

namespace {

using authority::Object;
using authority::Value;

// document, payload and signedDocument hold decoded bytes, while signature stays as Base64 text
// because that is how the manifest carries it.
struct Vector {
  std::string name;
  std::string document;
  std::string payload;
  std::string signature;
  std::string signedDocument;
};

struct Vectors {
  std::string publicKey;
  std::vector<Vector> cases;
};

// Uses std::string as a byte container, since a case may hold bytes that are not UTF-8. A decoding
// error is recorded as a failure and gives an empty string, so loading goes on.
std::string unbase64(const boost::json::value& v) {
  auto b = common::base64Decode(v.as_string());
  EXPECT_TRUE(b.ok());
  return b ? std::string(b->begin(), b->end()) : std::string();
}

const Vectors& vectors() {
  // A function-local static, so the fixture is read and decoded on the first call and later calls
  // share the same object. A load failure is therefore reported in whichever test asks first.
  static const Vectors all = [] {
    Vectors out;
    auto text = common::readFile(testsupport::fixturesDir() / "manifest_vectors.json");
    EXPECT_TRUE(text.ok());
    auto doc = common::parseJSON(*text);
    EXPECT_TRUE(doc.ok());
    const auto& root = doc->as_object();
    out.publicKey = std::string(root.at("public_key").as_string());
    // at() throws when a member is missing, so an incomplete case stops the load instead of ending
    // up half filled.
    for (const auto& c : root.at("cases").as_array()) {
      const auto& o = c.as_object();
      out.cases.push_back({std::string(o.at("name").as_string()), unbase64(o.at("document_b64")),
                           unbase64(o.at("payload_b64")), std::string(o.at("signature").as_string()),
                           unbase64(o.at("signed_b64"))});
    }
    return out;
  }();
  return all;
}

// Every scalar of v but the top-level signature, with whether it sits under a nested
// "signature" member (outside the payload).
void collectLeaves(Value& v, bool excluded, std::vector<std::pair<Value*, bool>>& out,
                   bool top = true) {
  // The pointers put in out lead into v itself. They stay good only while v lives and none of its
  // containers is changed in size. An empty array or object adds no leaf.
  if (auto* a = v.asArray()) {
    for (auto& e : *a) collectLeaves(e, excluded, out, false);
  } else if (auto* o = v.asObject()) {
    for (auto& [k, m] : *o) {
      // The top-level signature is what the check reads, so changing it would say nothing about
      // the payload. A "signature" member deeper down is walked, but marked.
      if (top && k == "signature") continue;
      // The mark is inherited: in {"a":{"signature":{"x":1}}} the leaf x counts as excluded,
      // although its own key is x.
      collectLeaves(m, excluded || k == "signature", out, false);
    }
  } else {
    out.emplace_back(&v, excluded);
  }
}

// The same value changed by one character.
Value changedByOne(const Value& v) {
  if (auto* s = v.asString()) {
    std::string t = *s;
    // An empty string has no first byte to replace, so it grows by one instead.
    if (t.empty()) return Value("x");
    // The result differs for any first byte: "abc" becomes "xbc" and "xbc" becomes "ybc".
    t[0] = t[0] == 'x' ? 'y' : 'x';
    return Value(t);
  }
  if (auto* n = v.asNumber()) {
    std::string t = n->literal;
    // A JSON number ends in a digit, so changing the last one keeps the literal well formed: 1.50
    // becomes 1.51 and 1e3 becomes 1e4. A 9 steps down to 8, because the character after '9' is
    // not a digit.
    t.back() = t.back() == '9' ? '8' : static_cast<char>(t.back() + 1);
    return Value(authority::Number{t});
  }
  if (auto* b = v.asBool()) return Value(!*b);
  // Null is what remains for a leaf from collectLeaves, and false is a different scalar.
  return Value(false);
}

TEST(ManifestVectors, PayloadsMatchAndSignaturesVerify) {
  // Without this floor an empty case list would let the loops of this file pass with nothing
  // checked.
  ASSERT_GE(vectors().cases.size(), 10u);
  for (const auto& c : vectors().cases) {
    auto doc = authority::DecodeJSONMap(c.document);
    ASSERT_TRUE(doc.ok()) << c.name << ": " << doc.error().message();
    // Comparing the payload itself shows where the bytes part, which a failed signature check
    // alone would not tell.
    EXPECT_EQ(authority::canonicalSignedPayload(*doc), c.payload) << c.name;

    auto signedDoc = authority::DecodeJSONMap(c.signedDocument);
    ASSERT_TRUE(signedDoc.ok()) << c.name;
    EXPECT_EQ(authority::StringValue(*signedDoc, "signature"), c.signature) << c.name;
    // The same payload is expected with the signature member present, which shows that the member
    // is left out of the signed form.
    EXPECT_EQ(authority::canonicalSignedPayload(*signedDoc), c.payload) << c.name;
    EXPECT_TRUE(authority::verifyManifestSignature(*signedDoc, vectors().publicKey)) << c.name;
  }
}

TEST(ManifestVectors, AnyChangedValueFailsAndSignatureMembersDoNotCount) {
  for (const auto& c : vectors().cases) {
    const auto original = authority::DecodeJSONMap(c.signedDocument);
    ASSERT_TRUE(original.ok());
    std::size_t leaves = 0;
    // Each round alters one leaf of a fresh copy, so changes never add up. With three leaves,
    // rounds 0 to 2 each check one and round 3 ends the loop.
    for (std::size_t k = 0;; ++k) {
      Value v(*original);
      // Collected anew each round, because the pointers must lead into this round's v.
      std::vector<std::pair<Value*, bool>> found;
      collectLeaves(v, false, found);
      if (k >= found.size()) break;
      auto [leaf, excluded] = found[k];
      *leaf = changedByOne(*leaf);
      // The flag is also the expected answer: a change below a nested signature member still
      // verifies, and a change anywhere else must not.
      EXPECT_EQ(authority::verifyManifestSignature(*v.asObject(), vectors().publicKey), excluded)
          << c.name << ": leaf " << k << (excluded ? " under a signature member" : "");
      ++leaves;
    }
    EXPECT_GT(leaves, 0u) << c.name;
  }
}

TEST(ManifestVectors, OneChangedSignatureByteFails) {
  const auto& c = vectors().cases.front();
  auto doc = authority::DecodeJSONMap(c.signedDocument);
  ASSERT_TRUE(doc.ok());
  auto der = common::base64Decode(c.signature);
  ASSERT_TRUE(der.ok());
  // Damage is placed at the tag that opens the DER sequence, at a byte further in and at the very
  // end, so both the structure and the numbers inside it are hit.
  for (std::size_t i : {std::size_t{0}, std::size_t{10}, der->size() - 1}) {
    auto bad = *der;
    // Flips the lowest bit and leaves the length alone.
    bad[i] ^= 0x01;
    Object o = *doc;
    o["signature"] = Value(common::base64Encode(bad));
    EXPECT_FALSE(authority::verifyManifestSignature(o, vectors().publicKey)) << "byte " << i;
  }
  // Trailing bytes after the DER sequence are not tolerated either.
  auto longer = *der;
  longer.push_back(0);
  Object o = *doc;
  o["signature"] = Value(common::base64Encode(longer));
  EXPECT_FALSE(authority::verifyManifestSignature(o, vectors().publicKey));
}

TEST(ManifestVectors, SignatureTextAndKeyForms) {
  const auto& c = vectors().cases.back();
  auto doc = authority::DecodeJSONMap(c.signedDocument);
  ASSERT_TRUE(doc.ok());
  // Works on a copy, so the rows below each start from the document as it was signed.
  const auto withSig = [&](Value sig) {
    Object o = *doc;
    o["signature"] = std::move(sig);
    return o;
  };
  std::string wrapped = c.signature;
  wrapped.insert(20, "\r\n");
  // Position 50 counts the two characters inserted above, so this break lands 48 characters into
  // the original text.
  wrapped.insert(50, "\n");
  // A signature whose length in bytes divides by three has no '=' at all. The loop then removes
  // nothing, and the row below expects success exactly in that case.
  std::string unpadded = c.signature;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  struct Case {
    Object doc;
    std::string key;
    bool want;
    const char* why;
  };
  const std::string otherKey =
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEZSQaXH8NVo6pgPgCKcWTpQajfJ3gxVkOYsznnBIJi6MNdkYBrK9V+vVxK1P2w4v2P+yvvuslIOYQxnjer8tF3g==";
  // The damaged key lacks its first four characters, one whole Base64 group of three bytes. The
  // rest still decodes as Base64, so the refusal has to come from reading the key.
  for (const auto& k : std::vector<Case>{
           {*doc, vectors().publicKey, true, "as signed"},
           {withSig(Value("  " + c.signature + "\n")), vectors().publicKey, true, "surrounding space"},
           {withSig(Value(wrapped)), vectors().publicKey, true, "line breaks inside"},
           {withSig(Value(unpadded)), vectors().publicKey, unpadded == c.signature,
            "padding is required"},
           {withSig(Value("")), vectors().publicKey, false, "empty"},
           {withSig(Value()), vectors().publicKey, false, "null"},
           {withSig(Value("!!" + c.signature)), vectors().publicKey, false, "not Base64"},
           {withSig(Value(authority::Array{Value(c.signature)})), vectors().publicKey, false,
            "array"},
           {*doc, otherKey, false, "another key"},
           {*doc, "", false, "no key"},
           {*doc, vectors().publicKey.substr(4), false, "damaged key"},
       }) {
    EXPECT_EQ(authority::verifyManifestSignature(k.doc, k.key), k.want) << k.why;
  }
  // A missing member is a separate case from the empty and null ones in the table.
  Object unsignedDoc = *doc;
  unsignedDoc.erase("signature");
  EXPECT_FALSE(authority::verifyManifestSignature(unsignedDoc, vectors().publicKey));
}

TEST(ManifestVectors, ReorderedAndReindentedStillVerifies) {
  for (const auto& c : vectors().cases) {
    if (c.name == "invalid_utf8") continue;  // written out, stray bytes become U+FFFD
    auto doc = authority::DecodeJSONMap(c.signedDocument);
    ASSERT_TRUE(doc.ok());
    // The round trip may change member order, white space and escapes but keeps number literals.
    // Verification must therefore rest on the decoded values, not on the text as received.
    auto again = authority::DecodeJSONMap(authority::encodeIndented(*doc));
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_TRUE(authority::verifyManifestSignature(*again, vectors().publicKey)) << c.name;
  }
}

}  // namespace
