// DB2 SQL to PostgreSQL, over the token stream of db2_tokens.h.
//
// A text goes through: tokenizing (markers numbered in text order, so reordering never
// changes which bound value a $n stands for), classification, the rewrite that belongs to
// the statement's kind, then the expression rewrites that apply to every statement.
#include "cli/rewrite/db2_rewrite.h"

#include <cctype>
#include <cstdlib>
#include <initializer_list>

#include "cli/rewrite/db2_tokens.h"

namespace gvbcli {

namespace {

constexpr std::size_t npos = std::string::npos;

// Schema of the spatial layer's types, functions and operators.
constexpr const char* kSpatialSchema = "db2gse";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_any_word(const Token& t, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (is_word(t, w)) return true;
  }
  return false;
}

bool word_at(const Tokens& t, std::size_t i, std::string_view w) { return i < t.size() && is_word(t[i], w); }
bool punct_at(const Tokens& t, std::size_t i, std::string_view p) { return i < t.size() && is_punct(t[i], p); }

// Words that may stand before "(" without being a function name.
bool is_clause_word(const Token& t) {
  return is_any_word(t, {"AND", "OR", "NOT", "IN", "VALUES", "WHEN", "THEN", "ELSE", "SELECT", "WHERE", "ON",
                         "AS", "EXISTS", "FROM", "BY", "HAVING", "CASE", "IS", "LIKE", "BETWEEN", "ALL", "ANY",
                         "SOME", "UNION", "SET", "RETURN", "USING", "TABLE", "INTO", "JOIN"});
}

// Index of the "(" that the ")" at close closes, or npos.
std::size_t matching_open(const Tokens& t, std::size_t close) {
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (is_punct(t[i], ")")) ++depth;
    if (is_punct(t[i], "(") && --depth == 0) return i;
  }
  return npos;
}

// Last index of the dotted name a.b.c starting at i.
std::size_t name_chain_end(const Tokens& t, std::size_t i) {
  while (i + 2 < t.size() && is_punct(t[i + 1], ".") && is_name(t[i + 2])) i += 2;
  return i;
}

void replace_range(Tokens& t, std::size_t from, std::size_t to_inclusive, Tokens with) {
  t.erase(t.begin() + static_cast<std::ptrdiff_t>(from), t.begin() + static_cast<std::ptrdiff_t>(to_inclusive + 1));
  t.insert(t.begin() + static_cast<std::ptrdiff_t>(from), with.begin(), with.end());
}

void erase_range(Tokens& t, std::size_t from, std::size_t to_inclusive) {
  if (from > to_inclusive) return;
  const bool space = t[from].space_before;
  t.erase(t.begin() + static_cast<std::ptrdiff_t>(from), t.begin() + static_cast<std::ptrdiff_t>(to_inclusive + 1));
  // the blank before a removed clause passes to what follows, except to a closing mark
  if (from < t.size() && !is_punct(t[from], ")") && !is_punct(t[from], ","))
    t[from].space_before = t[from].space_before || space;
}

Tokens slice(const Tokens& t, std::size_t from, std::size_t to_exclusive) {
  return Tokens(t.begin() + static_cast<std::ptrdiff_t>(from), t.begin() + static_cast<std::ptrdiff_t>(to_exclusive));
}

void append(Tokens& to, const Tokens& from, bool first_space) {
  std::size_t at = to.size();
  to.insert(to.end(), from.begin(), from.end());
  if (at < to.size()) to[at].space_before = first_space;
}

// Tokens of a fixed PostgreSQL text of ours that takes the place of a DB2 construct.
Tokens fixed_tokens(const std::string& text, bool space_before) {
  Tokens out;
  std::string unused;
  tokenize_db2(text, out, unused);
  if (!out.empty()) out.front().space_before = space_before;
  return out;
}

// The ")" closing the "(" at open, or npos with an error.
std::size_t closing_paren(const Tokens& t, std::size_t open, std::string& error) {
  const std::size_t close = matching_paren(t, open);
  if (close == npos) error = "unbalanced parentheses";
  return close;
}

// Index after an optional parenthesized group at k (a length, a column list), npos when
// it does not close.
std::size_t skip_optional_parens(const Tokens& t, std::size_t k) {
  if (!punct_at(t, k, "(")) return k;
  const std::size_t close = matching_paren(t, k);
  return close == npos ? npos : close + 1;
}

// Splits the tokens between open and close (exclusive) at top-level commas.
std::vector<Tokens> split_arguments(const Tokens& t, std::size_t open, std::size_t close) {
  std::vector<Tokens> args(1);
  int depth = 0;
  for (std::size_t i = open + 1; i < close; ++i) {
    if (is_punct(t[i], "(")) ++depth;
    if (is_punct(t[i], ")")) --depth;
    if (depth == 0 && is_punct(t[i], ",")) {
      args.emplace_back();
      continue;
    }
    args.back().push_back(t[i]);
  }
  if (args.size() == 1 && args[0].empty()) args.clear();
  return args;
}

std::string sql_literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Body wrapped in dollar quotes whose tag does not occur in it.
std::string dollar_quoted(const std::string& body) {
  std::string tag = "$gvb$";
  for (int n = 1; body.find(tag) != npos; ++n) tag = "$gvb" + std::to_string(n) + "$";
  return tag + " " + body + " " + tag;
}

// ---------------------------------------------------------------------------------------
// Classification

struct KindWord {
  const char* word;
  StatementKind kind;
};

StatementKind kind_of(const Token* w, std::initializer_list<KindWord> table, StatementKind otherwise) {
  for (const KindWord& k : table) {
    if (w && is_word(*w, k.word)) return k.kind;
  }
  return otherwise;
}

StatementKind classify(const Tokens& t) {
  std::size_t i = 0;
  while (punct_at(t, i, "(")) ++i;
  if (i >= t.size()) return StatementKind::Other;
  if (is_word(t[i], "CREATE")) {
    std::size_t k = i + 1;
    if (word_at(t, k, "UNIQUE")) ++k;
    if (word_at(t, k, "OR") && word_at(t, k + 1, "REPLACE")) k += 2;
    return kind_of(k < t.size() ? &t[k] : nullptr,
                   {{"TABLE", StatementKind::CreateTable}, {"INDEX", StatementKind::CreateIndex},
                    {"VIEW", StatementKind::CreateView}, {"TRIGGER", StatementKind::CreateTrigger},
                    {"PROCEDURE", StatementKind::CreateProcedure}},
                   StatementKind::CreateOther);
  }
  if (is_word(t[i], "DROP")) {
    return kind_of(i + 1 < t.size() ? &t[i + 1] : nullptr,
                   {{"TABLE", StatementKind::DropTable}, {"INDEX", StatementKind::DropIndex},
                    {"VIEW", StatementKind::DropView}, {"TRIGGER", StatementKind::DropTrigger},
                    {"PROCEDURE", StatementKind::DropProcedure}},
                   StatementKind::DropOther);
  }
  return kind_of(&t[i],
                 {{"SELECT", StatementKind::Select}, {"WITH", StatementKind::Select},
                  {"VALUES", StatementKind::Values}, {"INSERT", StatementKind::Insert},
                  {"UPDATE", StatementKind::Update}, {"DELETE", StatementKind::Delete},
                  {"CALL", StatementKind::Call}, {"GRANT", StatementKind::Grant},
                  {"REVOKE", StatementKind::Revoke}, {"LOCK", StatementKind::Lock},
                  {"COMMIT", StatementKind::Commit}, {"ROLLBACK", StatementKind::Rollback},
                  {"SET", StatementKind::Set}, {"ALTER", StatementKind::Alter}},
                 StatementKind::Other);
}

// ---------------------------------------------------------------------------------------
// Spatial layer constructs. Structured-type attribute and method calls, envelope tests and
// the spatial index become calls of the spatial layer's own functions, operator and GiST
// operator class in schema db2gse (platform/gse supplies them).

// Start of the value that ends at j: a dotted name, a parenthesized expression or a
// function call (possibly qualified), or npos.
std::size_t value_start(const Tokens& t, std::size_t j) {
  std::size_t s;
  if (is_punct(t[j], ")")) {
    s = matching_open(t, j);
    if (s == npos) return npos;
    if (s == 0 || !is_name(t[s - 1]) || is_clause_word(t[s - 1])) return s;
    --s;
  } else if (is_name(t[j]) && !is_clause_word(t[j])) {
    s = j;
  } else {
    return npos;
  }
  while (s >= 2 && is_punct(t[s - 1], ".") && is_name(t[s - 2])) s -= 2;
  return s;
}

