#include "common/text/number_text.h"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace qm::text {

std::string repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  int decpt = exp10 + 1;  // value = 0.<digits> x 10^decpt

  std::string out = neg ? "-" : "";
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
      out += digits;
      out.append(static_cast<size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<size_t>(decpt));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  int e = decpt - 1;
  char ebuf[16];
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", e < 0 ? '-' : '+', e < 0 ? -e : e);
  out += ebuf;
  return out;
}

std::string repr(const std::optional<double>& v) { return v ? repr(*v) : "None"; }

std::string integer(long long v) { return std::to_string(v); }

namespace {

// The common case of fixed_text without to_chars' general algorithm: a finite value whose
// scaled magnitude |v| * 10^decimals stays under 2^52 is rounded to a whole number of
// 10^-decimals units in plain double arithmetic, then written with integer digits. The
// scaled product is rounded once; its exact error (an fma, which is exact here) tells the
// rounding direction wherever the rounded product sits exactly halfway, so the result is the
// exact binary value's, ties to even, as printf rounds. Returns false where it does not apply.
bool fixed_fast(double v, int decimals, bool plus_sign, std::string& out) {
  static constexpr double POW10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  static constexpr uint64_t IPOW10[] = {1,      10,      100,      1000,      10000,
                                        100000, 1000000, 10000000, 100000000, 1000000000};
  if (decimals < 0 || decimals > 9 || !std::isfinite(v)) return false;
  const double a = std::fabs(v);
  const double p = POW10[decimals];
  const double s = a * p;
  if (!(s < 0x1p52)) return false;  // a unit of the last place of s must be at most 1/2
  const uint64_t whole = static_cast<uint64_t>(s);  // s is not negative: its floor
  const double frac = s - static_cast<double>(whole);  // exact: s's last place divides both
  bool up = frac > 0.5;
  if (frac == 0.5) {
    // Halfway after rounding the product: the exact product decides, an exact tie goes even.
    const double err = std::fma(a, p, -s);  // a * p - s exactly
    up = err > 0 || (err == 0 && (whole & 1) != 0);
  }
  const uint64_t n = whole + (up ? 1 : 0);
  const uint64_t unit = IPOW10[decimals];
  uint64_t int_part = n / unit;
  uint64_t frac_part = n % unit;
  const bool neg = std::signbit(v);
  std::size_t int_digits = 1;
  for (uint64_t rest = int_part / 10; rest != 0; rest /= 10) ++int_digits;
  const std::size_t sign = neg || plus_sign ? 1 : 0;
  // The digits go straight into the text, from its end: written into a buffer first, the
  // copy that followed read them back before the writes had settled, a stall that cost
  // more than the digits themselves.
  out.assign(sign + int_digits + (decimals > 0 ? 1 + static_cast<std::size_t>(decimals) : 0),
             '0');
  char* first = out.data() + out.size();
  for (int k = 0; k < decimals; ++k) {
    *--first = static_cast<char>('0' + frac_part % 10);
    frac_part /= 10;
  }
  if (decimals > 0) *--first = '.';
  do {
    *--first = static_cast<char>('0' + int_part % 10);
    int_part /= 10;
  } while (int_part != 0);
  if (neg)
    *--first = '-';
  else if (plus_sign)
    *--first = '+';
  return true;
}

// printf's "%.*f" (with a leading '+' for plus_sign: "%+.*f") into a 400-byte buffer, as
// these texts were always written. std::to_chars gives the same digits (the exact binary
// value, rounded half to even) without printf's parsing and locale work; event lines write
// several per trade, and fixed_fast() above writes the common case faster still. Precisions outside
// 0..100 and texts that would not fit keep printf.
std::string fixed_text(double v, int decimals, bool plus_sign) {
  if (std::string out; fixed_fast(v, decimals, plus_sign, out)) return out;
  constexpr std::size_t BUF = 400;
  char buf[BUF + 32];
  char* first = buf + 1;
  if (decimals >= 0 && decimals <= 100) {
    auto res = std::to_chars(first, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (res.ec == std::errc()) {
      if (plus_sign && *first != '-') *--first = '+';
      if (static_cast<std::size_t>(res.ptr - first) < BUF) return std::string(first, res.ptr);
    }
  }
  std::snprintf(buf, BUF, plus_sign ? "%+.*f" : "%.*f", decimals, v);
  return buf;
}

}  // namespace

std::string fixed(double v, int decimals) { return fixed_text(v, decimals, false); }

double round_to(double v, int decimals) {
  if (!std::isfinite(v)) return v;
  if (decimals < 0) decimals = 0;
  if (decimals > 20) decimals = 20;
  // printf rounds the exact binary value correctly; strtod reads the result back exactly.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return std::strtod(buf, nullptr);
}

std::string signed_fixed(double v, int decimals) { return fixed_text(v, decimals, true); }

std::string fixed_trim(double v, int decimals) {
  std::string s = fixed(v, decimals);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

std::string grouped(double v, int decimals) {
  std::string s = fixed(v, decimals);
  size_t start = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  size_t dot = s.find('.');
  size_t end = dot == std::string::npos ? s.size() : dot;
  if (!std::isfinite(v)) return s;
  for (long i = static_cast<long>(end) - 3; i > static_cast<long>(start); i -= 3)
    s.insert(static_cast<size_t>(i), ",");
  return s;
}

std::string percent(double fraction, int decimals) { return fixed(fraction * 100, decimals) + "%"; }

std::string signed_percent(double fraction, int decimals) {
  return signed_fixed(fraction * 100, decimals) + "%";
}

std::string short_percent(double fraction) { return fixed_trim(fraction * 100, 1) + "%"; }

std::optional<double> parse_double(const std::string& s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (*first == '+') ++first;  // from_chars refuses a leading plus
  auto res = std::from_chars(first, last, v);
  if (res.ec != std::errc() || res.ptr != last || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace qm::text
