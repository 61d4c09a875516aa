// The reader: strings, structure, skipping and generic values.

#include "json_text.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "decimal.hpp"
#include "portable.hpp"
#include "structure_scan.hpp"
#include "unicode.hpp"

namespace ostrel::json {

using namespace decimal;

// ---------------------------------------------------------------------------
// Reader: strings

// First offset at or after `i` holding '"', '\\' or a control byte.
std::size_t TextReader::skip_plain(std::size_t i) const {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(p_);
#if defined(OSTREL_SSE2)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  while (i + 16 <= n_) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // The unsigned maximum of a byte and 0x1F equals 0x1F exactly when the byte is at most 0x1F,
    // so control bytes hit while bytes from 0x80 up, parts of UTF-8 sequences, do not, as a signed
    // compare would make them.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
    int mask = _mm_movemask_epi8(hit);
    // Bit k of the mask stands for byte i + k, so the lowest set bit is the first hit: a mask of
    // 0b1000 returns i + 3.
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  // Finishes the last bytes, fewer than 16, or does the whole scan where the vector loop is not
  // built in. With no hit the result is n_, which callers test as the end of the text.
  while (i < n_) {
    unsigned char c = s[i];
    if (c == '"' || c == '\\' || c < 0x20) return i;
    ++i;
  }
  return i;
}

// Does no checking of its own: callers must pass a code point that is no surrogate and at most
// 0x10FFFF. For example 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

static int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_valid_utf8(std::string_view s) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t k = 0;
  while (k < n) {
    unsigned char c = b[k];
    if (c < 0x80) {
      ++k;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Lead bytes C0 and C1 could only start overlong forms of ASCII, and F5 and up would pass
    // 0x10FFFF, so both fall to the final branch, as does a continuation byte with no lead.
    // Two-byte sequences therefore need no range check later.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which reads len - 1 bytes past the lead without looking at
    // n.
    if (k + len > n) return false;
    for (std::size_t j = 1; j < len; ++j) {
      if ((b[k + j] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[k + j] & 0x3F);
    }
    // The lead byte alone does not rule out overlong forms, surrogates or values past the Unicode
    // range: E0 80 80 decodes to 0, ED A0 80 to 0xD800 and F4 90 80 80 to 0x110000, and each is
    // refused here.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    k += len;
  }
  return true;
}

// `end_offset` is only the position the error reports; parse_str_slow passes the offset just past
// the closing quote.
void TextReader::check_utf8(std::string_view s, std::size_t end_offset) const {
  if (!is_valid_utf8(s)) throw DecodeError{"invalid unicode code point", end_offset};
}

// Reads four hex digits of a \u escape.
static std::uint32_t decode_hex4(const char* p, std::size_t n, std::size_t& i) {
  // `i` is the caller's cursor and is moved on failure too: to the end of the text when fewer than
  // four bytes are left, and past all four when one of them is no hex digit.
  if (i + 4 > n) {
    i = n;
    throw DecodeError{"EOF while parsing a string", i};
  }
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_val(p[i + k]);
    if (h < 0) {
      i += 4;
      throw DecodeError{"invalid escape", i};
    }
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  i += 4;
  return v;
}

// Expects the cursor just past the backslash and appends the decoded character to `scratch_`, so
// the plain text before the escape must already be there.
void TextReader::parse_escape() {
  if (i_ >= n_) error("EOF while parsing a string");
  char ch = p_[i_++];
  switch (ch) {
    case '"': scratch_ += '"'; return;
    case '\\': scratch_ += '\\'; return;
    case '/': scratch_ += '/'; return;
    case 'b': scratch_ += '\b'; return;
    case 'f': scratch_ += '\f'; return;
    case 'n': scratch_ += '\n'; return;
    case 'r': scratch_ += '\r'; return;
    case 't': scratch_ += '\t'; return;
    case 'u': break;
    default: error("invalid escape");
  }
  std::uint32_t n1 = decode_hex4(p_, n_, i_);
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) error("lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(scratch_, n1);
    return;
  }
  if (i_ >= n_) error("EOF while parsing a string");
  if (p_[i_] != '\\') {
    ++i_;
    error("unexpected end of hex escape");
  }
  ++i_;
  if (i_ >= n_) error("EOF while parsing a string");
  if (p_[i_] != 'u') {
    ++i_;
    error("unexpected end of hex escape");
  }
  ++i_;
  std::uint32_t n2 = decode_hex4(p_, n_, i_);
  if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
  // Each half carries ten bits: D83D and DE00 give (0x3D << 10) | 0x200 = 0xF600, and adding
  // 0x10000 gives 0x1F600. The largest pair gives 0x10FFFF, so append_utf8 stays within its range.
  append_utf8(scratch_, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

// Starts just past the opening quote and ends just past the closing one. A string without escapes
// comes back as a view into the document text; one with escapes as a view of `scratch_`, which
// holds only until a later string with escapes overwrites it. Callers that keep the string must
// copy it.
std::string_view TextReader::parse_str_slow() {
  std::size_t start = i_;
  bool copied = false;
  for (;;) {
    i_ = skip_plain(i_);
    if (i_ >= n_) error("EOF while parsing a string");
    char c = p_[i_];
    if (c == '"') {
      std::string_view out;
      if (!copied) {
        out = std::string_view(p_ + start, i_ - start);
      } else {
        scratch_.append(p_ + start, i_ - start);
        out = scratch_;
      }
      ++i_;
      // Runs on the decoded string. Escapes cannot make it fail, since parse_escape refuses
      // unpaired surrogates; only raw bytes of the document can.
      if (check_utf8_) check_utf8(out, i_);
      return out;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      // `start` marks the plain text not yet copied. For a\nb the \"a\" is appended here,
      // parse_escape adds the line feed, `start` moves to the b, and the closing quote appends the
      // rest.
      scratch_.append(p_ + start, i_ - start);
      ++i_;
      parse_escape();
      start = i_;
    } else {
      ++i_;
      error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }
}

void TextReader::ignore_str() {
  for (;;) {
    i_ = skip_plain(i_);
    if (i_ >= n_) error("EOF while parsing a string");
    char c = p_[i_];
    if (c == '"') {
      ++i_;
      return;
    }
    if (c == '\\') {
      ++i_;
      if (i_ >= n_) error("EOF while parsing a string");
      char e = p_[i_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': decode_hex4(p_, n_, i_); break;
        default: error("invalid escape");
      }
    } else {
      error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }
}

// ---------------------------------------------------------------------------
// Reader: skipping

void TextReader::ignore_integer() {
  // A minus sign must already be consumed. At the end of the text the '\0' stands in for a
  // character and falls through to the error below. No value is computed, so the size of the
  // number does not matter: 1e999 passes.
  char c = i_ < n_ ? p_[i_++] : '\0';
  if (c == '0') {
    if (is_digit(peek())) peek_error("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) ++i_;
  } else {
    error("invalid number");
  }
  int t = peek();
  if (t == '.') {
    ++i_;
    bool any = false;
    while (is_digit(peek())) {
      ++i_;
      any = true;
    }
    // At least one digit must follow the point, so \"1.\" and \"1.e5\" are refused.
    if (!any) peek_error("invalid number");
    t = peek();
  }
  if (t == 'e' || t == 'E') {
    ++i_;
    int s = peek();
    if (s == '+' || s == '-') ++i_;
    char d = i_ < n_ ? p_[i_++] : '\0';
    if (!is_digit(static_cast<unsigned char>(d))) error("invalid number");
    while (is_digit(peek())) ++i_;
  }
}

void TextReader::ignore_value() {
  // In this mode a skipped value goes through the same checks as one that is read, and fails with
  // the same errors; only the result is dropped.
  if (skip_as_values_) {
    (void)parse_value();
    return;
  }
  // Iterative, with an explicit stack of open frames: skipped values have
  // no nesting limit.
  std::string frames;
  // The bracket of the innermost open container, or 0 outside any; `frames` holds the ones around
  // it. In [1,[2]] the inner '[' pushes the outer one, and its ']' pops it again.
  char enclosing = 0;
  for (;;) {
    int c = peek_ws();
    if (c < 0) peek_error("EOF while parsing a value");
    char frame = 0;
    switch (c) {
      case 'n': ++i_; parse_ident("ull"); break;
      case 't': ++i_; parse_ident("rue"); break;
      case 'f': ++i_; parse_ident("alse"); break;
      case '-': ++i_; ignore_integer(); break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': ignore_integer(); break;
      case '"': ++i_; ignore_str(); break;
      case '[': case '{':
        if (enclosing) frames += enclosing;
        enclosing = 0;
        ++i_;
        frame = static_cast<char>(c);
        break;
      default: peek_error("expected value");
    }
    bool accept_comma;
    if (frame) {
      // Straight after an opening bracket a comma is not a separator: [] may close, while [,1]
      // leaves the comma for the value switch, which refuses it.
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!frames.empty()) {
      frame = frames.back();
      frames.pop_back();
      accept_comma = true;
    } else {
      return;
    }
    for (;;) {
      int d = peek_ws();
      if (d == ',' && accept_comma) {
        ++i_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++i_;
        // A closed container is itself a finished element of its parent, so the loop stays here
        // and expects a comma or the parent's bracket. A run such as ]]} is closed without
        // returning to the value switch. Closing the outermost one ends the skip.
        if (frames.empty()) return;
        frame = frames.back();
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (d >= 0) {
        if (accept_comma) peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
    }
    // Key and colon are consumed here, so that the outer loop starts at a value for both lists and
    // objects.
    if (frame == '{') {
      int k = peek_ws();
      if (k == '"') {
        ++i_;
      } else if (k >= 0) {
        peek_error("key must be a string");
      } else {
        peek_error("EOF while parsing an object");
      }
      ignore_str();
      int col = peek_ws();
      if (col == ':') {
        ++i_;
      } else if (col >= 0) {
        peek_error("expected `:`");
      } else {
        peek_error("EOF while parsing an object");
      }
    }
    enclosing = frame;
  }
}

// ---------------------------------------------------------------------------
// Reader: structure

void TextReader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    ++i_;
    return;
  }
  if (c == ',') {
    // The comma is stepped over to tell [1,] from a list that simply has more elements than its
    // reader took; both fail, with different messages.
    ++i_;
    if (peek_ws() == ']') peek_error("trailing comma");
    peek_error("trailing characters");
  }
  if (c >= 0) peek_error("trailing characters");
  peek_error("EOF while parsing a list");
}

void TextReader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    ++i_;
    return;
  }
  if (c == ',') peek_error("trailing comma");
  if (c >= 0) peek_error("trailing characters");
  peek_error("EOF while parsing an object");
}

void TextReader::parse_colon() {
  int c = peek_ws();
  if (c == ':') {
    ++i_;
    return;
  }
  if (c >= 0) peek_error("expected `:`");
  peek_error("EOF while parsing an object");
}

// Only whitespace may be left after the document's value.
void TextReader::end() {
  if (peek_ws() >= 0) peek_error("trailing characters");
}

// Scalars are read to their end before the type error is raised, so a malformed one reports its
// own syntax error instead. Lists and objects are named from their bracket alone and not entered.
void TextReader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n': ++i_; parse_ident("ull"); found = "null"; break;
    case 't': ++i_; parse_ident("rue"); found = "boolean `true`"; break;
    case 'f': ++i_; parse_ident("alse"); found = "boolean `false`"; break;
    case '-': ++i_; found = describe_number(parse_integer(false)); break;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': found = describe_number(parse_integer(true)); break;
    case '"': {
      ++i_;
      found = describe_string(parse_str());
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: peek_error("expected value");
  }
  std::string msg = "invalid type: ";
  msg += found;
  msg += ", expected ";
  msg += expected;
  error_here(std::move(msg));
}

Value TextReader::parse_value() {
  int c = peek_ws();
  if (c < 0) peek_error("EOF while parsing a value");
  Value v;
  parse_value_into(v);
  return v;
}

// The number under the cursor ('-' or a digit) as a generic value.
Value TextReader::parse_number_value() {
  bool positive = peek() != '-';
  // The sign must be consumed before parse_integer: for a negative number parse_number_slow takes
  // the token to start one byte before the cursor.
  if (!positive) ++i_;
  Number n = parse_integer(positive);
  switch (n.kind) {
    case Number::Kind::U64: return Value::u64(n.u);
    case Number::Kind::I64: return Value::i64(n.i);
    // The scale travels with the double: when parse_number_tail reads 1.25 as 125 / 100, it sets
    // the scale to 2.
    case Number::Kind::F64: return Value::f64(n.f, n.scale);
  }
  return Value();
}

// Each value is built in its final place (an element or member slot), so
// nothing is returned through memory and moved again.
void TextReader::parse_value_into(Value& out) {
  switch (peek()) {
    // Nothing is assigned for null, so `out` must come in as a default Value; the callers here all
    // pass a fresh one.
    case 'n': ++i_; parse_ident("ull"); return;
    case 't': ++i_; parse_ident("rue"); out = Value(true); return;
    case 'f': ++i_; parse_ident("alse"); out = Value(false); return;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': out = parse_number_value(); return;
    case '"': {
      ++i_;
      out = Value(std::string(parse_str()));
      return;
    }
    case '[': {
      // The elements gather on a stack shared by all arrays of the read
      // (nested ones above their parent's), and the array is allocated once,
      // at its size, when it closes.
      // Slots below `top_` are in use; the vector only grows.
      enter();
      // In [1,[2,3],4] the inner array starts at base 1, fills slots 1 and 2, and is built from
      // them; `top_` then drops back to 1 and the finished array goes into slot 1 of the outer
      // one.
      const std::size_t base = top_;
      // Gives the slots back on every way out, including an error thrown halfway through an
      // element. On success it runs after the array has been moved out of them.
      struct Pop {
        std::size_t& top;
        std::size_t base;
        ~Pop() { top = base; }
      } pop{top_, base};
      bool first = true;
      while (next_element(first)) {
        // The constant lets an empty stack grow at all: sizes go 0, 256, 768 and so on.
        if (top_ == stack_.size()) stack_.resize(2 * stack_.size() + 256);
        int c = peek();
        if (c == '-' || is_digit(c)) {
          stack_[top_++] = parse_number_value();
          // A run of numbers separated by bare commas, the bulk of numeric
          // arrays, read without the general separator handling (which
          // would take the same steps).
          while (i_ + 1 < n_ && p_[i_] == ',' && (is_digit(static_cast<unsigned char>(p_[i_ + 1])) || p_[i_ + 1] == '-')) {
            ++i_;
            if (top_ == stack_.size()) stack_.resize(2 * stack_.size() + 256);
            stack_[top_++] = parse_number_value();
          }
        } else {
          // Parsed into a local and not into its slot, because a nested array may resize `stack_`
          // and leave a reference into it dangling.
          Value v;
          parse_value_into(v);
          stack_[top_++] = std::move(v);
        }
      }
      end_seq();
      leave();
      // Taken only now, since a resize during the loop would have invalidated it. The slots stay
      // behind moved from and are assigned again by later elements.
      auto from = stack_.begin();
      out = Value(Array(std::make_move_iterator(from + static_cast<std::ptrdiff_t>(base)),
                        std::make_move_iterator(from + static_cast<std::ptrdiff_t>(top_))));
      return;
    }
    case '{': {
      enter();
      out = Value(Object());
      Object& o = out.as_object();
      bool first = true;
      std::string_view key;
      while (next_key(first, key)) {
        // The key is copied before the value is read, as its view may point into `scratch_`. `m`
        // is used only until the next emplace_back, which may move the members. Repeated keys are
        // simply appended; normalize_object sees them all at the end.
        Member& m = o.emplace_back(Member{std::string(key), Value()});
        parse_colon();
        if (peek_ws() < 0) peek_error("EOF while parsing a value");
        parse_value_into(m.value);
      }
      end_map();
      leave();
      normalize_object(o);
      return;
    }
    default: peek_error("expected value");
  }
}

void TextReader::skim_value() {
  int c = peek_ws();
  if (c < 0) peek_error("EOF while parsing a value");
  skim_value_here();
}

// parse_value_into step by step, keeping nothing.
void TextReader::skim_value_here() {
  // Unlike ignore_value, this converts numbers and decodes strings even though it drops them, so a
  // number out of range or an unpaired surrogate fails here just as in parse_value_into. Nesting
  // is counted through enter and leave as well.
  switch (peek()) {
    case 'n': ++i_; parse_ident("ull"); return;
    case 't': ++i_; parse_ident("rue"); return;
    case 'f': ++i_; parse_ident("alse"); return;
    case '-': ++i_; (void)parse_integer(false); return;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': (void)parse_integer(true); return;
    case '"': ++i_; (void)parse_str(); return;
    case '[': {
      enter();
      bool first = true;
      while (next_element(first)) skim_value_here();
      end_seq();
      leave();
      return;
    }
    case '{': {
      enter();
      bool first = true;
      std::string_view key;
      while (next_key(first, key)) {
        parse_colon();
        if (peek_ws() < 0) peek_error("EOF while parsing a value");
        skim_value_here();
      }
      end_map();
      leave();
      return;
    }
    default: peek_error("expected value");
  }
}

// Writes while it reads, so when the value turns out to be malformed, `out` keeps the text written
// up to that point.
void TextReader::transcode_value(std::string& out) {
  int c = peek_ws();
  if (c < 0) peek_error("EOF while parsing a value");
  transcode_value_here(out);
}

// parse_value_into step by step, writing what write_value would.
void TextReader::transcode_value_here(std::string& out) {
  switch (peek()) {
    case 'n': ++i_; parse_ident("ull"); out += "null"; return;
    case 't': ++i_; parse_ident("rue"); out += "true"; return;
    case 'f': ++i_; parse_ident("alse"); out += "false"; return;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': write_value(out, parse_number_value()); return;
    case '"': ++i_; write_read_string(out, parse_str()); return;
    case '[': {
      enter();
      out += '[';
      bool first = true;
      // Separate from `first`, which belongs to next_element: this one decides whether a comma
      // goes before the element.
      bool any = false;
      while (next_element(first)) {
        if (any) out += ',';
        any = true;
        transcode_value_here(out);
      }
      end_seq();
      leave();
      out += ']';
      return;
    }
    case '{': {
      enter();
      out += '{';
      // The index in `members_` where this object's entries begin. Nested objects stack theirs
      // above it and remove them when they close.
      const std::size_t mark = open_members();
      bool first = true;
      std::string_view key;
      while (next_key(first, key)) {
        // Has to come before the value is read, because it copies the key, whose view may not
        // outlive the next string.
        member(out, mark, key);
        parse_colon();
        if (peek_ws() < 0) peek_error("EOF while parsing a value");
        transcode_value_here(out);
      }
      end_map();
      leave();
      close_members(out, mark);
      out += '}';
      return;
    }
    default: peek_error("expected value");
  }
}

void TextReader::member(std::string& out, std::size_t mark, std::string_view key) {
  if (members_.size() > mark) {
    // The previous member ends before the comma, so recorded spans hold no separators and can be
    // put in another order. Any nested object has removed its entries by now, so back() is this
    // object's own.
    members_.back().end = out.size();
    out += ',';
  }
  // Keys are kept as offsets into `member_keys_`, since growing that string would invalidate
  // views. The end stays 0 until the next member or close_members fills it in.
  members_.push_back(PendingMember{member_keys_.size(), key.size(), out.size(), 0});
  member_keys_.append(key);
  write_read_string(out, key);
  out += ':';
}

void TextReader::close_members(std::string& out, std::size_t mark) {
  if (members_.size() == mark) return;
  members_.back().end = out.size();
  const std::size_t keys_from = members_[mark].key_at;
  auto key = [&](std::size_t k) {
    return std::string_view(member_keys_.data() + members_[k].key_at, members_[k].key_size);
  };
  bool sorted = true;
  for (std::size_t k = mark + 1; k < members_.size(); ++k) {
    // Keys must rise strictly, so two equal neighbours also count as unsorted and reach the pass
    // that drops duplicates. An object already in order keeps its text untouched.
    if (!key_less(key(k - 1), key(k))) {
      sorted = false;
      break;
    }
  }
  if (!sorted) {
    // In key order (stable), the last of a run of equal keys kept; the
    // texts are copied aside first, as they are rewritten in place.
    const std::size_t region = members_[mark].begin;
    // The closing brace is not written yet, so everything from `region` to the end of `out`
    // belongs to this object. For {\"b\":1,\"a\":2} written to an empty string, region is 1, b
    // spans 1 to 6 and a spans 7 to 12.
    member_texts_.assign(out, region, std::string::npos);
    member_order_.clear();
    for (std::size_t k = mark; k < members_.size(); ++k) member_order_.push_back(static_cast<std::uint32_t>(k));
    auto less = [&](std::uint32_t a, std::uint32_t b) { return key_less(key(a), key(b)); };
    if (member_order_.size() <= 16) {
      small_stable_sort(member_order_, less);
    } else {
      std::stable_sort(member_order_.begin(), member_order_.end(), less);
    }
    out.resize(region);
    bool first = true;
    for (std::size_t r = 0; r < member_order_.size(); ++r) {
      // Both sorts must be stable: equal keys then stay in text order and skipping all but the
      // last of a run keeps the value written last, so {\"a\":1,\"a\":2} becomes {\"a\":2}.
      if (r + 1 < member_order_.size() && key(member_order_[r + 1]) == key(member_order_[r])) continue;
      const PendingMember& m = members_[member_order_[r]];
      if (!first) out += ',';
      first = false;
      out.append(member_texts_, m.begin - region, m.end - m.begin);
    }
  }
  // Drops this object's entries and key bytes together, which makes the parent's current member
  // the last one again.
  members_.resize(mark);
  member_keys_.resize(keys_from);
}

Value parse_document(std::string_view text, bool check_utf8) {
  TextReader r(text, check_utf8);
  Value v = r.parse_value();
  r.end();
  return v;
}

std::size_t TextReader::strings_ahead() const noexcept {
  const structure::ListExtent e = structure::list_extent(p_ + i_, n_ - i_, structure::Elements::Strings);
  // Takes the smaller of two counts: one element more than the commas, and one string per two
  // quotes. With 2 commas and 6 quotes both give 3; with neither, as in an empty list, the quotes
  // bring it down to 0.
  return std::min(e.commas + 1, e.quotes / 2);
}

}  // namespace ostrel::json
