/*
 * Turns template source into a flat list of items in one forward pass: lexText copies text up to
 * the next "{{", lexLeftDelim and lexComment handle the delimiter and comments, and
 * lexInsideAction loops over the action's tokens until "}}" hands control back to lexText. All
 * state lives in one Lexer: pos_ is the scan position, start_ the first byte of the pending item,
 * and each emit or ignore moves start_ up to pos_. Every item's val views the input, except an
 * error's, which views its own message. Scanning stops at the first error or at the end, so the
 * list ends in a kError or kEOF item.
 */
#include "tmpl/lex.h"

#include <fmt/format.h>

#include "tmpl/format.h"

namespace captcha::tmpl::internal {

namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";

// Only these four bytes count as space, for trim markers and kSpace items alike; no other Unicode
// space does.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decodes the rune at s[i] and sets width to its byte length so callers can step over whole runes;
// digits count here, and callers reach this only after digits have been sent to lexNumber.
bool isAlphaNumericAt(std::string_view s, size_t i, int& width) {
  char32_t r = DecodeRune(s, i, width);
  if (r == '_' || (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z'))
    return true;
  // Letters beyond ASCII: accept every valid rune above U+00BF that is not
  // punctuation or a space of the common blocks.
  if (r < 0xC0 || r == 0xFFFD) return false;
  if (r == 0xD7 || r == 0xF7) return false;
  if (r >= 0x2000 && r <= 0x2BFF) return false;
  if (r >= 0x3000 && r <= 0x303F) return false;
  if (r >= 0xFF00 && r <= 0xFF20) return false;
  // Everything else from U+00C0 up, including runes of any later block, counts as a letter.
  return true;
}

// "{{- " starts an action that trims the text before it.
bool hasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && isSpace(s[1]); }
// " -}}" ends an action that trims the text after it.
bool hasRightTrimMarker(std::string_view s) { return s.size() >= 2 && isSpace(s[0]) && s[1] == '-'; }

// Names a rune for error messages as "U+0041 'A'"; control runes, U+007F and U+FFFD get only the
// code form.
std::string describeRune(char32_t r) {
  std::string s = fmt::format("U+{:04X}", static_cast<uint32_t>(r));
  if (r >= 0x20 && r != 0x7F && r != 0xFFFD) {
    s += " '";
    AppendRune(s, r);
    s += "'";
  }
  return s;
}

class Lexer {
 public:
  // Only a view is held, so the input must stay alive as long as the items that view it are used.
  explicit Lexer(std::string_view in) : in_(in) {}

  // Each lexText call handles one text run and the action after it, and returns false once a kEOF
  // or kError item is pushed.
  std::vector<Item> Run() {
    while (lexText()) {
    }
    return std::move(items_);
  }

 private:
  std::string_view in_;
  // pos_ is the next byte to scan and start_ the first byte of the item not yet emitted.
  size_t pos_ = 0;
  size_t start_ = 0;
  int line_ = 1;        // line at start_
  int start_line_ = 1;  // line of the item being emitted
  // Count of '(' not yet closed in the current action; reset at each left delimiter.
  int paren_depth_ = 0;
  std::vector<Item> items_;

  // Moves forward to p, clamped to the input's end, counting the newlines passed; it only counts
  // forward, so stepping back needs line_ fixed by hand, as lexSpace does.
  void advanceTo(size_t p) {
    if (p > in_.size()) p = in_.size();
    for (size_t i = pos_; i < p; ++i)
      if (in_[i] == '\n') ++line_;
    pos_ = p;
  }
  // The item covers start_ up to pos_ and gets the line where it began; the next item then starts
  // here.
  void emit(ItemType t) {
    items_.push_back(Item{t, start_, start_line_, in_.substr(start_, pos_ - start_), {}});
    start_ = pos_;
    start_line_ = line_;
  }
  // Drops the bytes between start_ and pos_, such as trimmed space or the "-" of a trim marker.
  void ignore() {
    start_ = pos_;
    start_line_ = line_;
  }
  // The item is pushed first and val pointed at the stored message afterwards, so val views the
  // string held in the vector, not the moved-from local; returning false lets callers pass it
  // straight back to Run.
  bool error(std::string msg) {
    Item it{ItemType::kError, start_, start_line_, {}, std::move(msg)};
    items_.push_back(std::move(it));
    items_.back().val = items_.back().message;
    return false;
  }
  // Recognises "}}" and the trimming form " -}}"; trim tells the caller to skip the two marker
  // bytes first.
  bool atRightDelim(bool& trim) const {
    std::string_view rest = in_.substr(pos_);
    if (hasRightTrimMarker(rest) && rest.substr(2).starts_with(kRightDelim)) {
      trim = true;
      return true;
    }
    trim = false;
    return rest.starts_with(kRightDelim);
  }
  // Bytes that may follow a word, field or variable: end of input, space, the punctuation of the
  // action syntax, or "}}"; anything else right after a word makes it a bad character.
  bool atTerminator() const {
    if (pos_ >= in_.size()) return true;
    char c = in_[pos_];
    if (isSpace(c)) return true;
    switch (c) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(': return true;
      default: break;
    }
    return in_.substr(pos_).starts_with(kRightDelim);
  }
  bool badCharacter() {
    int w;
    return error("bad character " + describeRune(DecodeRune(in_, pos_, w)));
  }

  // Returns false at the end of input or after an error.
  bool lexText() {
    // Trimming example: in "a  {{- x}}" the text item is "a", and the two spaces are dropped by
    // the ignore after advanceTo(x).
    size_t x = in_.find(kLeftDelim, pos_);
    if (x == std::string_view::npos) {
      advanceTo(in_.size());
      // An empty tail emits no text item, so input ending in "}}" yields kEOF right after the
      // right delimiter.
      if (pos_ > start_) emit(ItemType::kText);
      emit(ItemType::kEOF);
      return false;
    }
    size_t end = x;
    if (hasLeftTrimMarker(in_.substr(x + kLeftDelim.size()))) {
      while (end > start_ && isSpace(in_[end - 1])) --end;
    }
    advanceTo(end);
    if (pos_ > start_) emit(ItemType::kText);
    advanceTo(x);
    ignore();
    return lexLeftDelim();
  }

  bool lexLeftDelim() {
    advanceTo(pos_ + kLeftDelim.size());
    bool trim = hasLeftTrimMarker(in_.substr(pos_));
    size_t after = trim ? 2 : 0;
    if (in_.substr(pos_ + after).starts_with("/*")) {
      advanceTo(pos_ + after);
      ignore();
      return lexComment();
    }
    // The "-" and space of a left trim marker are skipped only after emitting, so the kLeftDelim
    // item's val is just "{{".
    emit(ItemType::kLeftDelim);
    advanceTo(pos_ + after);
    ignore();
    paren_depth_ = 0;
    return lexInsideAction();
  }

  bool lexComment() {
    size_t x = in_.find("*/", pos_ + 2);
    if (x == std::string_view::npos) return error("unclosed comment");
    advanceTo(x + 2);
    bool trim;
    if (!atRightDelim(trim)) return error("comment ends before closing delimiter");
    emit(ItemType::kComment);
    if (trim) advanceTo(pos_ + 2);
    advanceTo(pos_ + kRightDelim.size());
    ignore();
    if (trim) skipLeadingSpace();
    return true;
  }

  void skipLeadingSpace() {
    size_t p = pos_;
    while (p < in_.size() && isSpace(in_[p])) ++p;
    advanceTo(p);
    ignore();
  }

  // With trim set, the " -" is dropped so the kRightDelim item reads just "}}", and all space
  // after it is skipped, newlines included.
  bool lexRightDelim(bool trim) {
    if (trim) {
      advanceTo(pos_ + 2);
      ignore();
    }
    advanceTo(pos_ + kRightDelim.size());
    emit(ItemType::kRightDelim);
    if (trim) skipLeadingSpace();
    return true;
  }

  bool lexInsideAction() {
    for (;;) {
      bool trim;
      // The right delimiter is checked first, so "}}" ends the action even right after a word;
      // while a paren is open it is an error instead.
      if (atRightDelim(trim)) {
        if (paren_depth_ == 0) return lexRightDelim(trim);
        return error("unclosed left paren");
      }
      if (pos_ >= in_.size()) return error("unclosed action");
      char c = in_[pos_];
      if (isSpace(c)) {
        if (!lexSpace()) return false;
        continue;
      }
      switch (c) {
        case '=':
          advanceTo(pos_ + 1);
          emit(ItemType::kAssign);
          continue;
        case ':':
          // A lone ':' is an error; only ":=" forms a kDeclare item.
          if (pos_ + 1 >= in_.size() || in_[pos_ + 1] != '=') {
            advanceTo(pos_ + 1);
            return error("expected :=");
          }
          advanceTo(pos_ + 2);
          emit(ItemType::kDeclare);
          continue;
        case '|':
          advanceTo(pos_ + 1);
          emit(ItemType::kPipe);
          continue;
        case ',':
          advanceTo(pos_ + 1);
          emit(ItemType::kComma);
          continue;
        case '"':
          if (!lexQuote()) return false;
          continue;
        case '`':
          if (!lexRawQuote()) return false;
          continue;
        case '\'':
          if (!lexChar()) return false;
          continue;
        case '$':
          advanceTo(pos_ + 1);
          if (!lexFieldOrVariable(ItemType::kVariable)) return false;
          continue;
        case '(':
          advanceTo(pos_ + 1);
          emit(ItemType::kLeftParen);
          ++paren_depth_;
          continue;
        case ')':
          advanceTo(pos_ + 1);
          emit(ItemType::kRightParen);
          // The kRightParen item is emitted before the check, so the kError follows it.
          if (--paren_depth_ < 0) return error("unexpected right paren");
          continue;
        case '.':
          // A '.' followed by a digit starts a number such as ".5"; any other '.' starts a field,
          // or is the dot itself when a terminator follows.
          if (pos_ + 1 >= in_.size() || in_[pos_ + 1] < '0' || in_[pos_ + 1] > '9') {
            advanceTo(pos_ + 1);
            if (!lexFieldOrVariable(ItemType::kField)) return false;
            continue;
          }
          [[fallthrough]];
        // Signs go to lexNumber as well, so "-1" is one kNumber item; the "-" of a right trim
        // marker does not reach here, because lexSpace leaves the space before it for
        // atRightDelim.
        case '+':
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
          if (!lexNumber()) return false;
          continue;
        default: break;
      }
      int w;
      if (isAlphaNumericAt(in_, pos_, w)) {
        if (!lexIdentifier()) return false;
        continue;
      }
      return error("unrecognized character in action: " + describeRune(DecodeRune(in_, pos_, w)));
    }
  }

  // Collects a run of space bytes into one kSpace item, counting them in n so that a run of one
  // can be dropped.
  bool lexSpace() {
    size_t p = pos_;
    int n = 0;
    while (p < in_.size() && isSpace(in_[p])) {
      ++p;
      ++n;
    }
    advanceTo(p);
    // A space followed by "-}}" belongs to the trim marker.
    if (hasRightTrimMarker(in_.substr(pos_ - 1)) && in_.substr(pos_ + 1).starts_with(kRightDelim)) {
      // Example: in "x  -}}" both spaces are consumed, pos_ steps back onto the second, and a
      // one-byte kSpace is emitted; with a single space nothing is emitted. line_ is lowered when
      // that byte was a newline, since advanceTo counted it.
      line_ -= in_[pos_ - 1] == '\n' ? 1 : 0;
      --pos_;
      if (n == 1) {
        ignore();
        return true;
      }
    }
    emit(ItemType::kSpace);
    return true;
  }

  bool lexIdentifier() {
    size_t p = pos_;
    int w;
    while (p < in_.size() && isAlphaNumericAt(in_, p, w)) p += w;
    advanceTo(p);
    // A word must end at a terminator; "abc#" fails as a bad character naming the '#'.
    if (!atTerminator()) return badCharacter();
    std::string_view word = in_.substr(start_, pos_ - start_);
    ItemType t = ItemType::kIdentifier;
    // Keywords match only whole words, so "ifx" stays an identifier; true and false both become
    // kBool.
    if (word == "block") t = ItemType::kBlock;
    else if (word == "break") t = ItemType::kBreak;
    else if (word == "continue") t = ItemType::kContinue;
    else if (word == "define") t = ItemType::kDefine;
    else if (word == "else") t = ItemType::kElse;
    else if (word == "end") t = ItemType::kEnd;
    else if (word == "if") t = ItemType::kIf;
    else if (word == "range") t = ItemType::kRange;
    else if (word == "nil") t = ItemType::kNil;
    else if (word == "template") t = ItemType::kTemplate;
    else if (word == "with") t = ItemType::kWith;
    else if (word == "true" || word == "false") t = ItemType::kBool;
    emit(t);
    return true;
  }

  // After the "." or "$".
  bool lexFieldOrVariable(ItemType t) {
    // A bare "$" is the kVariable "$", and a bare "." becomes kDot.
    if (atTerminator()) {
      emit(t == ItemType::kVariable ? ItemType::kVariable : ItemType::kDot);
      return true;
    }
    size_t p = pos_;
    int w;
    while (p < in_.size() && isAlphaNumericAt(in_, p, w)) p += w;
    advanceTo(p);
    if (!atTerminator()) return badCharacter();
    // The val keeps its leading "." or "$", since start_ was set before it; "$x.A" lexes as "$x"
    // followed by the field ".A".
    emit(t);
    return true;
  }

  // A backslash skips the byte after it, so an escaped quote does not end the string; the escapes
  // themselves are checked later by Unquote. A newline or end of input before the closing quote is
  // an error.
  bool lexQuote() {
    size_t p = pos_ + 1;
    for (;;) {
      if (p >= in_.size() || in_[p] == '\n') {
        advanceTo(p);
        return error("unterminated quoted string");
      }
      if (in_[p] == '\\' && p + 1 < in_.size() && in_[p + 1] != '\n') {
        p += 2;
        continue;
      }
      if (in_[p] == '"') break;
      ++p;
    }
    advanceTo(p + 1);
    emit(ItemType::kString);
    return true;
  }

  // Raw strings may span lines; advanceTo counts the newlines inside, so later items keep the
  // right line.
  bool lexRawQuote() {
    size_t x = in_.find('`', pos_ + 1);
    if (x == std::string_view::npos) {
      advanceTo(in_.size());
      return error("unterminated raw quoted string");
    }
    advanceTo(x + 1);
    emit(ItemType::kRawString);
    return true;
  }

  // Scanned like a quoted string; the one-rune rule is left to Unquote.
  bool lexChar() {
    size_t p = pos_ + 1;
    for (;;) {
      if (p >= in_.size() || in_[p] == '\n') {
        advanceTo(p);
        return error("unterminated character constant");
      }
      if (in_[p] == '\\' && p + 1 < in_.size() && in_[p + 1] != '\n') {
        p += 2;
        continue;
      }
      if (in_[p] == '\'') break;
      ++p;
    }
    advanceTo(p + 1);
    emit(ItemType::kCharConstant);
    return true;
  }

  // Accepts a superset of number syntax and leaves the real checks to the parser; here only a
  // letter, digit or '_' directly after the accepted run is an error.
  bool lexNumber() {
    size_t p = pos_;
    auto accept = [&](std::string_view set) {
      if (p < in_.size() && set.find(in_[p]) != std::string_view::npos) {
        ++p;
        return true;
      }
      return false;
    };
    auto acceptRun = [&](std::string_view set) {
      while (p < in_.size() && set.find(in_[p]) != std::string_view::npos) ++p;
    };
    accept("+-");
    std::string_view digits = "0123456789_";
    bool hex = false;
    if (accept("0")) {
      if (accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
        hex = true;
      } else if (accept("oO")) {
        digits = "01234567_";
      } else if (accept("bB")) {
        digits = "01_";
      }
    }
    acceptRun(digits);
    if (accept(".")) acceptRun(digits);
    // Only decimal digits take an 'e' exponent: the decimal set is the one with 11 characters, so
    // "1e5" is one number, while in "0x1e5" the 'e' is a hex digit.
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    // Only hex numbers take a 'p' exponent, as in "0x1p-2"; a trailing 'i' is accepted here and
    // refused by the parser.
    if (hex && accept("pP")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    accept("i");
    int w;
    // One more rune is taken into the error text: "12ab" fails as bad number syntax "12a".
    bool bad = p < in_.size() && isAlphaNumericAt(in_, p, w);
    if (bad) p += w;
    advanceTo(p);
    if (bad) return error(fmt::format("bad number syntax: \"{}\"", in_.substr(start_, pos_ - start_)));
    emit(ItemType::kNumber);
    return true;
  }
};

}  // namespace

std::vector<Item> Lex(std::string_view input) { return Lexer(input).Run(); }

// Keywords and the dot print as "<if>"; other items print quoted and cut to their first 10 bytes,
// so the text "hello world" prints as "hello worl" in quotes followed by "...".
std::string DescribeItem(const Item& item) {
  switch (item.type) {
    case ItemType::kEOF: return "EOF";
    case ItemType::kError: return std::string(item.val);
    case ItemType::kBlock:
    case ItemType::kBreak:
    case ItemType::kContinue:
    case ItemType::kDefine:
    case ItemType::kElse:
    case ItemType::kEnd:
    case ItemType::kIf:
    case ItemType::kRange:
    case ItemType::kTemplate:
    case ItemType::kWith:
    case ItemType::kNil:
    case ItemType::kDot: return fmt::format("<{}>", item.val);
    case ItemType::kLeftDelim: return "{{";
    case ItemType::kRightDelim: return "}}";
    default: break;
  }
  std::string out;
  if (item.val.size() > 10) {
    AppendQuoted(out, item.val.substr(0, 10));
    out += "...";
  } else {
    AppendQuoted(out, item.val);
  }
  return out;
}

}  // namespace captcha::tmpl::internal
