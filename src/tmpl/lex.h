// The lexer of the template language (internal to the library).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace captcha::tmpl::internal {

enum class ItemType : uint8_t {
  kError,  // val holds the message
  kEOF,
  kText,
  kLeftDelim,
  kRightDelim,
  kSpace,
  kIdentifier,
  kField,     // .Name
  kVariable,  // $name
  kDot,
  kString,     // quoted, with its quotes
  kRawString,  // `...`, with its quotes
  kCharConstant,
  kNumber,
  kBool,
  kNil,
  kPipe,
  kLeftParen,
  kRightParen,
  kDeclare,  // :=
  kAssign,   // =
  kComma,
  kComment,
  // Keywords.
  kBlock,
  kBreak,
  kContinue,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kRange,
  kTemplate,
  kWith,
};

struct Item {
  ItemType type;
  size_t pos;
  int line;
  std::string_view val;  // a view into the input (or, for kError, into `message`)
  std::string message;
};

/// Splits `input` into items; the last item is kEOF or kError. Items view
/// the input, which must outlive them.
std::vector<Item> Lex(std::string_view input);

/// A readable description of an item for "unexpected ..." messages.
std::string DescribeItem(const Item& item);

}  // namespace captcha::tmpl::internal
