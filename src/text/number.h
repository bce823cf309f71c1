// Readers of numbers written as text in record columns: whole texts only, no surrounding spaces.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmara::text {

// Floating-point text: optional sign, fraction and exponent; inf, infinity and nan in any case.
std::optional<double> read_real(std::string_view text);

// Decimal digits with an optional leading "+", fitting T.
template <class T>
std::optional<T> read_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace velmara::text
