/*
 * Decodes the service's account records from JSON and formats the account line. Each decoder names
 * its fields in one chain ending in Done, which gives the status for the whole record. Records
 * nest: a user holds a token and a subscription, a subscription holds a plan, and each of these
 * has its own decoder here.
 */
#include "core/user.h"

#include <fmt/format.h>

namespace lumo::core {

std::string User::String() const {
  // Both arms are members of the same type, so the reference binds without a copy. With both empty
  // the line is just " (Free)".
  const std::string& name = Name.empty() ? Email : Name;
  if (!Subscription) return fmt::format("{} (Free)", name);
  const Time::CivilDate date = Subscription->ExpiredAt.Date();
  // Padding keeps the width fixed: day 5 of month 3 in 2024 prints as "05.03.2024".
  return fmt::format("{} (Paid till {:02}.{:02}.{:04})", name, date.day, date.month, date.year);
}

Status DecodeJson(const JsonValue& value, UserToken& out) {
  return JsonFields(value, "UserToken").Text("token", out.Token).Time("created_at", out.CreatedAt).Done();
}

Status DecodeJson(const JsonValue& value, Plan& out) {
  return JsonFields(value, "Plan")
      .Int64("id", out.ID)
      .Text("name", out.Name)
      .Text("code", out.Code)
      .Uint64("amount", out.Amount)
      .Text("currency", out.Currency)
      .Int64("domain_limit", out.DomainLimit)
      .Int64("tunnel_limit", out.TunnelLimit)
      .Int64("period_in_days", out.PeriodInDays)
      .Bool("available_to_users", out.AvailableToUsers)
      .Done();
}

Status DecodeJson(const JsonValue& value, Subscription& out) {
  return JsonFields(value, "Subscription")
      .Int64("id", out.ID)
      .Record("plan", out.Plan)
      .Bool("active", out.Active)
      .Time("created_at", out.CreatedAt)
      .Time("expired_at", out.ExpiredAt)
      .Bool("periodic_payment", out.PeriodicPayment)
      .Text("periodic_payment_title", out.PeriodicPaymentTitle)
      .Done();
}

Status DecodeJson(const JsonValue& value, User& out) {
  return JsonFields(value, "User")
      .Int64("id", out.ID)
      .Text("name", out.Name)
      .Bool("active", out.Active)
      .Text("email", out.Email)
      .Record("token", out.Token)
      .Bool("is_admin", out.IsAdmin)
      .Time("created_at", out.CreatedAt)
      .Record("subscription", out.Subscription)
      .Bool("is_email_verified", out.IsEmailVerified)
      .Done();
}

}  // namespace lumo::core