// value..attribute and value..method(args) -> db2gse.method(value, args). Chains nest
// left to right, so constructors followed by mutators keep their order.
bool rewrite_method_calls(Tokens& t, std::string& error) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!is_punct(t[i], "..")) continue;
    const std::size_t s = i == 0 ? npos : value_start(t, i - 1);
    if (s == npos || i + 1 >= t.size() || t[i + 1].type != TokenType::Word) {
      error = "a structured-type method call needs a value and a method name";
      return false;
    }
    std::size_t end = i + 1;
    Tokens args;
    if (punct_at(t, end + 1, "(")) {
      const std::size_t close = closing_paren(t, end + 1, error);
      if (close == npos) return false;
      args = slice(t, end + 2, close);
      end = close;
    }
    Tokens call{make_word(kSpatialSchema, t[s].space_before), make_punct("."), make_word(lower(t[i + 1].text), false),
                make_punct("(")};
    append(call, slice(t, s, i), false);
    if (!args.empty()) {
      call.push_back(make_punct(","));
      append(call, args, true);
    }
    call.push_back(make_punct(")"));
    replace_range(t, s, end, std::move(call));
    i = s;
  }
  return true;
}

// Whether an expression reads parameters and no column: function calls, casts, literals and
// markers only (a word is a function's or a schema's name, a cast's type or a keyword). In
// doubt, no.
bool reads_only_parameters(const Tokens& e) {
  bool parameter = false;
  for (std::size_t i = 0; i < e.size(); ++i) {
    const Token& k = e[i];
    if (k.type == TokenType::Param) parameter = true;
    else if (k.type == TokenType::Quoted) return false;
    else if (k.type == TokenType::Word) {
      const bool call = punct_at(e, i + 1, "(");
      const bool schema = punct_at(e, i + 1, ".") && i + 2 < e.size() && e[i + 2].type == TokenType::Word &&
                          punct_at(e, i + 3, "(");
      const bool type = i > 0 && is_word(e[i - 1], "AS");
      const bool size_unit = i > 0 && e[i - 1].type == TokenType::Number && !k.space_before;  // BLOB(1M)
      if (!call && !schema && !type && !size_unit && !is_word(k, "CAST") && !is_word(k, "AS") && !is_word(k, "NULL")) return false;
    }
  }
  return parameter;
}

// [schema.]EnvelopesIntersect(a, b) = 1 -> (a OPERATOR(db2gse.&&) b): the function form
// cannot use the spatial index, the overlap operator can. A search shape made from parameters
// alone becomes a scalar subquery: built once per execution, and a plan kept for the
// statement costs it so, rather than once per row it rechecks.
void rewrite_envelope_tests(Tokens& t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!is_word(t[i], "EnvelopesIntersect") || !punct_at(t, i + 1, "(")) continue;
    const std::size_t close = matching_paren(t, i + 1);
    if (close == npos || !punct_at(t, close + 1, "=") || close + 2 >= t.size() ||
        t[close + 2].type != TokenType::Number || std::strtod(t[close + 2].text.c_str(), nullptr) != 1.0)
      continue;
    std::vector<Tokens> args = split_arguments(t, i + 1, close);
    if (args.size() != 2 || args[0].empty() || args[1].empty()) continue;
    std::size_t s = i;
    if (s >= 2 && is_punct(t[s - 1], ".") && is_name(t[s - 2])) s -= 2;
    Tokens test{make_punct("(", t[s].space_before)};
    if (reads_only_parameters(args[0])) {
      test.push_back(make_punct("("));
      test.push_back(make_word("SELECT", false));
      append(test, args[0], true);
      test.push_back(make_punct(")"));
    } else {
      append(test, args[0], false);
    }
    for (Token tok : {make_word("OPERATOR"), make_punct("("), make_word(kSpatialSchema, false), make_punct("."),
                      make_punct("&&"), make_punct(")")})
      test.push_back(tok);
    append(test, args[1], true);
    test.push_back(make_punct(")"));
    replace_range(t, s, close + 2, std::move(test));
  }
}

// CREATE INDEX ... (column) EXTEND USING db2gse.spatial_index (g1, g2, g3)
//   -> CREATE INDEX ... USING gist (column): the spatial type's default GiST operator
// class indexes the envelope; the grid sizes of the grid index have no use there.
bool rewrite_index_extension(Tokens& t, std::size_t columns_open, std::size_t columns_close) {
  const std::size_t ext = columns_close + 1;
  if (!word_at(t, ext, "EXTEND") || !word_at(t, ext + 1, "USING") || ext + 2 >= t.size() || !is_name(t[ext + 2]))
    return false;
  std::size_t end = name_chain_end(t, ext + 2);
  if (punct_at(t, end + 1, "(")) {
    const std::size_t close = matching_paren(t, end + 1);
    if (close != npos) end = close;
  }
  erase_range(t, ext, end);
  t.insert(t.begin() + static_cast<std::ptrdiff_t>(columns_open), {make_word("USING"), make_word("gist")});
  t[columns_open + 2].space_before = true;
  return true;
}

// ---------------------------------------------------------------------------------------
// Expressions, types and clauses common to every statement

// DB2 scalar and column functions whose PostgreSQL namesake differs in name, argument
// order or meaning. TREAT(x AS type) and INTEGER(x) and friends become casts.
void rewrite_scalar_functions(Tokens& t) {
  struct Renamed {
    const char* db2;
    const char* postgres;
  };
  // DB2's STDDEV and VARIANCE are the population statistics, LOG the natural logarithm.
  static const Renamed renamed[] = {{"TREAT", "CAST"},       {"STDDEV", "stddev_pop"}, {"VARIANCE", "var_pop"},
                                    {"VAR", "var_pop"},       {"LOG", "ln"},            {"VALUE", "COALESCE"},
                                    {"UCASE", "upper"},       {"LCASE", "lower"}};
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].type != TokenType::Word || !punct_at(t, i + 1, "(") || (i > 0 && is_punct(t[i - 1], "."))) continue;
    bool done = false;
    for (const Renamed& r : renamed) {
      if (!done && is_word(t[i], r.db2)) {
        t[i].text = r.postgres;
        done = true;
      }
    }
    if (done) continue;
    const std::size_t close = matching_paren(t, i + 1);
    if (close == npos) continue;
    std::vector<Tokens> args = split_arguments(t, i + 1, close);
    auto call = [&](const char* name, std::initializer_list<std::size_t> order) {
      Tokens with{make_word(name, t[i].space_before), make_punct("(")};
      bool first = true;
      for (std::size_t k : order) {
        if (!first) with.push_back(make_punct(","));
        append(with, args[k], !first);
        first = false;
      }
      with.push_back(make_punct(")"));
      replace_range(t, i, close, std::move(with));
    };
    if (is_word(t[i], "LOCATE") && args.size() == 2) {
      call("strpos", {1, 0});  // LOCATE(search, source)
    } else if (is_word(t[i], "TRANSLATE") && args.size() == 3) {
      call("translate", {0, 2, 1});  // TRANSLATE(text, to, from)
    } else if (is_word(t[i], "TRANSLATE") && args.size() == 1) {
      call("upper", {0});
    } else if (is_word(t[i], "DAYS") && args.size() == 1) {
      // days since 0001-01-01, that day being 1
      Tokens with = fixed_tokens("(CAST(x AS date) - DATE '0001-01-01' + 1)", t[i].space_before);
      with.erase(with.begin() + 3);  // the x
      with.insert(with.begin() + 3, args[0].begin(), args[0].end());
      with[3].space_before = false;
      replace_range(t, i, close, std::move(with));
    } else if (is_any_word(t[i], {"INTEGER", "INT", "SMALLINT", "BIGINT", "DOUBLE"}) &&
               !(i > 0 && is_word(t[i - 1], "AS")) && args.size() == 1) {
      Tokens type{make_word("AS"), make_word(is_word(t[i], "DOUBLE") ? "double" : lower(t[i].text))};
      if (is_word(t[i], "DOUBLE")) type.push_back(make_word("precision"));
      t.insert(t.begin() + static_cast<std::ptrdiff_t>(close), type.begin(), type.end());
      t[i].text = "CAST";
    }
  }
}

