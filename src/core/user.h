// The current user as the service describes it, and the account line that the tunnel
// commands show for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_decode.h"
#include "core/time.h"

namespace lumo::core {

struct UserToken {
  std::string Token;
  core::Time CreatedAt;

  friend bool operator==(const UserToken&, const UserToken&) = default;
};

struct Plan {
  std::int64_t ID = 0;
  std::string Name;
  std::string Code;
  std::uint64_t Amount = 0;
  std::string Currency;
  std::int64_t DomainLimit = 0;
  std::int64_t TunnelLimit = 0;
  std::int64_t PeriodInDays = 0;
  bool AvailableToUsers = false;

  friend bool operator==(const Plan&, const Plan&) = default;
};

struct Subscription {
  std::int64_t ID = 0;
  std::optional<core::Plan> Plan;
  bool Active = false;
  core::Time CreatedAt;
  core::Time ExpiredAt;  // end of the paid period
  bool PeriodicPayment = false;
  std::string PeriodicPaymentTitle;

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

struct User {
  std::int64_t ID = 0;
  std::string Name;
  bool Active = false;
  std::string Email;
  std::optional<UserToken> Token;
  bool IsAdmin = false;
  core::Time CreatedAt;
  std::optional<core::Subscription> Subscription;  // none for a free account
  bool IsEmailVerified = false;

  // String is the account line: "alice (Free)" or "alice (Paid till 31.12.2023)", the name
  // falling back to the e-mail address and the date taken in the offset the service sent.
  // Any subscription gives the paid form, also one that has ended.
  [[nodiscard]] std::string String() const;

  friend bool operator==(const User&, const User&) = default;
};

[[nodiscard]] Status DecodeJson(const JsonValue& value, UserToken& out);
[[nodiscard]] Status DecodeJson(const JsonValue& value, Plan& out);
[[nodiscard]] Status DecodeJson(const JsonValue& value, Subscription& out);
[[nodiscard]] Status DecodeJson(const JsonValue& value, User& out);

}  // namespace lumo::core
