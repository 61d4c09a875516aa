// Decimal facts the number reader and the number writer share.
#pragma once

#include <cfloat>
#include <cstdint>

namespace ostrel::json::decimal {

inline constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The fast conversions rely on each operation rounding once, to double.
inline constexpr bool kDoubleArithmetic = FLT_EVAL_METHOD == 0;

// 2^53: every integer up to it is a double.
inline constexpr std::uint64_t kMaxExactSignificand = std::uint64_t{1} << 53;

// Exact powers of ten: every one up to 1e22 is a double.
inline constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline constexpr std::uint64_t kPow10U[] = {1,          10,          100,          1000,
                                            10000,      100000,      1000000,      10000000,
                                            100000000,  1000000000,  10000000000,  100000000000,
                                            1000000000000, 10000000000000, 100000000000000, 1000000000000000};

}  // namespace ostrel::json::decimal
