// Number texts: every number that becomes text in the engine goes through here, so
// that messages, event lines and JSON all write a value the same way.
#pragma once

#include <optional>
#include <string>

namespace qm::text {

// Shortest text that reads back to the same double, always with a point or an
// exponent: 100.0, 105.96, 0.0001, 1e-05, 1e+16, 1000000000000000.0; "nan", "inf", "-inf".
std::string repr(double v);

// repr, or "None" when absent.
std::string repr(const std::optional<double>& v);

// Whole number text: 42, -7.
std::string integer(long long v);

// Fixed decimals, rounded on the exact binary value with ties to even (printf %.Nf):
// fixed(2.675, 2) == "2.67".
std::string fixed(double v, int decimals);

// A number rounded to `decimals` places (0 to 20) as a number: the nearest such value to the
// exact binary value, ties to even, then read back (round_to(0.0175, 3) == 0.018,
// round_to(2.675, 2) == 2.67). Non-finite values come back unchanged.
double round_to(double v, int decimals);

// Fixed decimals with a sign always written: "+0.00", "-1.25".
std::string signed_fixed(double v, int decimals);

// fixed(), then trailing zeros and a trailing point removed: 3.10 -> "3.1", 18.0 -> "18".
std::string fixed_trim(double v, int decimals);

// Fixed decimals with comma thousands: 1234.5 -> "1,234.50".
std::string grouped(double v, int decimals);

// A fraction as percent with fixed decimals: percent(0.0525, 1) == "5.2%" (exact binary).
std::string percent(double fraction, int decimals);

// A fraction as percent with a sign always written: signed_percent(0.012, 2) == "+1.20%".
std::string signed_percent(double fraction, int decimals);

// A fraction as percent, one decimal at most, zeros dropped: 0.031 -> "3.1%", 0.18 -> "18%".
std::string short_percent(double fraction);

// Reads a whole text as a finite double (no blanks, no trailing text); nullopt otherwise.
std::optional<double> parse_double(const std::string& s);

}  // namespace qm::text
