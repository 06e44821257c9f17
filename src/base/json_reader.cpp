/*
 * Parses JSON by recursive descent into a tree of JsonValue, moving one cursor, pos_, forward
 * through the text. Value looks at the first character and picks the method for that kind; Object
 * and Array call Value again for what they hold. A method that fails stores the error in err_ and
 * returns false, which each caller passes up until Top turns it into the result. On success the
 * cursor stands just past what was read.
 */
#include "base/json_reader.h"

#include <cctype>

#include <fmt/format.h>

#include "base/text.h"

namespace base {

namespace {

// Far deeper than any definition nests, shallow enough for any stack.
constexpr int kMaxDepth = 1000;

// Relies on Quote putting one quote character at each end: both are cut off and single quotes take
// their place.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  if (c < 0x80) {
    s = Quote(std::string_view(reinterpret_cast<const char*>(&c), 1));
  } else {
    // The byte read as a Latin-1 rune.
    std::string u8;
    AppendUtf8(u8, c);
    s = Quote(u8);
  }
  return "'" + s.substr(1, s.size() - 2) + "'";
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  Result<JsonValue> Top() {
    SkipSpace();
    // Tested before Value is called, because Value reports the same state as "unexpected EOF".
    if (pos_ >= in_.size()) return Error::New("EOF");
    JsonValue v;
    if (!Value(v, 0)) return err_;
    return v;
  }

