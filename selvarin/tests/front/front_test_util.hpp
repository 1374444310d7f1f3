#pragma once

// Helpers shared by the front-end tests: tokens and parse results as short
// texts that a table of cases can spell out.

#include <string>
#include <string_view>
#include <vector>

#include "lexer.hpp"
#include "parser.hpp"

namespace selvarin::testing {

inline const char* kind_name(TokenKind kind) {
  static const char* const kNames[] = {"Error",    "Plus",   "Minus",  "Comma",   "Newline",
                                       "LParen",   "RParen", "LBrace", "RBrace",  "LBracket",
                                       "RBracket", "Assign", "DotDot", "Dot",     "Path",
                                       "String",   "If",     "Tilde",  "True",    "False",
                                       "Length",   "Time",   "Float",  "Integer", "Identifier"};
  return kNames[static_cast<int>(kind)];
}

/// A token as "Kind" or "Kind payload": Identifier a, Integer -3, Length 0.5.
inline std::string describe(const Token& token) {
  std::string out = kind_name(token.kind);
  std::string payload;
  switch (token.kind) {
    case TokenKind::Path:
    case TokenKind::String:
    case TokenKind::Identifier: payload = token.text; break;
    case TokenKind::Integer: payload = std::to_string(token.integer); break;
    case TokenKind::Length:
    case TokenKind::Time:
    case TokenKind::Float: payload = number_text(token.number); break;
    default: return out;
  }
  out += ' ';
  out += payload;
  return out;
}

inline std::vector<Token> lex_all(std::string_view text) {
  LexerState state{text, 0};
  std::vector<Token> out;
  while (auto token = lex_token(state)) out.push_back(*token);
  return out;
}

/// All tokens of a text, described and joined with " | ".
inline std::string lex_described(std::string_view text) {
  std::string out;
  for (const Token& token : lex_all(text)) {
    if (!out.empty()) out += " | ";
    out += describe(token);
  }
  return out;
}

}  // namespace selvarin::testing