// DB2's special registers. "CURRENT TIMESTAMP" must never reach PostgreSQL as written: it
// parses there as a column named current with the alias timestamp.
bool rewrite_registers(Tokens& t, std::string& error) {
  struct Register {
    std::string_view db2[2];  // words after CURRENT
    const char* underscore;                        // the one-word spelling, or nullptr
    const char* postgres;
  };
  // DB2 takes the time once per statement; PostgreSQL's CURRENT_TIMESTAMP is the
  // transaction's start. Authorization ids are upper case in DB2.
  static const Register registers[] = {
      {{"TIMESTAMP"}, "CURRENT_TIMESTAMP", "CAST(statement_timestamp() AS timestamp)"},
      {{"DATE"}, "CURRENT_DATE", "CAST(statement_timestamp() AS date)"},
      {{"TIME"}, "CURRENT_TIME", "CAST(statement_timestamp() AS time)"},
      {{"USER"}, nullptr, "upper(CURRENT_USER)"},
      {{"SCHEMA"}, nullptr, "upper(CURRENT_SCHEMA)"},
      {{"SQLID"}, nullptr, "upper(CURRENT_SCHEMA)"},
      {{"SERVER"}, nullptr, "upper(current_database())"},
      {{"FUNCTION", "PATH"}, nullptr, "current_setting('search_path')"},
      {{"PATH"}, "CURRENT_PATH", "current_setting('search_path')"},
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].type != TokenType::Word || (i > 0 && is_punct(t[i - 1], ".")) || punct_at(t, i + 1, ".")) continue;
    for (const Register& r : registers) {
      std::size_t last = npos;
      if (r.underscore && is_word(t[i], r.underscore)) {
        last = i;
      } else if (is_word(t[i], "CURRENT")) {
        std::size_t k = i + 1;
        bool all = true;
        for (std::string_view w : r.db2) {
          if (!w.empty()) all = all && word_at(t, k++, w);
        }
        if (all) last = k - 1;
      }
      if (last == npos) continue;
      replace_range(t, i, last, fixed_tokens(r.postgres, t[i].space_before));
      break;
    }
    if (is_word(t[i], "CURRENT") &&
        (word_at(t, i + 1, "TIMEZONE") || word_at(t, i + 1, "ISOLATION") || word_at(t, i + 1, "DEGREE") ||
         word_at(t, i + 1, "EXPLAIN") || word_at(t, i + 1, "PACKAGESET") || word_at(t, i + 1, "MEMBER"))) {
      error = "special register CURRENT " + t[i + 1].text + " has no translation";
      return false;
    }
  }
  return true;
}

// A length such as 1M, 32K, 2G or 1048576 in BLOB(n).
bool is_lob_length(const Tokens& t, std::size_t open, std::size_t close) {
  if (close == open + 2) return t[open + 1].type == TokenType::Number;
  return close == open + 3 && t[open + 1].type == TokenType::Number && !t[open + 2].space_before &&
         is_any_word(t[open + 2], {"K", "M", "G"});
}

// DB2 type names -> PostgreSQL types; LOB logging and compaction options go.
void rewrite_types(Tokens& t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].type != TokenType::Word || (i > 0 && is_punct(t[i - 1], ".")) || punct_at(t, i + 1, ".")) continue;
    if (is_any_word(t[i], {"BLOB", "CLOB", "DBCLOB"})) {
      if (punct_at(t, i + 1, "(")) {
        const std::size_t close = matching_paren(t, i + 1);
        if (close == npos || !is_lob_length(t, i + 1, close)) continue;  // the BLOB() function
        erase_range(t, i + 1, close);
      }
      t[i].text = is_word(t[i], "BLOB") ? "bytea" : "text";
      for (;;) {
        if (is_any_word(i + 1 < t.size() ? t[i + 1] : Token{}, {"LOGGED", "COMPACT"})) {
          erase_range(t, i + 1, i + 1);
        } else if (word_at(t, i + 1, "NOT") && (word_at(t, i + 2, "LOGGED") || word_at(t, i + 2, "COMPACT"))) {
          erase_range(t, i + 1, i + 2);
        } else {
          break;
        }
      }
    } else if (is_word(t[i], "LONG") && (word_at(t, i + 1, "VARCHAR") || word_at(t, i + 1, "VARGRAPHIC"))) {
      const bool bits = word_at(t, i + 2, "FOR") && word_at(t, i + 3, "BIT") && word_at(t, i + 4, "DATA");
      t[i].text = bits ? "bytea" : "text";
      erase_range(t, i + 1, bits ? i + 4 : i + 1);
    } else if (is_word(t[i], "DOUBLE") && !word_at(t, i + 1, "PRECISION")) {
      t[i].text = "double";
      t.insert(t.begin() + static_cast<std::ptrdiff_t>(i + 1), make_word("precision"));
    } else if (is_any_word(t[i], {"GRAPHIC", "VARGRAPHIC"})) {
      t[i].text = is_word(t[i], "GRAPHIC") ? "char" : "varchar";
    } else if (is_any_word(t[i], {"CHAR", "CHARACTER", "VARCHAR"})) {
      const std::size_t k = skip_optional_parens(t, i + 1);
      if (k == npos) continue;
      if (!word_at(t, k, "FOR") || !word_at(t, k + 2, "DATA")) continue;
      if (word_at(t, k + 1, "BIT")) {
        t[i].text = "bytea";
        erase_range(t, i + 1, k + 2);
      } else if (word_at(t, k + 1, "SBCS") || word_at(t, k + 1, "MIXED")) {
        erase_range(t, k, k + 2);
      }
    }
  }
}

// X'0A1B' is a binary string in DB2 and a bit string in PostgreSQL.
bool rewrite_hex_literals(Tokens& t, std::string& error) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].type != TokenType::HexString) continue;
    const std::string hex = t[i].text.substr(2, t[i].text.size() - 3);
    for (char c : hex) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        error = "hexadecimal literal with a character that is not a hexadecimal digit";
        return false;
      }
    }
    if (hex.size() % 2 != 0) {
      error = "hexadecimal literal with an odd number of digits";
      return false;
    }
    t[i].type = TokenType::String;
    t[i].text = "'\\x" + hex + "'";
    t.insert(t.begin() + static_cast<std::ptrdiff_t>(i + 1), {make_punct("::"), make_word("bytea", false)});
  }
  return true;
}

// FROM TABLE (VALUES ...) AS x (a, b) -> FROM (VALUES ...) AS x (a, b); FROM TABLE (f(a))
// AS x -> FROM f(a) AS x; SYSIBM.SYSDUMMY1 -> a one-row VALUES list.
void rewrite_table_expressions(Tokens& t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (is_word(t[i], "TABLE") && punct_at(t, i + 1, "(") && i > 0 &&
        (is_any_word(t[i - 1], {"FROM", "JOIN"}) || is_punct(t[i - 1], ","))) {
      const std::size_t close = matching_paren(t, i + 1);
      if (close != npos && !word_at(t, i + 2, "VALUES") && !word_at(t, i + 2, "SELECT")) {
        erase_range(t, close, close);
        erase_range(t, i, i + 1);
      } else {
        erase_range(t, i, i);
      }
      continue;
    }
    if (is_word(t[i], "SYSIBM") && punct_at(t, i + 1, ".") && word_at(t, i + 2, "SYSDUMMY1") &&
        !(i > 0 && is_punct(t[i - 1], "."))) {
      std::size_t end = i + 2;
      std::string alias = "sysdummy1";
      if (word_at(t, end + 1, "AS") && end + 2 < t.size() && is_name(t[end + 2])) {
        alias = t[end + 2].text;
        end += 2;
      } else if (end + 1 < t.size() && t[end + 1].type == TokenType::Word &&
                 !is_any_word(t[end + 1], {"WHERE", "GROUP", "HAVING", "ORDER", "FETCH", "FOR", "WITH", "UNION",
                                           "EXCEPT", "INTERSECT", "JOIN", "INNER", "LEFT", "RIGHT", "FULL", "CROSS",
                                           "ON", "OPTIMIZE"})) {
        alias = t[end + 1].text;
        end += 1;
      }
      replace_range(t, i, end, fixed_tokens("(VALUES ('Y')) AS " + alias + " (ibmreqd)", t[i].space_before));
    }
  }
}

// Three-part table names database.schema.table and four-part column names name the
// connected database, which PostgreSQL accepts only under its exact folded name: drop
// the database part. A three-part name in an expression is schema.table.column and stays;
// called, it is a module routine schema.module.routine, the function module_routine.
void strip_database_parts(Tokens& t, StatementKind kind) {
  // Per parenthesis depth: outside a FROM list, in it, or in a join condition of it (which
  // ends at the next "," of the list or JOIN).
  enum class Clause { Other, From, JoinCondition };
  std::vector<Clause> clause{Clause::Other};
  bool table_position = false;
  const bool on_names_table = kind == StatementKind::CreateIndex || kind == StatementKind::Grant ||
                              kind == StatementKind::Revoke || kind == StatementKind::CreateTrigger;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const Token& tok = t[i];
    if (is_punct(tok, "(")) {
      clause.push_back(Clause::Other);
      table_position = false;
      continue;
    }
    if (is_punct(tok, ")")) {
      if (clause.size() > 1) clause.pop_back();
      table_position = false;
      continue;
    }
    if (is_punct(tok, ",")) {
      if (clause.back() == Clause::JoinCondition) clause.back() = Clause::From;
      table_position = clause.back() == Clause::From;
      continue;
    }
    if (is_any_word(tok, {"FROM", "JOIN"})) {
      clause.back() = Clause::From;
      table_position = true;
      continue;
    }
    if (is_any_word(tok, {"ON", "USING"}) && clause.back() != Clause::Other) {
      clause.back() = Clause::JoinCondition;
      table_position = false;
      continue;
    }
    if (is_any_word(tok, {"WHERE", "GROUP", "HAVING", "ORDER", "UNION", "EXCEPT", "INTERSECT", "FETCH", "SET",
                          "VALUES", "SELECT", "WITH", "FOR", "ON", "USING"})) {
      clause.back() = Clause::Other;
      table_position = is_word(tok, "ON") && on_names_table;
      continue;
    }
    if (is_any_word(tok, {"INTO", "TABLE", "VIEW", "REFERENCES"}) || (i == 0 && is_word(tok, "UPDATE"))) {
      table_position = true;
      continue;
    }
    if (is_name(tok) && !(i > 0 && is_punct(t[i - 1], "."))) {
      const std::size_t end = name_chain_end(t, i);
      const std::size_t parts = (end - i) / 2 + 1;
      const bool call = punct_at(t, end + 1, "(");  // a function, unless a table stands here
      if (table_position ? parts == 3 : (parts == 4 && !call)) {
        erase_range(t, i, i + 1);
        i = end - 2;
      } else if (!table_position && parts == 3 && call && t[i + 2].type == TokenType::Word &&
                 t[i + 4].type == TokenType::Word) {
        // schema.module.routine(...): PostgreSQL has no modules; the routine is the
        // function module_routine of the schema.
        t[i + 2].text += "_" + t[i + 4].text;
        erase_range(t, i + 3, i + 4);
        i += 2;
      } else {
        i = end;
      }
    }
    table_position = false;
  }
}

