// Relation texts of method 16: DE-9IM patterns and named relations combined with not, and, or
// and parentheses. Compiling checks a text and writes its canonical form (upper case, symbols
// for the operators, no blanks); evaluating reads either form against a computed matrix.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "gm/gm81.h"
#include "gm/gm_geos.h"

namespace {

// Parses relation texts by recursive descent, either to check and rewrite them or to evaluate
// them. Lexer supplies one token of lookahead; Parser goes from expression (or) through term (and)
// to factor (not, parentheses, patterns, names), so or binds loosest. With an output string it
// writes the canonical form, with a Subject it tests the matrix. Truth values are 0 and 1 and
// errors are negative, so each level must check for a negative value before applying logic. The
// limit keeps hostile or mistaken nesting from exhausting the stack.
constexpr int kMaxDepth = 64;  // nesting of parentheses and negations

enum class Token { End, Or, And, Not, Open, Close, Pattern, Name, Bad };

struct Lexer {
  std::string_view text;
  size_t pos = 0;
  Token token = Token::End;
  std::string word;  // upper-case pattern or name

  // Leaves pos just after the token it read. Words are taken greedily, so "NOT WITHIN" needs its
  // blank, while "!WITHIN" does not.
  void next() {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    word.clear();
    if (pos == text.size()) {
      token = Token::End;
      return;
    }
    const char c = text[pos];
    switch (c) {
      case '|': ++pos; token = Token::Or; return;
      case '&': ++pos; token = Token::And; return;
      case '!': ++pos; token = Token::Not; return;
      case '(': ++pos; token = Token::Open; return;
      case ')': ++pos; token = Token::Close; return;
      default: break;
    }
    while (pos < text.size()) {
      const char w = text[pos];
      if (!std::isalnum(static_cast<unsigned char>(w)) && w != '*') break;
      word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(w))));
      ++pos;
    }
    // Nothing was consumed, so the character fits no token. Bad is accepted nowhere in the grammar
    // and ends the parse as a syntax error.
    if (word.empty()) {
      token = Token::Bad;
      return;
    }
    // The word is already upper case, so "t*f**f***" arrives as T*F**F*** and counts as a pattern.
    // COVEREDBY also has nine characters but holds letters outside the set, so it stays a name.
    if (word == "OR") token = Token::Or;
    else if (word == "AND") token = Token::And;
    else if (word == "NOT") token = Token::Not;
    else if (word.size() == 9 && word.find_first_not_of("TF*012") == std::string::npos) token = Token::Pattern;
    else token = Token::Name;
  }
};

// The matrix and the dimensions that a text is evaluated against; none while compiling.
struct Subject {
  // Borrowed from the caller, who must keep it alive while the parser runs.
  const char* matrix = nullptr;  // nine cells
  int dim_a = -1, dim_b = -1;
};

// T accepts the cells 0, 1 and 2; a digit in the pattern accepts only that same digit.
bool cell_matches(char pattern, char cell) {
  switch (pattern) {
    case '*': return true;
    case 'T': return cell != 'F';
    case 'F': return cell == 'F';
    default: return pattern == cell;
  }
}

bool matches(const char* pattern, const char* matrix) {
  for (int i = 0; i < 9; ++i)
    if (!cell_matches(pattern[i], matrix[i])) return false;
  return true;
}

bool any_of(std::initializer_list<const char*> patterns, const char* matrix) {
  for (const char* p : patterns)
    if (matches(p, matrix)) return true;
  return false;
}

// The named relations of DE-9IM; -1 for an unknown name.
int named(const std::string& name, const Subject& s) {
  const char* m = s.matrix;
  const int a = s.dim_a, b = s.dim_b;
  if (name == "DISJOINT") return matches("FF*FF****", m);
  if (name == "INTERSECTS") return !matches("FF*FF****", m);
  if (name == "TOUCHES") return any_of({"FT*******", "F**T*****", "F***T****"}, m);
  if (name == "WITHIN") return matches("T*F**F***", m);
  if (name == "CONTAINS") return matches("T*****FF*", m);
  if (name == "EQUALS") return matches("T*F**FFF*", m);
  if (name == "COVERS") return any_of({"T*****FF*", "*T****FF*", "***T**FF*", "****T*FF*"}, m);
  if (name == "COVEREDBY") return any_of({"T*F**F***", "*TF**F***", "**FT*F***", "**F*TF***"}, m);
  if (name == "CROSSES") {
    // A negative dimension must be caught here, or the comparisons below would treat it as a low
    // one.
    if (a < 0 || b < 0) return 0;
    if (a == 1 && b == 1) return matches("0********", m);
    // The shape of lower dimension must have interior both inside and outside the other. Cell 2
    // tells this for the first shape, cell 6 for the second.
    if (a < b) return matches("T*T******", m);
    if (a > b) return matches("T*****T**", m);
    return 0;
  }
  if (name == "OVERLAPS") {
    if (a < 0 || a != b) return 0;
    // Lines overlap only along a shared stretch, hence the 1; two lines that meet in a point have
    // 0 there and may count as CROSSES instead.
    return matches(a == 1 ? "1*T***T**" : "T*T***T**", m);
  }
  return -1;
}

