// Both AES-GCM engines against the test vectors of the GCM paper (McGrew and Viega) and against
// OpenSSL's one-shot EVP interface, over lengths and piece boundaries that cross the vector code's
// 16-, 64- and 256-byte strides.
#include <functional>
#include <iostream>
#include <random>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ssh/gcm_engine.h"
#include "ssh/test_util.h"

namespace lumo::ssh {
namespace {

using testing::FromHex;
using testing::ToHex;

using Factory = std::function<std::unique_ptr<GcmEngine>(CipherRole, ByteView)>;

struct Named {
  const char* name;
  Factory make;
};

// OpenSSL's always; the vector engine where this build and processor run it.
std::vector<Named> Engines() {
  std::vector<Named> all{{"openssl", [](CipherRole r, ByteView k) {
                            auto e = MakeOpensslGcm(r, k);
                            return e ? std::move(*e) : nullptr;
                          }}};
  if (MakeVectorGcm(CipherRole::kSeal, Bytes(16, 0))) all.push_back({"vector", MakeVectorGcm});
  return all;
}

std::span<const std::uint8_t, kGcmIvBytes> Iv(const Bytes& iv) { return std::span<const std::uint8_t, 12>(iv); }

// The reference: the whole message sealed in one call through OpenSSL's EVP interface,
// independent of both engines' code. Returns hex of the ciphertext and of the tag.
std::pair<std::string, std::string> ReferenceSeal(const Bytes& key, const Bytes& iv, const Bytes& aad,
                                                  const Bytes& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  Bytes out(plain.size() + 16);
  std::uint8_t tag[kGcmTagBytes];
  int n = 0, total = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
                  (total = n, EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &n) == 1) &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, tag) == 1;
  EXPECT_TRUE(ok) << "the reference AES-GCM failed";
  out.resize(static_cast<std::size_t>(total + n));
  return {ToHex(out), ToHex(tag)};
}

TEST(GcmEngine, VectorEngineRunsHereOrSaysWhyNot) {
  if (!MakeVectorGcm(CipherRole::kSeal, Bytes(16, 0)))
    GTEST_SKIP() << "no vector AES-GCM in this build or on this processor; only OpenSSL's is tested";
  EXPECT_EQ(MakeVectorGcm(CipherRole::kOpen, Bytes(32, 0))->Name(), "vector");
  EXPECT_EQ(MakeVectorGcm(CipherRole::kOpen, Bytes(24, 0)), nullptr);  // no AES-192 in SSH
  auto chosen = MakeGcmEngine(CipherRole::kSeal, Bytes(16, 0));
  ASSERT_OK(chosen);
  EXPECT_EQ((*chosen)->Name(), "vector");
}

// Test cases 4 and 16 of the GCM paper: 60 bytes with 20 of AAD.
TEST(GcmEngine, MatchesThePaperVectors) {
  const Bytes iv = FromHex("cafebabefacedbaddecaf888");
  const Bytes plain = FromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa"
      "0de657ba637b39");
  const Bytes aad = FromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  struct Case {
    const char *key, *cipher, *tag;
  } cases[] = {
      {"feffe9928665731c6d6a8f9467308308",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0a"
       "ac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba"
       "7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& engine : Engines()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(engine.name) + " key " + c.key);
      const Bytes key = FromHex(c.key);
      auto seal = engine.make(CipherRole::kSeal, key);
      Bytes out(plain.size());
      std::uint8_t tag[kGcmTagBytes];
      ASSERT_TRUE(seal->Start(Iv(iv), aad) && seal->Update(plain.data(), out.data(), plain.size()) &&
                  seal->SealTag(tag));
      EXPECT_EQ(ToHex(out), c.cipher);
      EXPECT_EQ(ToHex(tag), c.tag);

      auto open = engine.make(CipherRole::kOpen, key);
      ASSERT_TRUE(open->Start(Iv(iv), aad) && open->Update(out.data(), out.data(), out.size()));
      EXPECT_TRUE(open->OpenTag(tag));
      EXPECT_EQ(out, plain);
    }
  }
}

// Every engine seals as the reference does, and opens what every other sealed, in pieces of any length,
// in place and out of place; a flipped bit of the tag, the AAD or the ciphertext fails.
TEST(GcmEngine, EnginesAgreeAcrossLengthsAndPieces) {
  std::mt19937 rng(20261216);
  auto random = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  const auto engines = Engines();
  if (engines.size() == 1)
    std::cout << "[   NOTE   ] no vector AES-GCM in this build or on this processor: only OpenSSL's engine is "
                 "checked against the reference\n";
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 255u, 256u, 257u, 1000u, 4099u, 32768u + 13}) {
    for (std::size_t keySize : {16u, 32u}) {
      const Bytes key = random(keySize), iv = random(kGcmIvBytes), aad = random(4), plain = random(len);
      // Three pieces, cut at random places: the decoder opens packets in pieces too.
      std::size_t cut1 = len ? rng() % (len + 1) : 0, cut2 = len ? rng() % (len + 1) : 0;
      if (cut1 > cut2) std::swap(cut1, cut2);
      const auto [wantCipher, wantTag] = ReferenceSeal(key, iv, aad, plain);
      for (const auto& sealer : engines) {
        SCOPED_TRACE(std::string(sealer.name) + " seals " + std::to_string(len) + " bytes, key " +
                     std::to_string(keySize));
        auto seal = sealer.make(CipherRole::kSeal, key);
        Bytes cipher(len);
        std::uint8_t tag[kGcmTagBytes];
        ASSERT_TRUE(seal->Start(Iv(iv), aad) && seal->Update(plain.data(), cipher.data(), cut1) &&
                    seal->Update(plain.data() + cut1, cipher.data() + cut1, cut2 - cut1) &&
                    seal->Update(plain.data() + cut2, cipher.data() + cut2, len - cut2) && seal->SealTag(tag));
        EXPECT_EQ(ToHex(cipher), wantCipher);
        EXPECT_EQ(ToHex(tag), wantTag);

        for (const auto& opener : engines) {
          SCOPED_TRACE(std::string(opener.name) + " opens");
          auto open = opener.make(CipherRole::kOpen, key);
          Bytes inPlace = cipher;
          ASSERT_TRUE(open->Start(Iv(iv), aad) && open->Update(inPlace.data(), inPlace.data(), cut2) &&
                      open->Update(inPlace.data() + cut2, inPlace.data() + cut2, len - cut2));
          EXPECT_TRUE(open->OpenTag(tag));
          EXPECT_EQ(inPlace, plain);

          // The same engine object goes on to the next invocation, as a connection's does.
          auto badTag = Bytes(tag, tag + kGcmTagBytes);
          badTag[rng() % kGcmTagBytes] ^= 0x10;
          Bytes out(len);
          ASSERT_TRUE(open->Start(Iv(iv), aad) && open->Update(cipher.data(), out.data(), len));
          EXPECT_FALSE(open->OpenTag(std::span<const std::uint8_t, kGcmTagBytes>(badTag)));

          Bytes badAad = aad;
          badAad[0] ^= 1;
          ASSERT_TRUE(open->Start(Iv(iv), badAad) && open->Update(cipher.data(), out.data(), len));
          EXPECT_FALSE(open->OpenTag(tag));

          if (len > 0) {
            Bytes badCipher = cipher;
            badCipher[rng() % len] ^= 0x80;
            ASSERT_TRUE(open->Start(Iv(iv), aad) && open->Update(badCipher.data(), out.data(), len));
            EXPECT_FALSE(open->OpenTag(tag));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace lumo::ssh
