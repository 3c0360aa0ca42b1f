// A small tokenizer for DB2 SQL text and the emitter that turns tokens back into text.
// The rewriter works on these tokens only, so text inside string literals and delimited
// identifiers is never touched.
#ifndef GVB_DB2_TOKENS_H
#define GVB_DB2_TOKENS_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gvbcli {

enum class TokenType {
  Word,       // regular identifier or keyword
  Quoted,     // "delimited identifier", text keeps the quotes
  String,     // 'string literal' or E'escape string', text keeps the prefix and quotes
  HexString,  // X'0A1B', text keeps the prefix and quotes
  Number,
  Param,      // ? marker
  Punct       // operators and punctuation
};

struct Token {
  TokenType type = TokenType::Punct;
  std::string text;
  bool space_before = false;  // whitespace or a comment stood before it in the source
  int param = 0;              // 1-based marker number, in text order (Param only)
};

using Tokens = std::vector<Token>;

// Splits text into tokens; comments (block comments nest) become whitespace. Literals and
// comments end where the server's reader ends them, so no text that is a literal here is
// code there. Returns false and fills error for an unterminated literal, identifier or
// comment, and for a "$" outside them (the server's dollar quotes and $n markers).
bool tokenize_db2(std::string_view text, Tokens& out, std::string& error);

// Joins tokens with single blanks where the source had whitespace (and where two words
// would otherwise run together); markers come out as $n.
std::string emit_tokens(const Tokens& tokens);

Token make_word(std::string text, bool space_before = true);
Token make_punct(std::string text, bool space_before = false);

// Case-insensitive keyword test on a Word token.
bool is_word(const Token& t, std::string_view keyword);
bool is_punct(const Token& t, std::string_view p);
bool is_name(const Token& t);  // Word or Quoted

// Index of the parenthesis that closes the one at open, or npos.
std::size_t matching_paren(const Tokens& t, std::size_t open);

// The name a DB2 identifier token stands for, as PostgreSQL folds it: unquoted names
// in lower case, delimited names as written.
std::string folded_name(const Token& t);

// The one quoting of a name the system writes into SQL text or hands to a tool: the delimited
// identifier that names what the name names written unquoted (A to Z in lower case, as the
// database folds them, and nothing else: a character beyond ASCII stays as it is), each double
// quote doubled, between double quotes. Whatever the name holds, it reads as one name and
// nothing more; a name no object has is refused by the statement as an unknown name.
std::string quoted_name(std::string_view name);
// A qualified name ([database.]owner.table and the like) split at its points, each part quoted so.
std::string quoted_qualified_name(std::string_view name);

}  // namespace gvbcli

#endif
