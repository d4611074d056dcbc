// Server host keys: the key blobs and signature blobs of ssh-ed25519 (RFC 8709),
// ecdsa-sha2-nistp256 (RFC 5656) and rsa-sha2-256/512 (RFC 8332), and the check of the
// server's signature over the exchange hash.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "ssh/wire.h"

namespace lumo::ssh {

// RSA moduli we accept, in bits (OpenSSH SSH_RSA_MINIMUM_MODULUS_SIZE and its upper bound).
inline constexpr int kMinRsaBits = 1024;
inline constexpr int kMaxRsaBits = 16384;

// The key type a host-key algorithm uses: "ssh-rsa" for rsa-sha2-*, the name itself otherwise.
[[nodiscard]] std::string_view KeyTypeForAlgorithm(std::string_view algorithm);

// Checks that `keyBlob` is a well-formed key of the type `algorithm` needs and that `signature`
// (an SSH signature blob named `algorithm`) signs `data`. Fails with kind kErrKex.
[[nodiscard]] core::Status VerifyHostSignature(std::string_view algorithm, ByteView keyBlob, ByteView signature,
                                               ByteView data);

[[nodiscard]] std::string Base64(ByteView data);

}  // namespace lumo::ssh
