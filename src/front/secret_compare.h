// Comparisons of secrets whose time does not depend on where the texts differ.
#pragma once

#include <string_view>

namespace lumo::front {

// SecretEqual compares in time that depends only on the lengths.
[[nodiscard]] bool SecretEqual(std::string_view a, std::string_view b);

}  // namespace lumo::front
