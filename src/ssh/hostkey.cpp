/*
 * Checks a host key's signature by splitting the key blob and the signature blob into wire fields,
 * rebuilding an OpenSSL public key from the first, and running a single digest-verify call over
 * the data. VerifyHostSignature reads the leading name from both blobs, compares them with the
 * requested algorithm, and passes the two half-read readers on, so each verifier starts at the
 * field after the name. Every rejection comes back as a failed status rather than an exception.
 * The remaining functions turn a key blob into text: a SHA-256 fingerprint and a known_hosts line,
 * both built on Base64.
 */
#include "ssh/hostkey.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "ssh/config.h"
#include "ssh/ossl.h"

namespace lumo::ssh {
namespace {

constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SigBytes = 64;
// One format byte, 0x04, followed by the 32-byte X and Y coordinates.
constexpr std::size_t kP256PointBytes = 65;
constexpr std::size_t kP256ScalarBytes = 32;

core::Status Bad(std::string text) { return core::Fail("host key: " + std::move(text), kErrKex); }

// A null digest is for Ed25519, which hashes inside the signature scheme and works only through
// the one-shot call; ECDSA and RSA name theirs. Any result but 1 from the check is a rejection, so
// a negative OpenSSL error is not taken for success.
core::Status DigestVerify(EVP_PKEY* key, const char* digest, ByteView sig, ByteView data) {
  Ossl<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) != 1)
    return std::unexpected(OsslError("host key: verify init"));
  if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) != 1)
    return Bad("signature does not verify");
  return {};
}

// Gives null on failure. The import copies the numbers, so params and the buffers it points to may
// be released once this returns.
Ossl<EVP_PKEY> FromData(const char* type, OSSL_PARAM* params) {
  Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return nullptr;
  return Ossl<EVP_PKEY>(key);
}

// Both lengths are fixed and nothing may follow either field, so a blob with trailing bytes is
// refused before OpenSSL sees the key.
core::Status VerifyEd25519(WireReader& key, WireReader& sig, ByteView data) {
  ByteView pub = key.String();
  ByteView s = sig.String();
  if (!key.AtEnd() || !sig.AtEnd() || pub.size() != kEd25519KeyBytes || s.size() != kEd25519SigBytes)
    return Bad("malformed ssh-ed25519 key or signature");
  Ossl<EVP_PKEY> pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  if (!pk) return Bad("bad ssh-ed25519 key");
  return DigestVerify(pk.get(), nullptr, s, data);
}

core::Status VerifyEcdsaP256(WireReader& key, WireReader& sig, ByteView data) {
  std::string_view curve = key.Text();
  ByteView point = key.String();
  // The signature field is a string that itself holds two mpints, so a nested reader walks it and
  // must also end exactly.
  WireReader rs(sig.String());
  ByteView r = rs.Mpint();
  ByteView s = rs.Mpint();
  // The size test has to stand before point[0], which would be read out of bounds on an empty
  // point.
  if (!key.AtEnd() || !sig.AtEnd() || !rs.AtEnd() || curve != "nistp256" || point.size() != kP256PointBytes ||
      point[0] != 0x04 || r.empty() || s.empty() || r.size() > kP256ScalarBytes || s.size() > kP256ScalarBytes)
    return Bad("malformed ecdsa-sha2-nistp256 key or signature");
  char group[] = "P-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_END};
  Ossl<EVP_PKEY> pk = FromData("EC", params);
  if (!pk) return Bad("bad ecdsa-sha2-nistp256 key");
  ECDSA_SIG* esig = ECDSA_SIG_new();
  BIGNUM* br = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
  // ECDSA_SIG_set0 takes ownership of both numbers only when it succeeds. On this path they still
  // belong to us and are freed one by one; the free functions accept null.
  if (!esig || !br || !bs || ECDSA_SIG_set0(esig, br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    ECDSA_SIG_free(esig);
    return std::unexpected(OsslError("host key: ecdsa signature"));
  }
  // OpenSSL verifies ECDSA signatures in DER form, not as SSH's pair of mpints. With der null,
  // i2d_ECDSA_SIG allocates the buffer, which must stay alive until DigestVerify returns.
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(esig, &der);
  ECDSA_SIG_free(esig);
  if (derLen <= 0) return std::unexpected(OsslError("host key: ecdsa signature"));
  auto st = DigestVerify(pk.get(), "SHA256", ByteView(der, static_cast<std::size_t>(derLen)), data);
  OPENSSL_free(der);
  return st;
}

core::Status VerifyRsa(std::string_view algorithm, WireReader& key, WireReader& sig, ByteView data) {
  ByteView e = key.Mpint();
  ByteView n = key.Mpint();
  ByteView s = sig.String();
  if (!key.AtEnd() || !sig.AtEnd() || e.empty() || n.empty()) return Bad("malformed ssh-rsa key or signature");
  Ossl<BIGNUM> bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  Ossl<BIGNUM> be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  if (!bn || !be) return std::unexpected(OsslError("host key: rsa"));
  // The size limits are applied before the key is built, so a huge modulus costs no verification
  // work.
  int bits = BN_num_bits(bn.get());
  if (bits < kMinRsaBits || bits > kMaxRsaBits) return Bad("RSA modulus of " + std::to_string(bits) + " bits");
  // A signature shorter than the modulus is left-padded (OpenSSH ssh-rsa.c); a longer one is bad.
  std::size_t modLen = static_cast<std::size_t>(BN_num_bytes(bn.get()));
  if (s.size() > modLen) return Bad("RSA signature longer than the modulus");
  // OpenSSL wants exactly modLen bytes. With a 2048-bit modulus modLen is 256, so a 255-byte
  // signature gets one zero byte in front.
  Bytes padded(modLen - s.size(), 0);
  padded.insert(padded.end(), s.begin(), s.end());

  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  if (!bld || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be.get()) != 1 ||
      (params = OSSL_PARAM_BLD_to_param(bld)) == nullptr) {
    OSSL_PARAM_BLD_free(bld);
    return std::unexpected(OsslError("host key: rsa"));
  }
  // The finished params no longer depend on the builder, so it can go first; params itself is
  // freed after the import.
  OSSL_PARAM_BLD_free(bld);
  Ossl<EVP_PKEY> pk = FromData("RSA", params);
  OSSL_PARAM_free(params);
  if (!pk) return Bad("bad ssh-rsa key");
  // The dispatcher lets just two names through to here, so anything but rsa-sha2-512 means
  // SHA-256. RSA padding is left at OpenSSL's default, PKCS#1 v1.5.
  return DigestVerify(pk.get(), algorithm == "rsa-sha2-512" ? "SHA512" : "SHA256", padded, data);
}

}  // namespace

