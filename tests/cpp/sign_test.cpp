// Ed25519 keys and receipt signatures: key text round trips, refused key texts, the signed
// bytes, and the check's answer for each way a signature can be wrong.
#include "engine/sign.h"

#include <gtest/gtest.h>

#include "codec/base64url.h"
#include "engine/record.h"

namespace quillmere {
namespace {

SigningKey new_key() {
  auto key = SigningKey::generate();
  EXPECT_TRUE(key.has_value());
  return *key;
}

Receipt recorded() {
  auto receipt = record_work_jcs("normalize-prices", "{}", std::nullopt, std::nullopt);
  EXPECT_TRUE(receipt.has_value());
  return *receipt;
}

TEST(Ed25519Keys, PemRoundTripsKeepTheKeyId) {
  const SigningKey key = new_key();
  const std::string private_pem = key.private_pem();
  ASSERT_TRUE(private_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  auto reloaded = SigningKey::from_pem(private_pem);
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->kid(), key.kid());
  auto public_key = PublicKey::from_pem(key.public_key().pem());
  ASSERT_TRUE(public_key.has_value());
  EXPECT_EQ(public_key->kid(), key.kid());
  EXPECT_EQ(key.kid().size(), 64u);
  auto from_raw = PublicKey::from_raw(key.public_key().raw());
  ASSERT_TRUE(from_raw.has_value());
  EXPECT_EQ(from_raw->kid(), key.kid());
}

TEST(Ed25519Keys, RefusedTextsSayWhatWithoutQuotingThem) {
  const SigningKey key = new_key();
  const std::string private_pem = key.private_pem();
  for (const std::string& text :
       {std::string(), std::string("garbage"), private_pem.substr(0, private_pem.size() / 2),
        key.public_key().pem()}) {
    auto loaded = SigningKey::from_pem(text);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message.find("MC4C"), std::string::npos);  // no key text
  }
  EXPECT_FALSE(PublicKey::from_pem(private_pem).has_value());
  EXPECT_FALSE(PublicKey::from_raw(std::vector<uint8_t>(31)).has_value());
}

TEST(ReceiptSignature, SignedBytesAreThePrefixAndTheHash) {
  EXPECT_EQ(signed_message("sha256:ab"), "quillmere/receipt-signature/v1\nsha256:ab");
}

TEST(ReceiptSignature, EachWrongSignatureGetsItsStatus) {
  const SigningKey key = new_key();
  const SigningKey other = new_key();
  Keyring ring;
  ring.add(key.public_key());
  ring.add(other.public_key());
  const Receipt receipt = recorded();
  auto signed_receipt = sign_receipt(receipt, key);
  ASSERT_TRUE(signed_receipt.has_value());
  EXPECT_EQ(signed_receipt->hash, receipt.hash);

  auto status = [&](auto change) {
    Receipt copy = *signed_receipt;
    change(copy);
    return check_receipt(copy, &ring).signature;
  };
  EXPECT_EQ(status([](Receipt&) {}), SignatureStatus::Valid);
  EXPECT_EQ(status([](Receipt& r) { r.sig.reset(); }), SignatureStatus::Absent);
  EXPECT_EQ(status([&](Receipt& r) { r.sig->kid = other.kid(); }), SignatureStatus::Bad);
  EXPECT_EQ(status([](Receipt& r) { r.sig->kid = "nobody"; }), SignatureStatus::UnknownKey);
  EXPECT_EQ(status([](Receipt& r) { r.sig->alg = "Ed25519"; }), SignatureStatus::Bad);
  EXPECT_EQ(status([](Receipt& r) { r.sig->sig.pop_back(); }), SignatureStatus::Bad);
  EXPECT_EQ(status([](Receipt& r) { r.sig->sig = "*"; }), SignatureStatus::Bad);
  EXPECT_EQ(status([](Receipt& r) { r.sig->sig = encode_base64url(std::vector<uint8_t>(65)); }),
            SignatureStatus::Bad);
  EXPECT_EQ(check_receipt(*signed_receipt, nullptr).signature, SignatureStatus::UnknownKey);

  Receipt changed = *signed_receipt;
  changed.dom = changed.cod;
  const ReceiptCheck check = check_receipt(changed, &ring);
  EXPECT_EQ(check.hash, HashStatus::Mismatch);
  EXPECT_EQ(check.signature, SignatureStatus::Bad);
  EXPECT_FALSE(sign_receipt(changed, key).has_value());
}

}  // namespace
}  // namespace quillmere