// Recursive descent; with a subject it evaluates, and with an output it writes the canonical
// form. Answers 1 or 0, or a library code.
struct Parser {
  Lexer lex;
  const Subject* subject = nullptr;
  std::string* out = nullptr;

  void emit(std::string_view s) {
    if (out) out->append(s);
  }

  int expression(int depth) {
    int value = term(depth);
    while (value >= 0 && lex.token == Token::Or) {
      emit("|");
      lex.next();
      // The right side is parsed even when value is already 1, since its tokens must be consumed
      // and its syntax checked. Only then are the two combined.
      const int right = term(depth);
      if (right < 0) return right;
      value = value || right;
    }
    return value;
  }

  int term(int depth) {
    int value = factor(depth);
    while (value >= 0 && lex.token == Token::And) {
      emit("&");
      lex.next();
      const int right = factor(depth);
      if (right < 0) return right;
      value = value && right;
    }
    return value;
  }

  int factor(int depth) {
    // Depth grows with each negation and parenthesis, not with chains of and or or. Sixty-four
    // leading "!" still pass; the sixty-fifth is refused.
    if (depth > kMaxDepth) return GM_ERR_COMPILER_SYNTAX;
    switch (lex.token) {
      case Token::Not: {
        emit("!");
        lex.next();
        // Negates a single factor, so "!A&B" reads as (!A)&B.
        const int v = factor(depth + 1);
        // An error must pass through as it is; !v would turn it into a valid 0.
        return v < 0 ? v : !v;
      }
      case Token::Open: {
        emit("(");
        lex.next();
        const int v = expression(depth + 1);
        if (v < 0) return v;
        if (lex.token != Token::Close) return GM_ERR_COMPILER_SYNTAX;
        emit(")");
        lex.next();
        return v;
      }
      case Token::Pattern: {
        emit(lex.word);
        // Compiling has no matrix, so 0 stands in as a value that is not an error and lets the
        // parse go on.
        const int v = subject ? matches(lex.word.c_str(), subject->matrix) : 0;
        lex.next();
        return v;
      }
      case Token::Name: {
        // While compiling, the call only finds out whether the name is known. The matrix of nine F
        // cells gives the pattern tests something to read.
        const int v = named(lex.word, subject ? *subject : Subject{"FFFFFFFFF", -1, -1});
        if (v < 0) return GM_ERR_COMPILER_SYNTAX;
        emit(lex.word);
        lex.next();
        return subject ? v : 0;
      }
      default:
        return GM_ERR_COMPILER_SYNTAX;
    }
  }

  int run() {
    lex.next();
    const int v = expression(0);
    if (v < 0) return v;
    // Text left over after a complete expression, such as the parenthesis in "WITHIN)", is an
    // error.
    return lex.token == Token::End ? v : GM_ERR_COMPILER_SYNTAX;
  }
};

bool matrix_ok(const char* m) {
  // strchr also finds the terminating zero of its set, so that case needs its own test. It ends
  // the loop at the end of a short text, before anything beyond it is read.
  for (int i = 0; i < 9; ++i)
    if (!std::strchr("F012", m[i]) || m[i] == '\0') return false;
  return true;
}

}  // namespace

extern "C" {

int GmCompareCompile(const char* text, char* compiled) {
  if (!text || !compiled) return GM_ERR_INVALID_POINTER;
  compiled[0] = '\0';
  std::string canonical;
  Parser parser{Lexer{text, 0, Token::End, {}}, nullptr, &canonical};
  const int rc = parser.run();
  if (rc < 0) return rc;
  // Equality is refused too, because the terminator needs a byte. The caller's buffer must hold
  // GM_COMPILED_RELATION_SIZE bytes.
  if (canonical.size() >= GM_COMPILED_RELATION_SIZE) return GM_ERR_TEXT_TOO_LONG;
  std::memcpy(compiled, canonical.c_str(), canonical.size() + 1);
  return 0;
}

int GmEvaluateRelation(int16_t filter_entity, int16_t feature_entity, int32_t mask, const char* relation,
                       const char* pattern) {
  if (!relation || !pattern) return GM_ERR_INVALID_POINTER;
  // A result settled by envelopes carries no matrix.
  if (mask & GM_REL_BY_ENVELOPE) return GM_ERR_INVALID_PARAM_VALUE;
  if (!matrix_ok(relation)) return GM_ERR_INVALID_PARAM_VALUE;
  // A dimension of -1 is let through; CROSSES and OVERLAPS then answer 0.
  const int a = gm::shape_dimension(filter_entity), b = gm::shape_dimension(feature_entity);
  if (a == -2 || b == -2) return GM_ERR_INVALID_ENTITY_TYPE;
  const Subject subject{relation, a, b};
  Parser parser{Lexer{pattern, 0, Token::End, {}}, &subject, nullptr};
  return parser.run();
}

}  // extern "C"
