/*
 * Carries out the client's half of an SSH key exchange and turns its result into packet ciphers. A
 * maker from the method table generates a key pair and returns an object holding the private key
 * and the encoded public value; that value goes out in the init message, and SharedSecret later
 * checks the server's value and derives K. ExchangeHash then covers the transcript together with
 * K, and DeriveSessionCiphers expands K, the hash and the session id into an IV, a key and, where
 * a MAC is named, a MAC key for each direction. The steps must run in that order, since each needs
 * what the one before produced. The same dh flag has to govern both the init message and the hash.
 */
#include "ssh/kex.h"

#include <algorithm>
#include <array>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace lumo::ssh {
namespace {

constexpr std::size_t kX25519Bytes = 32;
// The format byte 0x04 and two 32-byte coordinates.
constexpr std::size_t kP256PointBytes = 65;

core::Error KexError(std::string text) { return core::Error("key exchange: " + std::move(text), kErrKex); }

// OpenSSL is asked twice: with a null buffer for the largest possible size, then for the secret
// itself, which updates len to the bytes really written.
core::Result<SecretBytes> Derive(EVP_PKEY* ours, EVP_PKEY* theirs) {
  Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    return std::unexpected(KexError("cannot derive the shared secret"));
  SecretBytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) return std::unexpected(KexError("derive failed"));
  // The second call may write fewer bytes than the first one announced. Copying just len bytes
  // keeps unused tail bytes out of K, where they would change the number and so the hash and every
  // key.
  SecretBytes exact(std::span<const std::uint8_t>(secret.data(), len));
  return exact;
}

// A context that cannot be created counts as an invalid key, so failure here never lets a value
// through.
bool PublicCheck(EVP_PKEY* key) {
  Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_public_check(ctx.get()) == 1;
}

// Builds a key with a public half only. A successful import is not taken as proof that the value
// is valid: both callers follow it with PublicCheck.
Ossl<EVP_PKEY> FromPublicParams(const char* type, OSSL_PARAM* params) {
  Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return nullptr;
  return Ossl<EVP_PKEY>(key);
}

// Public values are raw 32-byte strings with no format byte, so the length is the one property to
// check before import.
class X25519 final : public KexMethod {
 public:
  explicit X25519(Ossl<EVP_PKEY> key, Bytes pub) : key_(std::move(key)), pub_(std::move(pub)) {}
  ByteView ClientPublic() const override { return pub_; }
  core::Result<SecretBytes> SharedSecret(ByteView server) override {
    if (server.size() != kX25519Bytes) return std::unexpected(KexError("server's X25519 key has a bad size"));
    Ossl<EVP_PKEY> peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, server.data(), server.size()));
    if (!peer) return std::unexpected(KexError("bad X25519 key"));
    // k may hold an error. The test below looks at the bytes only when it holds a secret, and
    // otherwise the error is returned as it is.
    auto k = Derive(key_.get(), peer.get());
    // RFC 8731 3: an all-zero result (a low-order point) must abort.
    if (k && std::all_of(k->data(), k->data() + k->size(), [](std::uint8_t b) { return b == 0; }))
      return std::unexpected(KexError("X25519 shared secret is zero"));
    return k;
  }

 private:
  Ossl<EVP_PKEY> key_;
  Bytes pub_;
};

// The server's point arrives as untyped bytes, so it is rebuilt as an EC key on the same curve
// before the two keys can be combined.
class P256 final : public KexMethod {
 public:
  explicit P256(Ossl<EVP_PKEY> key, Bytes pub) : key_(std::move(key)), pub_(std::move(pub)) {}
  ByteView ClientPublic() const override { return pub_; }
  core::Result<SecretBytes> SharedSecret(ByteView server) override {
    // The length is tested first so that server[0] is never read from an empty value.
    if (server.size() != kP256PointBytes || server[0] != 0x04)
      return std::unexpected(KexError("server's P-256 point is not an uncompressed point"));
    // A mutable array, because the OSSL_PARAM constructor takes a non-const char pointer. The
    // length 0 passed with it tells OpenSSL to use strlen.
    char group[] = "P-256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(server.data()),
                                          server.size()),
        OSSL_PARAM_END};
    Ossl<EVP_PKEY> peer = FromPublicParams("EC", params);
    // The check must come before Derive, which combines the point with our private key; a point
    // off the curve must not get that far.
    if (!peer || !PublicCheck(peer.get())) return std::unexpected(KexError("server's P-256 point is invalid"));
    return Derive(key_.get(), peer.get());
  }

 private:
  Ossl<EVP_PKEY> key_;
  Bytes pub_;
};