// The same for a lone name: database.schema.table -> schema.table.
void drop_database_part(Tokens& name) {
  if (name.size() == 5) erase_range(name, 0, 1);
}

// DESC is reserved in PostgreSQL; DB2 lets it name a column.
void quote_desc_columns(Tokens& t) {
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (!is_word(t[i], "DESC")) continue;
    const Token& prev = t[i - 1];
    if (is_punct(prev, ".") || is_punct(prev, ",") || is_punct(prev, "(") ||
        is_any_word(prev, {"SELECT", "SET", "WHERE", "AND", "OR"})) {
      t[i].type = TokenType::Quoted;
      t[i].text = "\"desc\"";
    }
  }
}

// Clauses of a query that PostgreSQL has no use for: isolation (WITH UR ...), FOR FETCH
// ONLY / FOR READ ONLY, OPTIMIZE FOR n ROWS; FOR UPDATE OF names columns in DB2 and
// tables in PostgreSQL, so its list goes.
void drop_query_hints(Tokens& t) {
  int depth = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (is_punct(t[i], "(")) ++depth;
    if (is_punct(t[i], ")")) --depth;
    if (depth != 0) continue;
    if (i > 0 && is_word(t[i], "WITH") && i + 1 < t.size() && is_any_word(t[i + 1], {"UR", "CS", "RS", "RR"})) {
      std::size_t end = i + 1;
      if (word_at(t, end + 1, "USE") && word_at(t, end + 2, "AND") && word_at(t, end + 3, "KEEP") &&
          word_at(t, end + 5, "LOCKS"))
        end += 5;
      erase_range(t, i, end);
      --i;
    } else if (is_word(t[i], "FOR") && (word_at(t, i + 1, "FETCH") || word_at(t, i + 1, "READ")) &&
               word_at(t, i + 2, "ONLY")) {
      erase_range(t, i, i + 2);
      --i;
    } else if (is_word(t[i], "OPTIMIZE") && word_at(t, i + 1, "FOR") && i + 2 < t.size() &&
               t[i + 2].type == TokenType::Number && (word_at(t, i + 3, "ROWS") || word_at(t, i + 3, "ROW"))) {
      erase_range(t, i, i + 3);
      --i;
    } else if (is_word(t[i], "FOR") && word_at(t, i + 1, "UPDATE") && word_at(t, i + 2, "OF")) {
      std::size_t end = i + 2;
      while (end + 1 < t.size() && (is_name(t[end + 1]) || is_punct(t[end + 1], ",") || is_punct(t[end + 1], "."))) {
        if (is_any_word(t[end + 1], {"WITH", "OPTIMIZE", "SKIP", "NOWAIT"})) break;
        ++end;
      }
      erase_range(t, i + 2, end);
    }
  }
}

// DB2 lets a common table expression refer to itself without RECURSIVE.
void mark_recursive_with(Tokens& t) {
  if (t.empty() || !is_word(t[0], "WITH") || word_at(t, 1, "RECURSIVE")) return;
  std::size_t i = 1;
  while (i < t.size() && is_name(t[i])) {
    const std::string name = folded_name(t[i]);
    const std::size_t k = skip_optional_parens(t, i + 1);
    if (k == npos) return;
    if (!word_at(t, k, "AS") || !punct_at(t, k + 1, "(")) return;
    const std::size_t close = matching_paren(t, k + 1);
    if (close == npos) return;
    for (std::size_t j = k + 2; j < close; ++j) {
      if (is_name(t[j]) && folded_name(t[j]) == name && !is_punct(t[j - 1], ".")) {
        t.insert(t.begin() + 1, make_word("RECURSIVE"));
        return;
      }
    }
    if (!punct_at(t, close + 1, ",")) return;
    i = close + 2;
  }
}

// GENERATED ... AS IDENTITY (START WITH 0, INCREMENT BY 1, CACHE 25): PostgreSQL wants the
// options without commas, a MINVALUE at or below a start below 1, and knows neither NO
// CACHE nor ORDER.
void rewrite_identity_options(Tokens& t) {
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (!is_word(t[i], "IDENTITY") || !punct_at(t, i + 1, "(") || !(i > 0 && is_word(t[i - 1], "AS"))) continue;
    const std::size_t open = i + 1;
    std::size_t close = matching_paren(t, open);
    if (close == npos) return;
    bool has_min = false;
    std::size_t start_end = npos;
    double start = 1;
    for (std::size_t k = open + 1; k < close;) {
      if (is_punct(t[k], ",")) {
        erase_range(t, k, k);
        --close;
      } else if (is_word(t[k], "NO") && (word_at(t, k + 1, "CACHE") || word_at(t, k + 1, "ORDER") ||
                                         word_at(t, k + 1, "MINVALUE"))) {
        erase_range(t, k, k + 1);
        close -= 2;
      } else if (is_word(t[k], "ORDER")) {
        erase_range(t, k, k);
        --close;
      } else if (is_word(t[k], "MINVALUE")) {
        has_min = true;
        ++k;
      } else if (is_word(t[k], "START") && word_at(t, k + 1, "WITH")) {
        std::size_t n = k + 2;
        std::string value;
        if (punct_at(t, n, "-")) {
          value = "-";
          ++n;
        }
        if (n < close && t[n].type == TokenType::Number) {
          value += t[n].text;
          start = std::strtod(value.c_str(), nullptr);
          start_end = n;
        }
        k = n + 1;
      } else {
        ++k;
      }
    }
    if (start_end != npos && start < 1 && !has_min) {
      Tokens min{make_word("MINVALUE")};
      if (punct_at(t, start_end - 1, "-")) min.push_back(make_punct("-", true));
      min.push_back(t[start_end]);
      min.back().space_before = min.size() == 2;
      t.insert(t.begin() + static_cast<std::ptrdiff_t>(start_end + 1), min.begin(), min.end());
    }
    i = open;
  }
}

// UPDATE t SET t.col = ... : PostgreSQL reads a qualified target as a field of a column.
void unqualify_update_targets(Tokens& t) {
  int depth = 0;
  bool in_set = false;
  bool at_target = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (is_punct(t[i], "(")) ++depth;
    if (is_punct(t[i], ")")) --depth;
    if (depth != 0) continue;
    if (is_word(t[i], "SET")) {
      in_set = at_target = true;
      continue;
    }
    if (!in_set) continue;
    if (is_any_word(t[i], {"WHERE", "FROM"})) return;
    if (is_punct(t[i], ",")) {
      at_target = true;
      continue;
    }
    if (at_target && is_name(t[i])) {
      const std::size_t end = name_chain_end(t, i);
      if (end > i && punct_at(t, end + 1, "=")) erase_range(t, i, end - 1);
    }
    at_target = false;
  }
}

// Statement separators: a final ";" is dropped, any other is refused.
bool drop_statement_terminator(Tokens& t, std::string& error) {
  while (!t.empty() && is_punct(t.back(), ";")) t.pop_back();
  for (const Token& tok : t) {
    if (is_punct(tok, ";")) {
      error = "more than one statement in one text";
      return false;
    }
  }
  return true;
}

bool rewrite_common(Tokens& t, StatementKind kind, std::string& error) {
  if (!rewrite_method_calls(t, error)) return false;
  rewrite_envelope_tests(t);
  rewrite_scalar_functions(t);
  if (!rewrite_registers(t, error)) return false;
  rewrite_types(t);
  if (!rewrite_hex_literals(t, error)) return false;
  rewrite_table_expressions(t);
  strip_database_parts(t, kind);
  quote_desc_columns(t);
  drop_query_hints(t);
  mark_recursive_with(t);
  rewrite_identity_options(t);
  if (kind == StatementKind::Update) unqualify_update_targets(t);
  return true;
}

