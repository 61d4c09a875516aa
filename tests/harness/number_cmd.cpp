// number-check: the reader's one-pass number conversion and the float
// writer's fast paths against slow references built here on the standard
// library alone: std::from_chars (correctly rounded reading; strtod in the
// C locale where the library has no floating-point from_chars, see
// read-double) and the shortest std::to_chars digits laid out by the
// notation rules.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "commands.hpp"
#include "json_text.hpp"
#include "number_scan.hpp"
#include "portable.hpp"

namespace harness {
namespace {

using ostrel::json::Value;

// The writer's notation from the shortest round-trip digits.
std::string reference_f64(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  std::string out;
  std::size_t k = 0;
  if (s[k] == '-') {
    out += '-';
    ++k;
  }
  std::string digits;
  for (; s[k] != 'e'; ++k) {
    if (s[k] != '.') digits += s[k];
  }
  int e = std::stoi(s.substr(k + 1));
  int n = static_cast<int>(digits.size());
  if (e >= -5 && e <= 15) {
    if (e >= n - 1) {
      out += digits + std::string(static_cast<std::size_t>(e - n + 1), '0') + ".0";
    } else if (e >= 0) {
      out += digits.substr(0, static_cast<std::size_t>(e + 1)) + "." + digits.substr(static_cast<std::size_t>(e + 1));
    } else {
      out += "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + digits;
    }
  } else {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    out += e > 0 ? "e+" : "e-";
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

struct Check {
  std::size_t read = 0, written = 0, failures = 0;
  std::string report;
  // Every token read, also read as one array (the reader's array path), and
  // what each gave alone.
  std::string tokens = "[";
  std::vector<Value> alone;
  // Everything written, also written as one array (the batched array writer).
  ostrel::json::Array array;
  std::string array_want = "[";
  // Every token read alone, also read in batches as a compact number list
  // and written from there: each element must be the value read alone
  // (kind, bits and scale guess alike) and be written as the reference
  // writes it.
  std::string list_tokens;
  std::string list_want;
  std::vector<Value> list_alone;
  std::size_t listed = 0;

  void fail(const std::string& what) {
    if (++failures <= 20) report += what + "\n";
  }

  // Reads `token` as a document, alone and followed by white space (the
  // reader looks at eight bytes at a time only where eight are left), and
  // compares kind and bits with the reference.
  void read_token(const std::string& token) {
    read_document(token, token);
    read_document(token, token + "         ");
  }

  void read_document(const std::string& token, const std::string& document) {
    ++read;
    if (token.size() == document.size() && alone.size() < 100000) {
      try {
        Value v = ostrel::json::parse_document(token);
        if (alone.size()) tokens += (alone.size() % 3 == 0 ? ", " : ",");
        tokens += token;
        alone.push_back(std::move(v));
      } catch (const ostrel::json::DecodeError&) {
      }
    }
    const bool is_float = token.find_first_of(".eE") != std::string::npos;
    Value got;
    std::string error;
    try {
      got = ostrel::json::parse_document(document);
    } catch (const ostrel::json::DecodeError& e) {
      error = e.description;
    }
    if (error.empty() && token.size() == document.size()) list_token(token, got);
    if (is_float || token == "-0") {
      double want = 0;
      auto r = ostrel::port::read_double(token.data(), token.data() + token.size(), want);
      if (r.ec == std::errc::result_out_of_range) return;  // range handling is tested elsewhere
      if (!error.empty()) return fail("read " + token + ": failed with " + error);
      const double have = got.kind() == Value::Kind::F64 ? got.as_f64() : std::nan("");
      if (std::memcmp(&want, &have, sizeof want) != 0) {
        return fail("read " + token + ": got " + ostrel::json::to_text(got) + ", want " + reference_f64(want));
      }
      // The fraction-digit guess the reader keeps may steer the writer,
      // never change what it writes.
      write_value(got.as_f64(), got.f64_scale());
      return;
    }
    if (!error.empty()) return fail("read " + token + ": failed with " + error);
    const bool negative = token[0] == '-';
    std::uint64_t mag = 0;
    auto r = std::from_chars(token.data() + (negative ? 1 : 0), token.data() + token.size(), mag);
    if (r.ec != std::errc()) return;  // beyond 64 bits: read as a float by the slow path
    bool ok = negative ? (mag <= (std::uint64_t{1} << 63) && got.kind() == Value::Kind::I64 &&
                          got.as_i64() == static_cast<std::int64_t>(0 - mag))
                       : (got.kind() == Value::Kind::U64 && got.as_u64() == mag);
    if (!ok && !(negative && mag > (std::uint64_t{1} << 63))) fail("read " + token + ": kind or value differs");
  }

  void write_value(double v, unsigned scale) {
    ++written;
    const std::string want = reference_f64(v);
    std::string got;
    ostrel::json::write_f64(got, v, scale);
    if (got != want) fail("write " + want + " (scale " + std::to_string(scale) + "): got " + got);
    if (array.size() < 200000) {
      if (!array.empty()) array_want += ',';
      array_want += want;
      array.push_back(Value::f64(v, static_cast<std::uint8_t>(scale)));
      if (array.size() % 7 == 0) {  // other kinds in between
        array.push_back(Value::u64(array.size()));
        array_want += "," + std::to_string(array.size() - 1);
      }
    }
  }

  static std::string reference_text(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::U64: return std::to_string(v.as_u64());
      case Value::Kind::I64: return std::to_string(v.as_i64());
      default: return reference_f64(v.as_f64());
    }
  }

  void list_token(const std::string& token, const Value& got) {
    list_tokens += list_alone.empty() ? "[" : ",";
    list_tokens += token;
    list_want += list_alone.empty() ? "[" : ",";
    list_want += reference_text(got);
    list_alone.push_back(got);
    if (list_alone.size() == 20000) check_list();
  }

  void check_list() {
    if (list_alone.empty()) return;
    listed += list_alone.size();
    ostrel::json::NumberList list;
    const std::string text = list_tokens + "]";
    try {
      ostrel::json::TextReader r(text);
      r.peek_ws();
      r.enter();
      bool first = true;
      if (!r.read_numbers(first, list)) fail("a number list stopped before its end");
      r.end_seq();
      r.leave();
      r.end();
    } catch (const ostrel::json::DecodeError& e) {
      fail("the number list failed to read: " + e.description);
    }
    bool same = list.size() == list_alone.size();
    for (std::size_t k = 0; same && k < list.size(); ++k) {
      const Value e = list.at(k);
      same = e.kind() == list_alone[k].kind() && e.as_u64() == list_alone[k].as_u64() &&
             e.f64_scale() == list_alone[k].f64_scale();
      if (!same) fail("number list element " + std::to_string(k) + " differs from " + reference_text(list_alone[k]));
    }
    if (same && list.to_values() != list_alone) fail("the number list's generic values differ");
    std::string written;
    ostrel::json::write_numbers(written, list);
    if (written != list_want + "]") {
      std::size_t at = 0;
      while (at < written.size() && at < list_want.size() && written[at] == list_want[at]) ++at;
      fail("the number list is written differently near: " + list_want.substr(at > 40 ? at - 40 : 0, 80));
    }
    list_tokens.clear();
    list_want.clear();
    list_alone.clear();
  }

  void read_array() {
    Value all = ostrel::json::parse_document(tokens + "]");
    const auto& elements = all.as_array();
    bool same = elements.size() == alone.size();
    for (std::size_t k = 0; same && k < elements.size(); ++k) {
      same = elements[k].kind() == alone[k].kind() &&
             elements[k].as_u64() == alone[k].as_u64();  // the bits, whatever the number kind
    }
    if (!same) fail("the tokens read as one array differ from the tokens read alone");
  }

  void write_array() {
    const std::string got = ostrel::json::to_text(Value(std::move(array)));
    if (got != array_want + "]") fail("the array of all values is written differently");
  }

  // Writes with no guess and with every guess: a wrong guess changes nothing.
  void write_all_scales(double v) {
    for (unsigned scale = 0; scale <= 23; ++scale) write_value(v, scale);
  }
};

std::string fixed(double v, int precision) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  return std::string(buf, r.ptr);
}

std::string shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// One reading of a number as `ok:LEN:BITS` (LEN bytes taken, the bits in
// hexadecimal), `range:LEN` or `invalid:LEN`.
std::string reading(const std::string_view text, std::from_chars_result (*read)(const char*, const char*, double&)) {
  double v = 0;
  const auto r = read(text.data(), text.data() + text.size(), v);
  const std::string taken = std::to_string(r.ptr - text.data());
  if (r.ec == std::errc::result_out_of_range) return "range:" + taken;
  if (r.ec != std::errc()) return "invalid:" + taken;
  char bits[17];
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  std::snprintf(bits, sizeof bits, "%016llx", static_cast<unsigned long long>(u));
  return "ok:" + taken + ":" + bits;
}

#if defined(OSTREL_STD_FLOAT_FROM_CHARS)
std::from_chars_result std_from_chars(const char* first, const char* last, double& value) {
  return std::from_chars(first, last, value);
}
#endif

}  // namespace

// read-double: the number at the start of the input read by the C locale
// reading and by std::from_chars, as `FALLBACK STANDARD` (see `reading`);
// STANDARD is `absent` where the standard library has no such from_chars.
int read_double_transform(Args flags, std::string_view input, std::string& out, std::string& err) {
  if (!no_flags("read-double", flags, err)) return kExitUsage;
  out += reading(input, ostrel::port::from_chars_c_locale);
  out += ' ';
#if defined(OSTREL_STD_FLOAT_FROM_CHARS)
  out += reading(input, std_from_chars);
#else
  out += "absent";
#endif
  return kExitOk;
}

// scan-number: the number at the start of the input scanned by the portable
// reading and by the short-number vector reading, as `PORTABLE VECTOR`,
// each `KIND END DIGITS SCALE` joined by `/` (KIND: other, integer or
// decimal; DIGITS and SCALE only where they are results); VECTOR is
// `declined` where that reading leaves the text to the portable one, and
// `absent` in a build without it.
int scan_number_transform(Args flags, std::string_view input, std::string& out, std::string& err) {
  namespace scan = ostrel::json::number_scan;
  if (!no_flags("scan-number", flags, err)) return kExitUsage;
  const auto* s = reinterpret_cast<const unsigned char*>(input.data());
  auto show = [&](scan::Scan kind, std::size_t end, std::uint64_t digits, std::size_t scale) {
    switch (kind) {
      case scan::Scan::Other: out += "other"; return;
      case scan::Scan::Integer: out += "integer/" + std::to_string(end) + "/" + std::to_string(digits); return;
      case scan::Scan::Decimal:
        out += "decimal/" + std::to_string(end) + "/" + std::to_string(digits) + "/" + std::to_string(scale);
        return;
    }
  };
  std::size_t i = 0, scale = 0;
  std::uint64_t digits = 0;
  const scan::Scan portable = scan::scan_number_portable(s, input.size(), i, digits, scale);
  show(portable, i, digits, scale);
  out += ' ';
#if defined(OSTREL_SSE2)
  i = 0;
  scale = 0;
  digits = 0;
  scan::Scan kind{};
  if (scan::scan_short_number(s, input.size(), i, digits, scale, kind)) {
    show(kind, i, digits, scale);
  } else {
    out += "declined";
  }
#else
  out += "absent";
#endif
  return kExitOk;
}

// number-check [COUNT]: COUNT random cases of each kind (default 100000)
// plus the fixed edge cases; prints the counts, or the first mismatches and
// fails.
int number_check_main(Args args) {
  std::size_t count = 100000;
  if (args.size() > 1) {
    write_stderr("number-check: usage: number-check [COUNT]\n");
    return kExitUsage;
  }
  if (args.size() == 1) count = std::stoul(std::string(args[0]));
  Check c;
  const char* edges[] = {
      "0.0", "-0.0", "-0", "0", "1.0", "0.1", "0.2", "0.3", "2.5", "1e0", "1E+2", "1e-2", "100.0",
      "9007199254740992.0", "9007199254740993.0", "9007199254740993", "900719925474099.3",
      "0.9007199254740993", "1e22", "1e23", "1.0e22", "10000000000000000000000.0", "4.35", "0.00001",
      "0.000001", "1e-5", "0.000009999999999999999", "999999999999999.9", "1000000000000000.0",
      "123456789012345678", "1234567890123456789", "12345678901234567890", "0.1234567890123456789",
      "0.12345678901234567890", "1.2345678901234567890", "0.0000000000000000000001",
      "0.00000000000000000000001", "0.0000000000000000000000", "5e-324", "2.2250738585072014e-308",
      "1.7976931348623157e308", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "3.141592653589793", "2.718281828459045", "1.5e300", "7e-10",
      "0.30000000000000004", "123.456e-2", "-123.456E+2",
      // Where a number list's tags and its writer's shortcut end.
      "9007199254740992", "-9007199254740992", "-9007199254740993", "99999999999999.99", "-999999999999999.0",
      "100000000000000.01", "1125899906842623.5", "112589990684262.35", "0.00001000000000000001", "-0.00001",
      "0.0000099999999999999", "1.5e-3", "-2.50e-1",
  };
  for (const char* e : edges) c.read_token(e);
  const double edge_values[] = {1e-5, 9.999999999999999e-6, 1e15, 999999999999999.9, 0.1, 1.0 / 3, 2.0 / 3,
                                9007199254740992.0, 9007199254740991.0, 1e21, 1e22, 5e-324, 1.7976931348623157e308,
                                123456.789, 0.000123, 1e16, 1.5e-7};
  for (double v : edge_values) {
    c.write_all_scales(v);
    c.write_all_scales(-v);
  }

  std::mt19937_64 rng(20261213);
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  for (std::size_t k = 0; k < count; ++k) {
    // Decimals as measured values are written: up to 19 digits, up to 24 of them after the point.
    std::string digits = std::to_string(pick(0, 9));
    std::size_t len = pick(1, 19);
    while (digits.size() < len) digits += static_cast<char>('0' + pick(0, 9));
    std::size_t point = pick(0, 24);
    std::string token = pick(0, 3) == 0 ? "-" : "";
    if (point == 0) {
      token += digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
      if (pick(0, 1)) token += ".0";
    } else if (point >= digits.size()) {
      token += "0." + std::string(point - digits.size(), '0') + digits;
    } else {
      std::string whole = digits.substr(0, digits.size() - point);
      whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
      token += whole + "." + digits.substr(digits.size() - point);
    }
    if (pick(0, 7) == 0) token += "e" + std::to_string(static_cast<int>(pick(0, 60)) - 30);
    c.read_token(token);

    // Any finite double: its shortest text and fixed texts read back, and it
    // is written as the reference writes it, whatever the guess.
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    c.read_token(shortest(v));
    c.write_value(v, 0);
    c.write_value(v, static_cast<unsigned>(pick(1, 22)));
    // Values in the positional range, from a decimal of few digits.
    double m = static_cast<double>(pick(1, 999999999999999)) / std::pow(10.0, static_cast<double>(pick(0, 20)));
    c.read_token(fixed(m, static_cast<int>(pick(0, 22))));
    c.write_all_scales(m);
  }
  c.write_array();
  c.read_array();
  c.check_list();
  if (c.failures) {
    write_stderr(c.report);
    write_stderr(std::to_string(c.failures) + " mismatches\n");
    return kExitFailure;
  }
  write_stdout("read " + std::to_string(c.read) + " written " + std::to_string(c.written) + " listed " +
               std::to_string(c.listed) + "\n");
  return kExitOk;
}

}  // namespace harness
