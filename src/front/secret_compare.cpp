/*
 * Settles unequal lengths and two empty texts first, so CRYPTO_memcmp sees equal, nonzero lengths.
 */
#include "front/secret_compare.h"

#include <openssl/crypto.h>

namespace lumo::front {

bool SecretEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lumo::front