// ---------------------------------------------------------------------------------------
// Statement-specific rewrites

// IN EXCLUSIVE MODE lets readers through in PostgreSQL; DB2's exclusive lock blocks them.
void rewrite_lock(Tokens& t) {
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (is_word(t[i], "IN") && is_word(t[i + 1], "EXCLUSIVE")) {
      t.insert(t.begin() + static_cast<std::ptrdiff_t>(i + 1), make_word("ACCESS"));
      return;
    }
  }
}

// GRANT ... TO a, PUBLIC WITH GRANT OPTION: PostgreSQL gives grant options to roles only.
// Everyone holds a privilege granted to PUBLIC, so the right to pass it on adds nothing:
// PUBLIC gets the privilege without the option, in a statement of its own (public_grant)
// when other grantees keep theirs.
void split_public_grant_option(Tokens& t, Tokens& public_grant) {
  const std::size_t n = t.size();
  if (n < 4 || !is_word(t[n - 3], "WITH") || !is_word(t[n - 2], "GRANT") || !is_word(t[n - 1], "OPTION")) return;
  std::size_t to = npos;
  for (std::size_t i = 1; i < n - 3; ++i) {
    if (is_word(t[i], "TO")) {
      to = i;
      break;
    }
  }
  if (to == npos) return;
  std::vector<Tokens> listed(1);
  for (std::size_t i = to + 1; i < n - 3; ++i) {
    if (is_punct(t[i], ",")) {
      listed.emplace_back();
    } else {
      listed.back().push_back(t[i]);
    }
  }
  bool to_public = false;
  Tokens grantees;  // all but PUBLIC
  for (const Tokens& g : listed) {
    if (g.size() == 1 && is_name(g[0]) && folded_name(g[0]) == "public") {  // "PUBLIC" too
      to_public = true;
      continue;
    }
    if (!grantees.empty()) grantees.push_back(make_punct(","));
    append(grantees, g, !grantees.empty());
  }
  if (!to_public) return;
  Tokens head(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(to + 1));
  public_grant = head;
  public_grant.push_back(make_word("PUBLIC"));
  if (grantees.empty()) {
    t = std::move(public_grant);
    public_grant.clear();
    return;
  }
  Tokens with_option(t.end() - 3, t.end());
  t = std::move(head);
  append(t, grantees, true);
  append(t, with_option, true);
}

// GRANT ... TO USER x / REVOKE ... FROM USER x: the grantee keyword goes. DB2's CONTROL is
// every privilege; ALTER and INDEX belong to the owner alone in PostgreSQL.
void rewrite_grant(Tokens& t, StatementKind kind, Tokens& public_grant) {
  std::size_t on = npos;
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (is_word(t[i], "ON")) {
      on = i;
      break;
    }
  }
  if (on == npos) return;
  // privilege list
  std::vector<Tokens> privileges(1);
  for (std::size_t i = 1; i < on; ++i) {
    if (is_punct(t[i], ",")) {
      privileges.emplace_back();
    } else {
      privileges.back().push_back(t[i]);
    }
  }
  Tokens kept;
  for (Tokens& p : privileges) {
    if (p.empty() || (p.size() == 1 && is_any_word(p[0], {"ALTER", "INDEX"}))) continue;
    if (p.size() == 1 && is_word(p[0], "CONTROL")) {
      kept = {make_word("ALL")};
      break;
    }
    if (!kept.empty()) kept.push_back(make_punct(","));
    append(kept, p, true);
  }
  if (kept.empty()) {  // nothing PostgreSQL can grant
    t.clear();
    return;
  }
  replace_range(t, 1, on - 1, std::move(kept));
  // grantee keywords
  const std::string_view to = kind == StatementKind::Grant ? "TO" : "FROM";
  bool in_grantees = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (is_word(t[i], to)) {
      in_grantees = true;
    } else if (in_grantees && is_any_word(t[i], {"USER", "GROUP", "ROLE"}) && i + 1 < t.size() &&
               is_name(t[i + 1]) && (is_word(t[i - 1], to) || is_punct(t[i - 1], ","))) {
      erase_range(t, i, i);
    }
  }
  if (kind == StatementKind::Grant) split_public_grant_option(t, public_grant);
}

// ALTER TABLE t ADD a ... ADD b ...: PostgreSQL separates the actions with commas.
void rewrite_alter_table(Tokens& t) {
  if (!word_at(t, 1, "TABLE")) return;
  int depth = 0;
  bool first = true;
  for (std::size_t i = 2; i < t.size(); ++i) {
    if (is_punct(t[i], "(")) ++depth;
    if (is_punct(t[i], ")")) --depth;
    if (depth != 0 || !is_word(t[i], "ADD")) continue;
    if (!first && !is_punct(t[i - 1], ",")) {
      t.insert(t.begin() + static_cast<std::ptrdiff_t>(i), make_punct(","));
      ++i;
    }
    first = false;
  }
}

// Drops DB2 storage clauses (table spaces, logging, compression, distribution, index
// options) from position i on; a clause it does not know ends the walk, so a PostgreSQL
// clause such as TABLESPACE x stays and anything else fails visibly on the server.
void drop_storage_clauses(Tokens& t, std::size_t i) {
  for (;;) {
    std::size_t end = npos;
    auto after_paren = [&](std::size_t open) {
      const std::size_t close = punct_at(t, open, "(") ? matching_paren(t, open) : npos;
      return close;
    };
    if (word_at(t, i, "IN") && i + 1 < t.size() && is_name(t[i + 1])) {
      end = i + 1;
    } else if ((word_at(t, i, "INDEX") || word_at(t, i, "LONG")) && word_at(t, i + 1, "IN") && i + 2 < t.size()) {
      end = i + 2;
    } else if (word_at(t, i, "NOT") && word_at(t, i + 1, "LOGGED") && word_at(t, i + 2, "INITIALLY")) {
      end = i + 2;
    } else if ((word_at(t, i, "COMPRESS") || word_at(t, i, "APPEND")) && i + 1 < t.size()) {
      end = i + 1;
    } else if (word_at(t, i, "VALUE") && word_at(t, i + 1, "COMPRESSION")) {
      end = i + 1;
    } else if (word_at(t, i, "DATA") && word_at(t, i + 1, "CAPTURE") && i + 2 < t.size()) {
      end = i + 2;
    } else if (word_at(t, i, "CCSID") && i + 1 < t.size()) {
      end = i + 1;
    } else if (word_at(t, i, "VOLATILE") || (word_at(t, i, "NOT") && word_at(t, i + 1, "VOLATILE"))) {
      end = word_at(t, i, "NOT") ? i + 1 : i;
      if (word_at(t, end + 1, "CARDINALITY")) ++end;
    } else if ((word_at(t, i, "DISTRIBUTE") || word_at(t, i, "ORGANIZE")) && word_at(t, i + 1, "BY")) {
      std::size_t k = i + 2;
      if (word_at(t, k, "HASH") || word_at(t, k, "ROW") || word_at(t, k, "COLUMN") || word_at(t, k, "KEY")) ++k;
      end = after_paren(k);
      if (end == npos) end = k - 1;
    } else if (word_at(t, i, "PARTITIONING") && word_at(t, i + 1, "KEY")) {
      end = after_paren(i + 2);
      if (end != npos && word_at(t, end + 1, "USING") && word_at(t, end + 2, "HASHING")) end += 2;
    } else if ((word_at(t, i, "ALLOW") || word_at(t, i, "DISALLOW")) && word_at(t, i + 1, "REVERSE") &&
               word_at(t, i + 2, "SCANS")) {
      end = i + 2;
    } else if ((word_at(t, i, "PCTFREE") || word_at(t, i, "MINPCTUSED")) && i + 1 < t.size()) {
      end = i + 1;
    } else if (word_at(t, i, "LEVEL2") && word_at(t, i + 1, "PCTFREE")) {
      end = i + 2;
    } else if (word_at(t, i, "CLUSTER") || word_at(t, i, "PARTITIONED")) {
      end = i;
    } else if (word_at(t, i, "NOT") && word_at(t, i + 1, "PARTITIONED")) {
      end = i + 1;
    } else if (word_at(t, i, "PAGE") && word_at(t, i + 1, "SPLIT") && i + 2 < t.size()) {
      end = i + 2;
    } else if (word_at(t, i, "COLLECT")) {
      end = i + 1;
      while (end < t.size() && !is_word(t[end], "STATISTICS")) ++end;
      if (end >= t.size()) return;
    }
    if (end == npos || end >= t.size()) return;
    erase_range(t, i, end);
  }
}