// For other names the result views the caller's own text and lasts only as long as that text.
std::string_view KeyTypeForAlgorithm(std::string_view algorithm) {
  if (algorithm == "rsa-sha2-512" || algorithm == "rsa-sha2-256") return "ssh-rsa";
  return algorithm;
}

core::Status VerifyHostSignature(std::string_view algorithm, ByteView keyBlob, ByteView signature, ByteView data) {
  WireReader key(keyBlob);
  WireReader sig(signature);
  std::string_view keyType = key.Text();
  std::string_view sigType = sig.Text();
  if (!key.Ok() || !sig.Ok()) return Bad("malformed key or signature blob");
  if (keyType != KeyTypeForAlgorithm(algorithm))
    return Bad("key type " + SanitizeText(keyType, 64) + " does not match " + std::string(algorithm));
  // This compares with the algorithm, not the key type: an "ssh-rsa" key must sign as, say,
  // "rsa-sha2-256", and a signature labelled "ssh-rsa" is refused.
  if (sigType != algorithm)
    return Bad("signature type " + SanitizeText(sigType, 64) + " does not match " + std::string(algorithm));
  if (algorithm == "ssh-ed25519") return VerifyEd25519(key, sig, data);
  if (algorithm == "ecdsa-sha2-nistp256") return VerifyEcdsaP256(key, sig, data);
  if (algorithm == "rsa-sha2-512" || algorithm == "rsa-sha2-256") return VerifyRsa(algorithm, key, sig, data);
  // Reached when both blobs agree with an algorithm that has no verifier here.
  return Bad("unsupported algorithm " + std::string(algorithm));
}

std::string Base64(ByteView data) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes. For 32 bytes that is 4 * 11 + 1 = 45; n is then 44 and the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string HostKey::Fingerprint() const {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(blob.data(), blob.size(), digest, &n, EVP_sha256(), nullptr);
  // A 32-byte digest encodes to 44 characters ending in one '=', which is stripped, leaving 43.
  std::string b64 = Base64(ByteView(digest, n));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string HostKey::KnownHostsLine(std::string_view host, std::uint16_t port) const {
  // The default port is left out; port 2222 on host h gives "[h]:2222".
  std::string line = port == 22 ? std::string(host) : "[" + std::string(host) + "]:" + std::to_string(port);
  return line + " " + type + " " + Base64(blob);
}

HostKeyCallback AcceptAnyHostKey() {
  return [](std::string_view, const HostKey&) -> core::Status { return {}; };
}

}  // namespace lumo::ssh