// Public values are plain numbers here: big-endian bytes on our side, turned into native order for
// OpenSSL and validated against the named group.
class Dh14 final : public KexMethod {
 public:
  explicit Dh14(Ossl<EVP_PKEY> key, Bytes pub) : key_(std::move(key)), pub_(std::move(pub)) {}
  ByteView ClientPublic() const override { return pub_; }
  core::Result<SecretBytes> SharedSecret(ByteView server) override {
    Ossl<BIGNUM> f(BN_bin2bn(server.data(), static_cast<int>(server.size()), nullptr));
    if (!f) return std::unexpected(KexError("bad DH value"));
    char group[] = "modp_2048";
    // Padded to the length the server sent. On a little-endian machine the bytes 01 02, the number
    // 258, become 02 01. The buffer has to outlive the import, since params only points to it.
    std::vector<std::uint8_t> native(server.size());
    // OSSL_PARAM BIGNUMs are native-endian.
    if (BN_bn2nativepad(f.get(), native.data(), static_cast<int>(native.size())) < 0)
      return std::unexpected(KexError("bad DH value"));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PUB_KEY, native.data(), native.size()),
                           OSSL_PARAM_END};
    Ossl<EVP_PKEY> peer = FromPublicParams("DH", params);
    // public_check enforces 1 < f < p-1 (RFC 4253 8) and the subgroup for named groups.
    if (!peer || !PublicCheck(peer.get())) return std::unexpected(KexError("server's DH value is out of range"));
    return Derive(key_.get(), peer.get());
  }

 private:
  Ossl<EVP_PKEY> key_;
  Bytes pub_;
};

// The two curve25519 names share one maker because they denote the same exchange. Only group 14
// sets dh, which switches its public values to mpint encoding.
constexpr std::array kKexMethods{
    KexSpec{"curve25519-sha256", false, &MakeX25519},
    KexSpec{"curve25519-sha256@libssh.org", false, &MakeX25519},
    KexSpec{"ecdh-sha2-nistp256", false, &MakeP256},
    KexSpec{"diffie-hellman-group14-sha256", true, &MakeDh14},
};

}  // namespace

std::span<const KexSpec> KexTable() { return kKexMethods; }

// Names must match exactly. The pointer refers to a table with static storage, so it stays valid
// for the whole run; an unknown name gives null.
const KexSpec* FindKex(std::string_view name) {
  for (const auto& k : kKexMethods)
    if (k.name == name) return &k;
  return nullptr;
}

namespace {
// Takes the result of key creation unchecked: a null key is reported here, so neither maker needs
// its own test.
core::Result<std::unique_ptr<KexMethod>> X25519From(Ossl<EVP_PKEY> key) {
  Bytes pub(kX25519Bytes);
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != kX25519Bytes)
    return std::unexpected(OsslError("X25519 key generation"));
  return std::make_unique<X25519>(std::move(key), std::move(pub));
}
}  // namespace

core::Result<std::unique_ptr<KexMethod>> MakeX25519() {
  return X25519From(Ossl<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")));
}

// A private value of the wrong length makes OpenSSL return null, which X25519From reports as a
// failed key generation.
core::Result<std::unique_ptr<KexMethod>> MakeX25519FromPrivate(ByteView privateKey) {
  return X25519From(
      Ossl<EVP_PKEY>(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size())));
}

core::Result<std::unique_ptr<KexMethod>> MakeP256() {
  Ossl<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Bytes pub(kP256PointBytes);
  std::size_t len = 0;
  // The encoded form must be the full 65 bytes; a compressed point would be 33 and is treated as a
  // failure.
  if (!key || EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub.data(), pub.size(),
                                              &len) != 1 || len != kP256PointBytes)
    return std::unexpected(OsslError("P-256 key generation"));
  return std::make_unique<P256>(std::move(key), std::move(pub));
}

core::Result<std::unique_ptr<KexMethod>> MakeDh14() {
  Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  char group[] = "modp_2048";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0), OSSL_PARAM_END};
  EVP_PKEY* raw = nullptr;
  // The group has to be set after keygen_init and before generate, because it decides which
  // parameters the new key uses.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1)
    return std::unexpected(OsslError("DH group 14 key generation"));
  Ossl<EVP_PKEY> key(raw);
  // Starting from null makes OpenSSL allocate the number, which then belongs to us and is freed
  // through owned.
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, &e) != 1)
    return std::unexpected(OsslError("DH group 14 public value"));
  Ossl<BIGNUM> owned(e);
  // Sized to the number itself, so leading zero bytes are dropped: a small value may take 255
  // bytes instead of 256.
  Bytes pub(static_cast<std::size_t>(BN_num_bytes(e)));
  BN_bn2bin(e, pub.data());
  return std::make_unique<Dh14>(std::move(key), std::move(pub));
}

// One message number serves both kinds of exchange, so only the encoding of the public value
// differs. It must be the encoding ExchangeHash uses, or the two sides compute different hashes
// and the host signature fails.
Bytes EncodeKexInitMessage(const KexSpec& spec, const KexMethod& method) {
  Bytes out{kMsgKexEcdhInit};
  WireWriter w(out);
  if (spec.dh)
    w.Mpint(method.ClientPublic());
  else
    w.String(method.ClientPublic());
  return out;
}