void rewrite_create_table(Tokens& t) {
  std::size_t open = 2;
  while (open < t.size() && !is_punct(t[open], "(")) ++open;
  const std::size_t close = open < t.size() ? matching_paren(t, open) : npos;
  if (close != npos) drop_storage_clauses(t, close + 1);
}

void rewrite_create_index(Tokens& t) {
  std::size_t on = 2;
  while (on < t.size() && !is_word(t[on], "ON")) ++on;
  if (on + 1 >= t.size()) return;
  const std::size_t open = name_chain_end(t, on + 1) + 1;
  if (!punct_at(t, open, "(")) return;
  std::size_t close = matching_paren(t, open);
  if (close == npos) return;
  if (rewrite_index_extension(t, open, close)) close += 2;
  std::size_t tail = close + 1;
  if (word_at(t, tail, "INCLUDE") && punct_at(t, tail + 1, "(")) {
    const std::size_t include_close = matching_paren(t, tail + 1);
    if (include_close == npos) return;
    tail = include_close + 1;
  }
  drop_storage_clauses(t, tail);
}

// CALL lib!entry(...) names the procedure by its library entry: the procedures of the
// stored-procedure library live in schema gvb, the spatial layer's in db2gse.
void rewrite_call(Tokens& t) {
  if (t.size() >= 4 && is_name(t[1]) && is_punct(t[2], "!") && is_name(t[3])) {
    std::string library = folded_name(t[1]);
    std::string schema = library == "gvbsrvsp" ? "gvb" : library;
    Tokens name{make_word(schema), make_punct("."), t[3]};
    name[2].space_before = false;
    replace_range(t, 1, 3, std::move(name));
  }
  const std::size_t end = name_chain_end(t, 1);
  if (end + 1 == t.size()) {
    t.push_back(make_punct("("));
    t.push_back(make_punct(")"));
  }
}

// CREATE PROCEDURE name (params) EXTERNAL NAME 'lib!entry' LANGUAGE C PARAMETER STYLE
// DB2DARI NOT FENCED -> a C-language procedure of the library, run with its owner's
// rights as DB2 runs a procedure's static SQL with its package owner's.
bool rewrite_create_procedure(Tokens& t, RewrittenSql& out) {
  std::size_t open = 2;
  while (open < t.size() && !is_punct(t[open], "(")) ++open;
  const std::size_t close = open < t.size() ? matching_paren(t, open) : npos;
  if (close == npos) {
    out.error = "CREATE PROCEDURE without a parameter list";
    return false;
  }
  Tokens head = slice(t, 0, close + 1);
  if (!rewrite_common(head, out.kind, out.error)) return false;
  std::string library, entry, language;
  for (std::size_t i = close + 1; i < t.size();) {
    auto words = [&](std::initializer_list<std::string_view> ws) {
      std::size_t k = i;
      for (std::string_view w : ws) {
        if (!word_at(t, k++, w)) return false;
      }
      i = k;
      return true;
    };
    if (words({"EXTERNAL", "NAME"})) {
      if (i >= t.size() || t[i].type != TokenType::String) break;
      std::string text = t[i].text.substr(1, t[i].text.size() - 2);
      const std::size_t bang = text.find('!');
      library = text.substr(0, bang);
      entry = bang == npos ? folded_name(t[name_chain_end(t, 2)]) : text.substr(bang + 1);
      ++i;
    } else if (words({"LANGUAGE"})) {
      if (i >= t.size()) break;
      language = lower(t[i++].text);
    } else if (words({"PARAMETER", "STYLE"}) || words({"PROGRAM", "TYPE"}) || words({"SPECIFIC"})) {
      ++i;
    } else if (words({"DYNAMIC", "RESULT", "SETS"}) || words({"RESULT", "SETS"})) {
      ++i;
    } else if (words({"NOT", "FENCED"}) || words({"FENCED"}) || words({"NOT", "DETERMINISTIC"}) ||
               words({"DETERMINISTIC"}) || words({"NO", "SQL"}) || words({"CONTAINS", "SQL"}) ||
               words({"READS", "SQL", "DATA"}) || words({"MODIFIES", "SQL", "DATA"}) || words({"NO", "DBINFO"}) ||
               words({"DBINFO"}) || words({"NOT", "NULL", "CALL"}) || words({"NULL", "CALL"}) ||
               words({"CALLED", "ON", "NULL", "INPUT"}) || words({"NO", "EXTERNAL", "ACTION"}) ||
               words({"EXTERNAL", "ACTION"}) || words({"NOT", "THREADSAFE"}) || words({"THREADSAFE"})) {
    } else {
      out.error = "CREATE PROCEDURE clause \"" + t[i].text + "\" has no translation";
      return false;
    }
  }
  if (language != "c" || library.empty() || entry.empty()) {
    out.error = "only external C procedures (EXTERNAL NAME 'library!entry' LANGUAGE C) can be created";
    return false;
  }
  // Only a superuser declares a C routine: the caller declares a placeholder and the CLI's
  // server side, run by the cluster's superuser, gives it the library's entry point.
  const std::string name = emit_tokens(slice(head, 2, name_chain_end(head, 2) + 1));
  out.statements.push_back("DO " + dollar_quoted("BEGIN " + emit_tokens(head) +
                                                 " LANGUAGE plpgsql SECURITY DEFINER AS $body$BEGIN END$body$; "
                                                 "CALL gvbcli.bind_c_procedure(" +
                                                 sql_literal(name) + ", " + sql_literal(library) + ", " +
                                                 sql_literal(entry) + "); END"));
  return true;
}

// SET CURRENT FUNCTION PATH = list -> the list becomes the search path; CURRENT FUNCTION
// PATH in the list stands for the path as it is. DB2's system schemas have no
// counterpart.
bool rewrite_set(Tokens& t, RewrittenSql& out) {
  std::size_t i = 1;
  if (word_at(t, i, "CURRENT")) ++i;
  if (word_at(t, i, "FUNCTION")) ++i;
  if (!word_at(t, i, "PATH") && !word_at(t, 1, "CURRENT_PATH")) {
    if (word_at(t, 1, "CURRENT")) {
      out.error = "SET CURRENT " + (t.size() > 2 ? t[2].text : std::string()) + " has no translation";
      return false;
    }
    out.statements.push_back(emit_tokens(t));
    return true;
  }
  ++i;
  if (punct_at(t, i, "=")) ++i;
  std::vector<std::string> parts;  // SQL expressions joined with ', '
  std::string names;
  auto flush = [&] {
    if (!names.empty()) parts.push_back(sql_literal(names));
    names.clear();
  };
  while (i < t.size()) {
    if (is_punct(t[i], ",")) {
      ++i;
      continue;
    }
    if (word_at(t, i, "CURRENT") && (word_at(t, i + 1, "PATH") || word_at(t, i + 1, "FUNCTION"))) {
      i += word_at(t, i + 1, "FUNCTION") ? 3 : 2;
      flush();
      parts.push_back("pg_catalog.current_setting('search_path')");
      continue;
    }
    if (word_at(t, i, "CURRENT_PATH")) {
      ++i;
      flush();
      parts.push_back("pg_catalog.current_setting('search_path')");
      continue;
    }
    std::string schema;
    if (word_at(t, i, "CURRENT") && word_at(t, i + 1, "USER")) {
      ++i;
      schema = "\"$user\"";
    } else if (is_any_word(t[i], {"USER", "SESSION_USER"})) {
      schema = "\"$user\"";
    } else if (word_at(t, i, "SYSTEM") && word_at(t, i + 1, "PATH")) {
      ++i;
    } else if (is_name(t[i])) {
      const std::string name = folded_name(t[i]);
      if (name != "sysibm" && name != "sysfun" && name != "sysproc" && name != "sysibmadm") {
        schema = "\"";
        for (char c : name) schema += c == '"' ? std::string("\"\"") : std::string(1, c);
        schema += "\"";
      }
    } else if (t[i].type == TokenType::String) {
      out.error = "a function path names schemas, not strings";
      return false;
    } else {
      out.error = "unexpected \"" + t[i].text + "\" in a function path";
      return false;
    }
    ++i;
    if (schema.empty()) continue;
    if (!names.empty() || !parts.empty()) names += ", ";
    names += schema;
  }
  flush();
  std::string expression;
  for (const std::string& p : parts) expression += (expression.empty() ? "" : " || ") + p;
  if (expression.empty()) expression = "''";
  out.statements.push_back("DO " + dollar_quoted("BEGIN PERFORM pg_catalog.set_config('search_path', " +
                                                 expression + ", false); END"));
  return true;
}

// ---------------------------------------------------------------------------------------
// Triggers. A DB2 trigger with an inline body (MODE DB2SQL) becomes a PL/pgSQL trigger
// function of the trigger's name plus the trigger. The function runs with the rights of
// the role whose statement fires it (never its owner's: a superuser's trigger would lend
// its rights to every caller) and the search path of its creation; only its owner may
// attach it to a table (EXECUTE is revoked from PUBLIC; a trigger fires without it). The
// WHEN condition moves into the body because PostgreSQL allows no subquery in a
// trigger's WHEN.

