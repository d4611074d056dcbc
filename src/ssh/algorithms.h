// Algorithm negotiation (RFC 4253 7.1): our KEXINIT proposal and the choice from both lists.
#pragma once

#include <string>

#include "core/error.h"
#include "ssh/config.h"
#include "ssh/messages.h"

namespace lumo::ssh {

inline constexpr std::string_view kExtInfoClient = "ext-info-c";             // RFC 8308
inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";

struct Negotiated {
  std::string kex;
  std::string hostKey;
  std::string cipherC2S, cipherS2C;
  std::string macC2S, macS2C;  // empty with an AEAD cipher
  bool strict = false;         // both sides offered strict key exchange
  bool ignoreGuessedPacket = false;  // the server's guessed first kex packet must be dropped
};

// Fails unless every name is one we implement and no list is empty.
[[nodiscard]] core::Status ValidateAlgorithms(const AlgorithmLists& lists);

// Our KEXINIT. The pseudo-algorithms (ext-info-c, strict kex) go only into the first one.
[[nodiscard]] core::Result<KexInit> MakeClientKexInit(const AlgorithmLists& lists, bool firstExchange);

// The client's first choice that the server also lists, per category. `firstExchange` decides
// whether strict key exchange can be on (it is fixed by the first exchange).
[[nodiscard]] core::Result<Negotiated> Negotiate(const KexInit& client, const KexInit& server);

}  // namespace lumo::ssh