// Field order and length prefixes are part of the protocol: any change gives a hash the server did
// not sign.
Bytes ExchangeHash(const ExchangeHashInput& in) {
  Bytes buf;
  WireWriter w(buf);
  w.String(in.clientVersion).String(in.serverVersion).String(in.clientKexInit).String(in.serverKexInit);
  w.String(in.hostKey);
  if (in.dh)
    w.Mpint(in.clientPublic).Mpint(in.serverPublic);
  else
    w.String(in.clientPublic).String(in.serverPublic);
  // K is an mpint for every method, even where the public values are strings.
  w.Mpint(in.sharedSecret);
  Bytes h(32);
  unsigned int n = 0;
  EVP_Digest(buf.data(), buf.size(), h.data(), &n, EVP_sha256(), nullptr);
  // The buffer contains K, so it is wiped before its memory is released.
  OPENSSL_cleanse(buf.data(), buf.size());
  return h;
}

core::Result<SecretBytes> DeriveKey(ByteView sharedSecret, ByteView exchangeHash, char letter, ByteView sessionId,
                                    std::size_t size) {
  // Fetched once on first use and kept for the life of the process. If that fetch fails the
  // pointer stays null and each later call fails too.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SSHKDF", nullptr);
  Ossl<EVP_KDF_CTX> ctx(kdf ? EVP_KDF_CTX_new(kdf) : nullptr);
  if (!ctx) return std::unexpected(OsslError("SSHKDF"));
  // OpenSSL's SSHKDF takes K in its wire form: an mpint with its length prefix.
  Bytes k;
  WireWriter(k).Mpint(sharedSecret);
  char digest[] = "SHA256";
  // A one-character string: the NUL terminates it, and the length 1 given below leaves it out of
  // the hash.
  char type[2] = {letter, 0};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, k.data(), k.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SSHKDF_XCGHASH, const_cast<std::uint8_t*>(exchangeHash.data()),
                                        exchangeHash.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SSHKDF_SESSION_ID, const_cast<std::uint8_t*>(sessionId.data()),
                                        sessionId.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_SSHKDF_TYPE, type, 1),
      OSSL_PARAM_END};
  // The KDF fills whatever size is asked for. 64 bytes take two SHA-256 blocks, while 12 bytes are
  // the front of one.
  SecretBytes out(size);
  int rc = EVP_KDF_derive(ctx.get(), out.data(), out.size(), params);
  // Wiped before rc is looked at, so the copy of K is cleared on failure as well.
  OPENSSL_cleanse(k.data(), k.size());
  if (rc != 1) return std::unexpected(OsslError("SSHKDF"));
  return out;
}

namespace {
// Builds the cipher for one direction. The caller gives only the IV letter, from which the other
// two are counted.
core::Result<std::unique_ptr<PacketCipher>> MakeDirection(const std::string& cipherName, const std::string& macName,
                                                          CipherRole role, char ivLetter, ByteView k, ByteView h,
                                                          ByteView sessionId) {
  const CipherSpec* cipher = FindCipher(cipherName);
  // An empty MAC name leaves mac null; no MAC key is derived then, and the cipher's maker receives
  // the null.
  const MacSpec* mac = macName.empty() ? nullptr : FindMac(macName);
  if (!cipher) return core::Fail("unknown cipher " + cipherName, kErrKex);
  CipherKeys keys;
  // Letters: A/B IV, C/D key, E/F MAC key, client-to-server first.
  auto iv = DeriveKey(k, h, ivLetter, sessionId, cipher->ivSize);
  // Two letters on: 'A' gives 'C' and 'B' gives 'D'. The MAC key below is four on, 'E' or 'F'.
  auto key = DeriveKey(k, h, static_cast<char>(ivLetter + 2), sessionId, cipher->keySize);
  if (!iv) return std::unexpected(iv.error());
  if (!key) return std::unexpected(key.error());
  keys.iv = std::move(*iv);
  keys.key = std::move(*key);
  if (mac) {
    auto macKey = DeriveKey(k, h, static_cast<char>(ivLetter + 4), sessionId, mac->keySize);
    if (!macKey) return std::unexpected(macKey.error());
    keys.macKey = std::move(*macKey);
  }
  return cipher->make(role, keys, mac);
}
}  // namespace

// We are the client, so we seal with the client-to-server algorithms and open with the
// server-to-client ones. In SSH the session id is the hash of the connection's first exchange and
// stays the same when keys are renewed, while exchangeHash changes; that is why they are separate
// arguments. If either direction fails, no ciphers are returned.
core::Result<SessionCiphers> DeriveSessionCiphers(const Negotiated& algorithms, ByteView sharedSecret,
                                                  ByteView exchangeHash, ByteView sessionId) {
  auto seal = MakeDirection(algorithms.cipherC2S, algorithms.macC2S, CipherRole::kSeal, 'A', sharedSecret,
                            exchangeHash, sessionId);
  if (!seal) return std::unexpected(seal.error());
  auto open = MakeDirection(algorithms.cipherS2C, algorithms.macS2C, CipherRole::kOpen, 'B', sharedSecret,
                            exchangeHash, sessionId);
  if (!open) return std::unexpected(open.error());
  return SessionCiphers{std::move(*seal), std::move(*open)};
}

}  // namespace lumo::ssh