struct TriggerAliases {
  std::string old_row, new_row;
};

// old-row and new-row correlation names -> OLD and NEW.
void apply_aliases(Tokens& t, const TriggerAliases& a) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!is_name(t[i]) || !punct_at(t, i + 1, ".") || (i > 0 && is_punct(t[i - 1], "."))) continue;
    const std::string n = folded_name(t[i]);
    if (!a.old_row.empty() && n == a.old_row) t[i] = make_word("OLD", t[i].space_before);
    if (!a.new_row.empty() && n == a.new_row) t[i] = make_word("NEW", t[i].space_before);
  }
}

// One statement of a trigger body in PL/pgSQL.
bool trigger_statement(Tokens s, const TriggerAliases& aliases, std::string& body, std::string& error) {
  if (s.empty()) return true;
  for (const Token& tok : s) {
    if (tok.type == TokenType::Param) {
      error = "a trigger body cannot hold parameter markers";
      return false;
    }
  }
  apply_aliases(s, aliases);
  if (is_word(s[0], "SIGNAL")) {
    // SIGNAL SQLSTATE [VALUE] 'xxxxx' ('text') | SET MESSAGE_TEXT = text
    std::size_t i = 1;
    if (word_at(s, i, "SQLSTATE")) ++i;
    if (word_at(s, i, "VALUE")) ++i;
    if (i >= s.size() || s[i].type != TokenType::String) {
      error = "SIGNAL needs an SQLSTATE literal";
      return false;
    }
    const std::string state = s[i].text;
    Tokens message;
    if (punct_at(s, i + 1, "(")) {
      const std::size_t close = closing_paren(s, i + 1, error);
      if (close == npos) return false;
      message = slice(s, i + 2, close);
    } else if (word_at(s, i + 1, "SET") && word_at(s, i + 2, "MESSAGE_TEXT") && punct_at(s, i + 3, "=")) {
      message = slice(s, i + 4, s.size());
    }
    if (!rewrite_common(message, StatementKind::Other, error)) return false;
    body += "RAISE EXCEPTION USING ERRCODE = " + state;
    if (!message.empty()) body += ", MESSAGE = " + emit_tokens(message);
    body += "; ";
    return true;
  }
  if (is_word(s[0], "SET") && punct_at(s, 2, ".") && is_word(s[1], "NEW") && punct_at(s, 4, "=")) {
    // SET NEW.col = expr in a BEFORE trigger
    Tokens value = slice(s, 5, s.size());
    if (!rewrite_common(value, StatementKind::Other, error)) return false;
    body += "NEW." + s[3].text + " := " + emit_tokens(value) + "; ";
    return true;
  }
  // As in DB2, a trigger changes or reads rows and calls procedures; it defines nothing,
  // grants nothing and does not end or split the firing statement's transaction.
  const StatementKind kind = classify(s);
  switch (kind) {
    case StatementKind::Select:
    case StatementKind::Values:
    case StatementKind::Insert:
    case StatementKind::Update:
    case StatementKind::Delete:
    case StatementKind::Call:
      break;
    default:
      error = "a trigger body holds only SELECT, VALUES, INSERT, UPDATE, DELETE, CALL, SET of a new-row column and "
              "SIGNAL statements";
      return false;
  }
  if (!rewrite_common(s, kind, error)) return false;
  body += emit_tokens(s) + "; ";
  return true;
}

// One piece of a BEGIN ATOMIC body between ";": a statement, or a part of an IF ... THEN
// ...; [ELSEIF ... THEN ...;] [ELSE ...;] END IF that guards the statements after it.
bool body_statement(Tokens s, const TriggerAliases& aliases, std::string& body, int& open_ifs, std::string& error) {
  if (s.empty()) return true;
  if (is_word(s[0], "END") && word_at(s, 1, "IF") && s.size() == 2) {
    if (open_ifs == 0) {
      error = "END IF without IF";
      return false;
    }
    --open_ifs;
    body += "END IF; ";
    return true;
  }
  if (is_word(s[0], "ELSE")) {
    if (open_ifs == 0) {
      error = "ELSE without IF";
      return false;
    }
    body += "ELSE ";
    return body_statement(slice(s, 1, s.size()), aliases, body, open_ifs, error);
  }
  const bool is_if = is_word(s[0], "IF");
  if (!is_if && !is_word(s[0], "ELSEIF")) return trigger_statement(std::move(s), aliases, body, error);
  if (!is_if && open_ifs == 0) {
    error = "ELSEIF without IF";
    return false;
  }
  std::size_t then = 1;
  for (int depth = 0; then < s.size() && !(depth == 0 && is_word(s[then], "THEN")); ++then) {
    if (is_punct(s[then], "(")) ++depth;
    if (is_punct(s[then], ")")) --depth;
  }
  if (then >= s.size() || then == 1) {
    error = "IF needs a condition and THEN";
    return false;
  }
  Tokens condition = slice(s, 1, then);
  apply_aliases(condition, aliases);
  if (!rewrite_common(condition, StatementKind::Other, error)) return false;
  if (is_if) ++open_ifs;
  body += std::string(is_if ? "IF " : "ELSIF ") + emit_tokens(condition) + " THEN ";
  return body_statement(slice(s, then + 1, s.size()), aliases, body, open_ifs, error);
}

