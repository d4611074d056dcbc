// Key exchange methods (RFC 8731 curve25519-sha256, RFC 5656 ecdh-sha2-nistp256, RFC 8268
// diffie-hellman-group14-sha256), the exchange hash H and the key derivation of RFC 4253 7.2.
// Private values live inside EVP_PKEY and are freed with the method; K is a SecretBytes.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "core/error.h"
#include "ssh/algorithms.h"
#include "ssh/cipher.h"
#include "ssh/ossl.h"
#include "ssh/wire.h"

namespace lumo::ssh {

class KexMethod {
 public:
  virtual ~KexMethod() = default;
  // Q_C for ECDH (raw string contents), e for DH (unsigned big-endian).
  [[nodiscard]] virtual ByteView ClientPublic() const = 0;
  // K as an unsigned big-endian number, after checking the server's value (size, curve, range).
  [[nodiscard]] virtual core::Result<SecretBytes> SharedSecret(ByteView serverPublic) = 0;
};

struct KexSpec {
  std::string_view name;
  bool dh;  // classic DH: public values are mpints, replies are KEXDH_REPLY
  core::Result<std::unique_ptr<KexMethod>> (*make)();
};

// Every key exchange we implement, in our order of preference.
[[nodiscard]] std::span<const KexSpec> KexTable();
[[nodiscard]] const KexSpec* FindKex(std::string_view name);

core::Result<std::unique_ptr<KexMethod>> MakeX25519();
// X25519 with a given private scalar, for known-answer tests.
core::Result<std::unique_ptr<KexMethod>> MakeX25519FromPrivate(ByteView privateKey);
core::Result<std::unique_ptr<KexMethod>> MakeP256();
core::Result<std::unique_ptr<KexMethod>> MakeDh14();

// The KEX_ECDH_INIT / KEXDH_INIT payload carrying our public value.
[[nodiscard]] Bytes EncodeKexInitMessage(const KexSpec& spec, const KexMethod& method);

struct ExchangeHashInput {
  std::string_view clientVersion, serverVersion;  // without CR LF
  ByteView clientKexInit, serverKexInit;          // exact payloads
  ByteView hostKey;
  ByteView clientPublic, serverPublic;
  ByteView sharedSecret;  // K, unsigned big-endian
  bool dh = false;        // public values hashed as mpint instead of string
};
// H = SHA-256 over the fields (all our methods use SHA-256).
[[nodiscard]] Bytes ExchangeHash(const ExchangeHashInput& in);

// HASH(K || H || letter || session_id), extended to `size` bytes (RFC 4253 7.2).
[[nodiscard]] core::Result<SecretBytes> DeriveKey(ByteView sharedSecret, ByteView exchangeHash, char letter,
                                                  ByteView sessionId, std::size_t size);

struct SessionCiphers {
  std::unique_ptr<PacketCipher> seal;  // client to server
  std::unique_ptr<PacketCipher> open;  // server to client
};
[[nodiscard]] core::Result<SessionCiphers> DeriveSessionCiphers(const Negotiated& algorithms, ByteView sharedSecret,
                                                                ByteView exchangeHash, ByteView sessionId);

}  // namespace lumo::ssh
