// OpenSSL handles as unique_ptr, wiped secret buffers, and random bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "core/error.h"

namespace lumo::ssh {

// One deleter for all these handle types: overload resolution picks the matching free function, so
// a handle type without an overload here fails to compile when its Ossl is destroyed.
struct OsslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
  // Zeroes the number before freeing it, since a BIGNUM may hold private key material.
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
template <class T>
using Ossl = std::unique_ptr<T, OsslFree>;

// Bytes that are wiped when dropped: shared secrets, derived keys, the password on its way out.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : data_(n) {}
  // Copies the bytes; wiping the source stays the caller's job.
  explicit SecretBytes(std::span<const std::uint8_t> b) : data_(b.begin(), b.end()) {}
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    // Must come first: the vector's move assignment would release the old buffer with its contents
    // intact.
    Wipe();
    data_ = std::move(o.data_);
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Wipe(); }

  void Wipe() {
    // Cleanse before clear(), which sets the size to 0. OPENSSL_cleanse is used because a compiler
    // may drop a plain memset on memory about to be freed.
    if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
    data_.clear();
  }
  [[nodiscard]] std::uint8_t* data() { return data_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return data_.data(); }
  [[nodiscard]] std::size_t size() const { return data_.size(); }
  [[nodiscard]] bool empty() const { return data_.empty(); }
  [[nodiscard]] std::span<const std::uint8_t> View() const { return data_; }
  [[nodiscard]] std::span<std::uint8_t> Span() { return data_; }

 private:
  // Never grows after construction, so no reallocation can leave an unwiped copy behind.
  std::vector<std::uint8_t> data_;
};

// An empty span succeeds without calling OpenSSL.
[[nodiscard]] core::Status RandomBytes(std::span<std::uint8_t> out);
// The latest OpenSSL error as text, for error messages ("what failed: reason").
[[nodiscard]] core::Error OsslError(std::string_view what);

}  // namespace lumo::ssh