bool rewrite_create_trigger(Tokens& t, RewrittenSql& out) {
  std::string& error = out.error;
  auto fail = [&](const std::string& what) {
    error = "CREATE TRIGGER: " + what;
    return false;
  };
  std::size_t i = 2;
  if (i >= t.size() || !is_name(t[i])) return fail("trigger name expected");
  const std::size_t name_end = name_chain_end(t, i);
  const Tokens function_name = slice(t, i, name_end + 1);
  const Token trigger_name = t[name_end];
  i = name_end + 1;

  std::string timing;
  if (word_at(t, i, "NO") && word_at(t, i + 1, "CASCADE")) i += 2;
  if (word_at(t, i, "BEFORE") || word_at(t, i, "AFTER")) {
    timing = t[i].text;
    ++i;
  } else if (word_at(t, i, "INSTEAD") && word_at(t, i + 1, "OF")) {
    timing = "INSTEAD OF";
    i += 2;
  } else {
    return fail("BEFORE, AFTER or INSTEAD OF expected");
  }
  const std::size_t event_start = i;
  if (!(word_at(t, i, "INSERT") || word_at(t, i, "DELETE") || word_at(t, i, "UPDATE")))
    return fail("INSERT, DELETE or UPDATE expected");
  const bool is_delete = is_word(t[i], "DELETE");
  while (i < t.size() && !is_word(t[i], "ON")) ++i;
  const Tokens event = slice(t, event_start, i);
  if (i + 1 >= t.size() || !is_name(t[i + 1])) return fail("ON table expected");
  const std::size_t table_end = name_chain_end(t, i + 1);
  Tokens table = slice(t, i + 1, table_end + 1);
  i = table_end + 1;

  TriggerAliases aliases;
  Tokens transition;  // REFERENCING OLD TABLE AS x NEW TABLE AS y
  if (word_at(t, i, "REFERENCING")) {
    ++i;
    for (;;) {
      bool is_old = word_at(t, i, "OLD") || word_at(t, i, "OLD_TABLE");
      bool is_new = word_at(t, i, "NEW") || word_at(t, i, "NEW_TABLE");
      if (!is_old && !is_new) break;
      bool table_alias = word_at(t, i, "OLD_TABLE") || word_at(t, i, "NEW_TABLE");
      ++i;
      if (word_at(t, i, "TABLE")) {
        table_alias = true;
        ++i;
      } else if (word_at(t, i, "ROW")) {
        ++i;
      }
      if (word_at(t, i, "AS")) ++i;
      if (i >= t.size() || !is_name(t[i])) return fail("correlation name expected");
      if (table_alias) {
        for (Token tok : {make_word(is_old ? "OLD" : "NEW"), make_word("TABLE"), make_word("AS"), t[i]}) {
          transition.push_back(tok);
        }
        transition.back().space_before = true;
      } else {
        (is_old ? aliases.old_row : aliases.new_row) = folded_name(t[i]);
      }
      ++i;
    }
  }
  if (!word_at(t, i, "FOR") || !word_at(t, i + 1, "EACH") ||
      !(word_at(t, i + 2, "ROW") || word_at(t, i + 2, "STATEMENT")))
    return fail("FOR EACH ROW or FOR EACH STATEMENT expected");
  const bool per_row = is_word(t[i + 2], "ROW");
  i += 3;
  if (word_at(t, i, "MODE") && word_at(t, i + 1, "DB2SQL")) i += 2;
  Tokens condition;
  if (word_at(t, i, "WHEN")) {
    if (!punct_at(t, i + 1, "(")) return fail("WHEN needs a parenthesized condition");
    const std::size_t close = matching_paren(t, i + 1);
    if (close == npos) return fail("unbalanced parentheses");
    condition = slice(t, i + 1, close + 1);
    i = close + 1;
  }
  // body: one statement, or BEGIN ATOMIC statements; ... END. A ";" anywhere else would end
  // a statement of the function's body and start another that the trigger never named.
  for (std::size_t k = 0; k < i; ++k) {
    if (is_punct(t[k], ";")) return fail("\";\" before the trigger body");
  }
  Tokens body_tokens = slice(t, i, t.size());
  while (!body_tokens.empty() && is_punct(body_tokens.back(), ";")) body_tokens.pop_back();
  const bool atomic = !body_tokens.empty() && is_word(body_tokens[0], "BEGIN") && word_at(body_tokens, 1, "ATOMIC");
  if (atomic) {
    if (!is_word(body_tokens.back(), "END")) return fail("BEGIN ATOMIC without END");
    body_tokens = slice(body_tokens, 2, body_tokens.size() - 1);
  }
  if (body_tokens.empty()) return fail("the trigger has no body");

  std::string statements;
  Tokens one;
  int depth = 0, open_ifs = 0;
  for (const Token& tok : body_tokens) {
    if (is_punct(tok, "(")) ++depth;
    if (is_punct(tok, ")")) --depth;
    if (is_punct(tok, ";")) {
      if (!atomic) return fail("a body of more than one statement needs BEGIN ATOMIC ... END");
      if (depth != 0) return fail("\";\" inside parentheses");
      if (!body_statement(std::move(one), aliases, statements, open_ifs, error)) return false;
      one.clear();
      continue;
    }
    one.push_back(tok);
  }
  if (!body_statement(std::move(one), aliases, statements, open_ifs, error)) return false;
  if (open_ifs != 0) return fail("IF without END IF");

  std::string body = "BEGIN ";
  if (!condition.empty()) {
    apply_aliases(condition, aliases);
    if (!rewrite_common(condition, StatementKind::Other, error)) return false;
    body += "IF " + emit_tokens(condition) + " THEN " + statements + "END IF; ";
  } else {
    body += statements;
  }
  const char* result = "NULL";
  if (per_row && lower(timing) != "after") result = is_delete ? "OLD" : "NEW";
  body += std::string("RETURN ") + result + "; END";

  drop_database_part(table);
  const std::string fn_text = emit_tokens(function_name);
  out.statements.push_back("CREATE OR REPLACE FUNCTION " + fn_text +
                           "() RETURNS trigger LANGUAGE plpgsql SECURITY INVOKER SET search_path FROM CURRENT AS " +
                           dollar_quoted(body));
  out.statements.push_back("REVOKE EXECUTE ON FUNCTION " + fn_text + "() FROM PUBLIC");
  Tokens trigger{make_word("CREATE", false), make_word("TRIGGER"), trigger_name};
  trigger.back().space_before = true;
  trigger.push_back(make_word(timing));
  append(trigger, event, true);
  trigger.push_back(make_word("ON"));
  append(trigger, table, true);
  if (!transition.empty()) trigger.push_back(make_word("REFERENCING"));
  append(trigger, transition, true);
  for (const char* w : {"FOR", "EACH", per_row ? "ROW" : "STATEMENT", "EXECUTE", "FUNCTION"})
    trigger.push_back(make_word(w));
  out.statements.push_back(emit_tokens(trigger) + " " + fn_text + "()");
  return true;
}

// DROP TRIGGER [schema.]name: PostgreSQL needs the trigger's table, which the DB2 text does not
// name. A trigger belongs to the schema of its table (the current one when the name has none),
// and is looked up there alone, so that a trigger of that name on another schema's table is
// never taken for it. The statement finds it in pg_trigger when it runs (the trigger may have
// been made by another process, and its table renamed since), drops it and the function made
// for it (named as the trigger, in the table's schema), and reports a missing trigger as 42704
// as DB2 does. A trigger whose table was dropped took the trigger along but left the function
// made for it: when the caller may drop it and no trigger uses it, that function, in the same
// schema, is what is left of the trigger, and it goes instead.
bool rewrite_drop_trigger(Tokens& t, RewrittenSql& out) {
  if (t.size() < 3 || !is_name(t[2]) || name_chain_end(t, 2) + 1 != t.size() || name_chain_end(t, 2) > 4) {
    out.error = "DROP TRIGGER needs a trigger name";
    return false;
  }
  const std::size_t end = name_chain_end(t, 2);
  const std::string name = folded_name(t[end]);
  const std::string schema = end > 2 ? sql_literal(folded_name(t[end - 2])) : "pg_catalog.current_schema()";
  const std::string schema_oid =
      "(SELECT n.oid FROM pg_catalog.pg_namespace n WHERE n.nspname = " + schema + ")";
  const std::string body =
      "DECLARE t record; f pg_catalog.regprocedure; BEGIN "
      "SELECT tg.tgrelid::pg_catalog.regclass AS tab, p.oid::pg_catalog.regprocedure AS fn, "
      "p.proname = tg.tgname AND p.pronamespace = c.relnamespace AS own INTO t "
      "FROM pg_catalog.pg_trigger tg JOIN pg_catalog.pg_class c ON c.oid = tg.tgrelid "
      "JOIN pg_catalog.pg_proc p ON p.oid = tg.tgfoid "
      "WHERE tg.tgname = " + sql_literal(name) + " AND NOT tg.tgisinternal AND c.relnamespace = " + schema_oid +
      " LIMIT 1; "
      "IF NOT FOUND THEN SELECT p.oid::pg_catalog.regprocedure INTO f FROM pg_catalog.pg_proc p "
      "WHERE p.proname = " + sql_literal(name) + " AND p.pronamespace = " + schema_oid +
      " AND p.pronargs = 0 AND p.prorettype = 'pg_catalog.trigger'::pg_catalog.regtype AND "
      "pg_catalog.pg_has_role(p.proowner, 'USAGE') AND NOT EXISTS "
      "(SELECT 1 FROM pg_catalog.pg_trigger u WHERE u.tgfoid = p.oid) LIMIT 1; "
      "IF FOUND THEN EXECUTE pg_catalog.format('DROP FUNCTION %s', f); RETURN; END IF; "
      "RAISE EXCEPTION 'trigger \"%\" does not exist', " + sql_literal(name) +
      " USING ERRCODE = '42704'; END IF; "
      "EXECUTE pg_catalog.format('DROP TRIGGER %I ON %s', " + sql_literal(name) + ", t.tab); "
      "IF t.own THEN EXECUTE pg_catalog.format('DROP FUNCTION %s', t.fn); END IF; END";
  out.statements.push_back("DO " + dollar_quoted(body));
  return true;
}

}  // namespace

RewrittenSql rewrite_db2_sql(std::string_view db2_text) {
  RewrittenSql out;
  Tokens t;
  if (!tokenize_db2(db2_text, t, out.error)) return out;
  for (const Token& tok : t) {
    if (tok.type == TokenType::Param) ++out.parameter_count;
  }
  out.kind = classify(t);
  if (out.kind != StatementKind::CreateTrigger && !drop_statement_terminator(t, out.error)) return out;
  if (t.empty()) {
    out.error = "empty statement";
    return out;
  }
  bool ok = true;
  switch (out.kind) {
    case StatementKind::CreateTrigger: ok = rewrite_create_trigger(t, out); break;
    case StatementKind::DropTrigger: ok = rewrite_drop_trigger(t, out); break;
    case StatementKind::CreateProcedure: ok = rewrite_create_procedure(t, out); break;
    case StatementKind::Set: ok = rewrite_set(t, out); break;
    default: {
      Tokens public_grant;  // a grant to PUBLIC split off a grant with the grant option
      if (out.kind == StatementKind::Lock) rewrite_lock(t);
      if (out.kind == StatementKind::Grant || out.kind == StatementKind::Revoke) rewrite_grant(t, out.kind, public_grant);
      if (out.kind == StatementKind::Alter) rewrite_alter_table(t);
      if (out.kind == StatementKind::CreateTable) rewrite_create_table(t);
      if (out.kind == StatementKind::CreateIndex) rewrite_create_index(t);
      if (out.kind == StatementKind::Call) rewrite_call(t);
      if (t.empty()) {
        out.statements.push_back("DO $gvb$ BEGIN END $gvb$");  // nothing to do here
        return out;
      }
      ok = rewrite_common(t, out.kind, out.error);
      if (ok) out.statements.push_back(emit_tokens(t));
      if (ok && !public_grant.empty()) {
        ok = rewrite_common(public_grant, out.kind, out.error);
        if (ok) out.statements.push_back(emit_tokens(public_grant));
      }
    }
  }
  if (!ok) out.statements.clear();
  return out;
}

}  // namespace gvbcli
