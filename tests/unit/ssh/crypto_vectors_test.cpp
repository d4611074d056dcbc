// Known-answer tests for the primitives as the protocol uses them: X25519 (RFC 7748 6.1),
// Ed25519 (RFC 8032 7.1), ECDSA P-256 (RFC 6979 A.2.5), the chacha20-poly1305@openssh.com
// packet construction, the exchange hash and the key derivation. The last three come from an
// independent Python model (python3-cryptography and hashlib) fed with the RFC 7748 values.
#include <gtest/gtest.h>

#include "ssh/cipher.h"
#include "ssh/hostkey.h"
#include "ssh/kex.h"
#include "ssh/test_util.h"

namespace lumo::ssh {
namespace {

using testing::FromHex;
using testing::ToBytes;
using testing::ToHex;

// Hex texts of the RFC 7748 exchange. The two public keys and the shared secret also serve as
// inputs of the exchange hash and key derivation tests below, so a change here breaks those
// expected values too.
const char* kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char* kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char* kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
const char* kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(X25519, MatchesRfc7748) {
  auto method = MakeX25519FromPrivate(FromHex(kAlicePrivate));
  ASSERT_OK(method);
  EXPECT_EQ(ToHex((*method)->ClientPublic()), kAlicePublic);
  auto k = (*method)->SharedSecret(FromHex(kBobPublic));
  ASSERT_OK(k);
  EXPECT_EQ(ToHex(k->View()), kShared);
}

TEST(X25519, RejectsLowOrderPointsAndBadSizes) {
  auto method = MakeX25519FromPrivate(FromHex(kAlicePrivate));
  ASSERT_OK(method);
  EXPECT_FAILS_WITH((*method)->SharedSecret(Bytes(32, 0)), kErrKex);  // all-zero shared secret
  EXPECT_FAILS_WITH((*method)->SharedSecret(Bytes(31, 9)), kErrKex);
  EXPECT_FAILS_WITH((*method)->SharedSecret(Bytes(33, 9)), kErrKex);
}

TEST(P256, RejectsPointsOffTheCurve) {
  auto method = MakeP256();
  ASSERT_OK(method);
  // 65 bytes starting with 4 is the right shape for an uncompressed point, 1 + 32 + 32, so the
  // refusal has to come from the curve equation and not from the length or the tag.
  Bytes bad(65, 1);
  bad[0] = 4;
  EXPECT_FAILS_WITH((*method)->SharedSecret(bad), kErrKex);
  // A real public point with its first byte changed from 4 to 2: the tag now announces the 33-byte
  // compressed form while 65 bytes remain.
  Bytes compressed((*method)->ClientPublic().begin(), (*method)->ClientPublic().end());
  compressed[0] = 2;
  EXPECT_FAILS_WITH((*method)->SharedSecret(compressed), kErrKex);
  // Two of our own keys agree with each other.
  auto other = MakeP256();
  ASSERT_OK(other);
  auto k1 = (*method)->SharedSecret((*other)->ClientPublic());
  auto k2 = (*other)->SharedSecret((*method)->ClientPublic());
  ASSERT_OK(k1);
  ASSERT_OK(k2);
  EXPECT_EQ(ToHex(k1->View()), ToHex(k2->View()));
}

TEST(Dh14, AgreesAndRejectsOutOfRangeValues) {
  auto a = MakeDh14();
  auto b = MakeDh14();
  ASSERT_OK(a);
  ASSERT_OK(b);
  auto k1 = (*a)->SharedSecret((*b)->ClientPublic());
  auto k2 = (*b)->SharedSecret((*a)->ClientPublic());
  ASSERT_OK(k1);
  ASSERT_OK(k2);
  EXPECT_EQ(ToHex(k1->View()), ToHex(k2->View()));
  // With f = 1 the secret would be 1 whatever the private exponent; 256 bytes of 0xff make 2^2048
  // - 1, above the 2048-bit prime.
  EXPECT_FAILS_WITH((*a)->SharedSecret(Bytes{1}), kErrKex);       // f = 1
  EXPECT_FAILS_WITH((*a)->SharedSecret(Bytes(256, 0xff)), kErrKex);  // f > p
}

// Builds the SSH layout shared by keys and signatures: the type name, then each part, all as
// strings with a 4-byte length in front. An Ed25519 key comes to 4 + 11 + 4 + 32 = 51 bytes.
Bytes SshBlob(std::string_view type, std::initializer_list<ByteView> strings) {
  Bytes out;
  WireWriter w(out);
  w.String(type);
  for (auto s : strings) w.String(s);
  return out;
}

struct SignatureCase {
  const char* name;
  const char* algorithm;
  Bytes key;
  Bytes signature;
  Bytes message;
};

std::vector<SignatureCase> SignatureCases() {
  // RFC 8032 7.1 tests 1 and 2.
  Bytes edKey1 = SshBlob("ssh-ed25519", {FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")});
  Bytes edSig1 = SshBlob("ssh-ed25519", {FromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")});
  Bytes edKey2 = SshBlob("ssh-ed25519", {FromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c")});
  Bytes edSig2 = SshBlob("ssh-ed25519", {FromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")});
  // RFC 6979 A.2.5, SHA-256, message "sample".
  Bytes point = FromHex("04" "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
                        "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  Bytes ecKey;
  WireWriter(ecKey).String("ecdsa-sha2-nistp256").String("nistp256").String(point);
  Bytes rs;
  // Both numbers start with a byte above 0x7f, so their mpint form gets a leading zero byte to
  // stay positive. The pair is then wrapped as a single string in the signature blob.
  WireWriter(rs)
      .Mpint(FromHex("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"))
      .Mpint(FromHex("f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"));
  Bytes ecSig = SshBlob("ecdsa-sha2-nistp256", {rs});
  return {
      {"Ed25519Empty", "ssh-ed25519", edKey1, edSig1, {}},
      {"Ed25519OneByte", "ssh-ed25519", edKey2, edSig2, FromHex("72")},
      {"EcdsaP256Sample", "ecdsa-sha2-nistp256", ecKey, ecSig, ToBytes("sample")},
  };
}

TEST(HostSignature, PublicVectorsVerifyAndAnyFlippedBitFails) {
  for (const auto& c : SignatureCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_OK(VerifyHostSignature(c.algorithm, c.key, c.signature, c.message));
    Bytes message = c.message;
    message.push_back('!');
    EXPECT_FAILS_WITH(VerifyHostSignature(c.algorithm, c.key, c.signature, message), kErrKex);
    Bytes sig = c.signature;
    // The fifth byte from the end lies inside the signature value, past the length fields, so the
    // blob still parses and the verification itself has to fail.
    sig[sig.size() - 5] ^= 0x01;
    EXPECT_FAILS_WITH(VerifyHostSignature(c.algorithm, c.key, sig, c.message), kErrKex);
    // Bytes left over after the key's last field make the key invalid, even though the fields
    // before them are unchanged.
    Bytes trailing = c.key;
    trailing.push_back(0);
    EXPECT_FAILS_WITH(VerifyHostSignature(c.algorithm, trailing, c.signature, c.message), kErrKex);
  }
}

// cases[0] signs an empty message, so key, signature and message here belong together and would
// verify under ssh-ed25519; the algorithm name alone causes the refusal.
TEST(HostSignature, NamesMustMatchTheNegotiatedAlgorithm) {
  auto cases = SignatureCases();
  // An Ed25519 key offered where ECDSA was negotiated, and an RSA name over an Ed25519 blob.
  EXPECT_FAILS_WITH(VerifyHostSignature("ecdsa-sha2-nistp256", cases[0].key, cases[0].signature, {}), kErrKex);
  EXPECT_FAILS_WITH(VerifyHostSignature("rsa-sha2-512", cases[0].key, cases[0].signature, {}), kErrKex);
}

TEST(HostKey, FingerprintAndKnownHostsLineUseOpenSshForms) {
  HostKey key{"ssh-ed25519", "ssh-ed25519", SshBlob("ssh-ed25519", {Bytes(32, 0)})};
  EXPECT_EQ(key.Fingerprint().substr(0, 7), "SHA256:");
  EXPECT_EQ(key.Fingerprint().size(), 7u + 43u);  // unpadded base64 of 32 bytes
  EXPECT_EQ(key.KnownHostsLine("node.example", 22).substr(0, 25), "node.example ssh-ed25519 ");
  EXPECT_EQ(key.KnownHostsLine("node.example", 2222).substr(0, 32), "[node.example]:2222 ssh-ed25519 ");
}

// 64 bytes counting 0 to 63: the construction takes two 32-byte ChaCha20 keys, one for the packet
// body and one for the length field, and distinct bytes show up a swap.
CipherKeys ChachaKeys() {
  CipherKeys keys;
  Bytes k(64);
  for (int i = 0; i < 64; ++i) k[i] = static_cast<std::uint8_t>(i);
  keys.key = SecretBytes(k);
  return keys;
}

TEST(ChachaPoly, SealsTheOpenSshConstruction) {
  auto seal = MakeChachaPoly(CipherRole::kSeal, ChachaKeys(), nullptr);
  ASSERT_OK(seal);
  Bytes packet = FromHex("0000001c404142434445464748494a4b4c4d4e4f505152535455565758595a5b");
  Bytes tag(16);
  // Seal encrypts packet in place and writes the tag apart. The first four bytes, 0x0000001c, are
  // the length 28 of the bytes that follow, and they are encrypted too.
  ASSERT_OK((*seal)->Seal(1234567890, packet, tag));
  EXPECT_EQ(ToHex(packet), "03871917c97d1d7e2f5c0f453ab54c34e7a48e9405a0ef64be3f948b3d0c5b1c");
  EXPECT_EQ(ToHex(tag), "cc8c683dea65f2ca813947ad842f4608");

  auto open = MakeChachaPoly(CipherRole::kOpen, ChachaKeys(), nullptr);
  ASSERT_OK(open);
  EXPECT_EQ((*open)->DecryptLength(1234567890, packet), 0x1cu);
  Bytes tampered = packet;
  tampered[10] ^= 0x80;
  EXPECT_FAILS_WITH((*open)->Open(1234567890, tampered, tag), kErrMac);
  Bytes badTag = tag;
  badTag[0] ^= 1;
  // This and the next refusal run on packet itself, not on a copy. The successful Open after them
  // works only if a failed one leaves the ciphertext as it was, which checking the tag before
  // decrypting ensures.
  EXPECT_FAILS_WITH((*open)->Open(1234567890, packet, badTag), kErrMac);
  EXPECT_FAILS_WITH((*open)->Open(1234567891, packet, tag), kErrMac);  // wrong sequence number
  ASSERT_OK((*open)->Open(1234567890, packet, tag));
  EXPECT_EQ(ToHex(packet), "0000001c404142434445464748494a4b4c4d4e4f505152535455565758595a5b");
}

const char* kTestHash = "97e790ec9e7e2efddd2b934fb3ebc63cd9c16ed6b8165e1699b4423fe81549a5";

TEST(ExchangeHash, MatchesTheModelForCurve25519) {
  Bytes hostKey = SshBlob("ssh-ed25519", {Bytes(32, 0)});
  // The literal is split because c is a hex digit and would be read as part of the \x14 escape.
  // 0x14 is 20, the KEXINIT message number, which belongs to the hashed payload.
  Bytes ic = ToBytes("\x14" "client-kexinit");
  Bytes is = ToBytes("\x14" "server-kexinit");
  Bytes qc = FromHex(kAlicePublic), qs = FromHex(kBobPublic), k = FromHex(kShared);
  ExchangeHashInput in{"SSH-2.0-lumo_test", "SSH-2.0-OpenSSH_9.2p1", ic, is, hostKey, qc, qs, k, false};
  EXPECT_EQ(ToHex(ExchangeHash(in)), kTestHash);
}

TEST(DeriveKey, MatchesTheModelIncludingExtension) {
  Bytes sessionId(32, 0);
  sessionId[31] = 1;
  auto iv = DeriveKey(FromHex(kShared), FromHex(kTestHash), 'A', sessionId, 12);
  // SHA-256 gives 32 bytes a round: the 12 bytes above are a cut first block, while 64 take the
  // first block and a second one hashed over the secret, the exchange hash and that first block.
  auto key = DeriveKey(FromHex(kShared), FromHex(kTestHash), 'C', sessionId, 64);  // needs one extension
  ASSERT_OK(iv);
  ASSERT_OK(key);
  EXPECT_EQ(ToHex(iv->View()), "813920afb52cf4d88008d362");
  EXPECT_EQ(ToHex(key->View()),
            "5c7a99edbb9ae42f5072e968ad32f951e53fe521fac1d8b2b6c37a27e12dfd8c"
            "5e0852f073420e7898b76d55f9b0cc18e3db4596a3e1217225d674f4e6a159a2");
}

}  // namespace
}  // namespace lumo::ssh