 private:
  // Returns false so that a caller can record the error and leave in one statement.
  bool Fail(std::string msg) {
    err_ = Error::New(std::move(msg));
    return false;
  }
  bool Eof() { return Fail("unexpected EOF"); }
  // Reads the character under the cursor, so pos_ must be inside the input and on the offending
  // character; callers test for the end first.
  bool Bad(std::string_view context) {
    return Fail("invalid character " + QuoteChar(static_cast<unsigned char>(in_[pos_])) + " " + std::string(context));
  }
  void SkipSpace() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      pos_++;
  }

  // v must be freshly constructed: "false" relies on boolean starting out false, and strings,
  // items and members are appended to what is there. Only objects and arrays add to the depth.
  bool Value(JsonValue& v, int depth) {
    SkipSpace();
    if (pos_ >= in_.size()) return Eof();
    char c = in_[pos_];
    switch (c) {
      case '{': return Object(v, depth + 1);
      case '[': return Array(v, depth + 1);
      case '"': v.kind = JsonValue::Kind::String; return String(v.text);
      case 't': v.kind = JsonValue::Kind::Bool; v.boolean = true; return Literal("true");
      case 'f': v.kind = JsonValue::Kind::Bool; return Literal("false");
      case 'n': v.kind = JsonValue::Kind::Null; return Literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) { v.kind = JsonValue::Kind::Number; return Number(v.text); }
        return Bad("looking for beginning of value");
    }
  }

  // Compares one character at a time so that the error names the first wrong one: "trux" fails at
  // 'x', expecting 'e', while "tru" is an unexpected end. What follows the word is left to the
  // caller.
  bool Literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); i++, pos_++) {
      if (pos_ >= in_.size()) return Eof();
      if (in_[pos_] != word[i])
        return Bad(fmt::format("in literal {} (expecting {})", word, QuoteChar(static_cast<unsigned char>(word[i]))));
    }
    return true;
  }

  // Checks the grammar and keeps the literal as text, so no range or precision is lost here.
  bool Number(std::string& out) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    if (in_[pos_] == '-') {
      pos_++;
      if (pos_ >= in_.size()) return Eof();
      if (!digit()) return Bad("in numeric literal");
    }
    // A leading zero stands alone. In "[01]" the number ends after the 0, and Array then rejects
    // the 1.
    if (in_[pos_] == '0') {
      pos_++;
    } else {
      while (digit()) pos_++;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      pos_++;
      if (pos_ >= in_.size()) return Eof();
      if (!digit()) return Bad("after decimal point in numeric literal");
      while (digit()) pos_++;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      pos_++;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) pos_++;
      if (pos_ >= in_.size()) return Eof();
      if (!digit()) return Bad("in exponent of numeric literal");
      while (digit()) pos_++;
    }
    out.assign(in_.substr(start, pos_ - start));
    return true;
  }

  // The caller makes sure that four characters exist at this place. "00e9" gives 14 * 16 + 9 =
  // 233; a character that is not a hex digit gives -1, which fails the surrogate range test in
  // String.
  int Hex4(size_t at) {
    int v = 0;
    for (size_t i = at; i < at + 4; i++) {
      char c = in_[i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return -1;
      v = v * 16 + d;
    }
    return v;
  }

  bool String(std::string& out) {
    pos_++;  // opening quote
    while (true) {
      if (pos_ >= in_.size()) return Eof();
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') { pos_++; return true; }
      if (c < 0x20) return Bad("in string literal");
      if (c == '\\') {
        pos_++;
        if (pos_ >= in_.size()) return Eof();
        char e = in_[pos_];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            // All four digits are checked before Hex4 reads them, and the cursor moves onto a bad
            // one so that the message names it.
            for (size_t i = 1; i <= 4; i++) {
              if (pos_ + i >= in_.size()) return Eof();
              char h = in_[pos_ + i];
              if (!std::isxdigit(static_cast<unsigned char>(h))) {
                pos_ += i;
                return Bad("in \\u hexadecimal character escape");
              }
            }
            char32_t r = static_cast<char32_t>(Hex4(pos_ + 1));
            // The cursor now stands on the last hex digit; the common step after the switch moves
            // past it.
            pos_ += 4;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate pairs with a following \u low surrogate.
              if (pos_ + 6 < in_.size() + 0 && in_[pos_ + 1] == '\\' && in_[pos_ + 2] == 'u' &&
                  pos_ + 6 < in_.size() && Hex4(pos_ + 3) >= 0xDC00 && Hex4(pos_ + 3) < 0xE000) {
                char32_t lo = static_cast<char32_t>(Hex4(pos_ + 3));
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                pos_ += 6;
              } else {
                r = 0xFFFD;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = 0xFFFD;
            }
            AppendUtf8(out, r);
            break;
          }
          default:
            return Bad("in string escape code");
        }
        pos_++;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        pos_++;
        continue;
      }
      // Multi-byte: keep valid UTF-8, replace each invalid byte.
      char32_t r;
      // A length of 0 marks an invalid sequence. Skipping just one byte lets a valid sequence
      // right behind it survive.
      if (size_t len = DecodeRune(in_, pos_, r); len == 0) {
        AppendUtf8(out, 0xFFFD);
        pos_++;
      } else {
        out.append(in_.substr(pos_, len));
        pos_ += len;
      }
    }
  }

  bool Object(JsonValue& v, int depth) {
    // Top starts at depth 0 and each container adds one, so 1000 nested levels pass and the next
    // fails. This bounds the recursion, and with it the stack used.
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    v.kind = JsonValue::Kind::Object;
    pos_++;
    SkipSpace();
    if (pos_ >= in_.size()) return Eof();
    if (in_[pos_] == '}') { pos_++; return true; }
    while (true) {
      SkipSpace();
      if (pos_ >= in_.size()) return Eof();
      if (in_[pos_] != '"') return Bad("looking for beginning of object key string");
      std::string key;
      if (!String(key)) return false;
      SkipSpace();
      if (pos_ >= in_.size()) return Eof();
      if (in_[pos_] != ':') return Bad("after object key");
      pos_++;
      JsonValue member;
      if (!Value(member, depth)) return false;
      // Repeated keys are all kept, in order; choosing between them is up to whoever reads the
      // members.
      v.members.push_back(JsonMember{std::move(key), std::move(member)});
      SkipSpace();
      if (pos_ >= in_.size()) return Eof();
      // The loop then demands another key, so a trailing comma as in {"a":1,} is an error.
      if (in_[pos_] == ',') { pos_++; continue; }
      if (in_[pos_] == '}') { pos_++; return true; }
      return Bad("after object key:value pair");
    }
  }

  bool Array(JsonValue& v, int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    v.kind = JsonValue::Kind::Array;
    pos_++;
    SkipSpace();
    if (pos_ >= in_.size()) return Eof();
    // The empty array is settled before the loop, since Value would reject the ']'. For the same
    // reason "[1,]" fails.
    if (in_[pos_] == ']') { pos_++; return true; }
    while (true) {
      JsonValue item;
      if (!Value(item, depth)) return false;
      v.items.push_back(std::move(item));
      SkipSpace();
      if (pos_ >= in_.size()) return Eof();
      if (in_[pos_] == ',') { pos_++; continue; }
      if (in_[pos_] == ']') { pos_++; return true; }
      return Bad("after array element");
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  Error err_;
};

}  // namespace

// The tree holds its own strings, so the input need only live until this returns.
Result<JsonValue> ReadJson(std::string_view in) { return Reader(in).Top(); }

const char* JsonKindName(JsonValue::Kind k) {
  switch (k) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "bool";
    case JsonValue::Kind::Number: return "number";
    case JsonValue::Kind::String: return "string";
    case JsonValue::Kind::Array: return "array";
    case JsonValue::Kind::Object: return "object";
  }
  // Reached only by a value outside the enumeration.
  return "value";
}

}  // namespace base
