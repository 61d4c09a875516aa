// The few Unicode character properties the core needs: White_Space (blank
// texts) and "printable" (quoting strings inside decoding messages).
#pragma once

#include <string>
#include <string_view>

namespace ostrel::unicode {

// Unicode version of the generated character tables.
std::string_view tables_version() noexcept;

// The White_Space property: U+0009..000D, 0020, 0085, 00A0, 1680,
// 2000..200A, 2028, 2029, 202F, 205F, 3000.
bool is_white_space(char32_t c) noexcept;

// `utf8` without its leading and trailing White_Space characters. Bytes that
// are not well-formed UTF-8 are never white space, so trimming stops there.
std::string_view trim_white_space(std::string_view utf8) noexcept;

// True when `utf8` is empty after trimming White_Space at both ends.
bool is_blank(std::string_view utf8) noexcept;

// True when `c` is written as \u{hex} in a debug-quoted string: it is not
// printable (general category Cc, Cf, Cs, Co, Cn, Zl, Zp, or Zs other than
// U+0020) or it has the Grapheme_Extend property (combining marks and the
// like, which would otherwise fuse with the quote or the character before).
// Also true for values above U+10FFFF.
bool debug_escape(char32_t c) noexcept;

// Appends `utf8` as a double-quoted string for a message: NUL, tab, line
// feed, carriage return, quote and backslash as \0 \t \n \r \" \\ (a
// backslash and a letter or the character), every `debug_escape` character
// as \u{hex} (lower case, no leading zeros), everything else as it is. A
// byte that does not begin a well-formed UTF-8 sequence is written as
// \u{fffd}.
void append_debug_quoted(std::string& out, std::string_view utf8);

}  // namespace ostrel::unicode
