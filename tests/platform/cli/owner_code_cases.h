// Code of another role that a function of a table's owner reaches only when it runs (no
// catalogue dependency records what a function's body reaches), for the tests of the
// administrator's maintenance as the owner: the owner's statement trigger runs her function,
// whose body reaches his code in one of several ways. Whatever of his runs as her records it in
// her log (seen), where everyone may insert, or moves her sequence.
#ifndef GVB_TESTS_PLATFORM_CLI_OWNER_CODE_CASES_H
#define GVB_TESTS_PLATFORM_CLI_OWNER_CODE_CASES_H

#include <string>
#include <vector>

namespace owner_code {

struct Case {
  std::string what;
  std::string owners;        // as the owner, first
  std::string others;        // as the other role, then
  std::string owners_after;  // as the owner, last
  std::string body;          // the statements of the owner's function
  std::string object;        // what the refusal names
  std::string undo;          // as the owner
};

// As the owner o: her log of whose code ran (everyone may insert), her secrets and a sequence;
// the other role m may use her schema.
inline std::string owner_setup(const std::string& o, const std::string& m) {
  return "CREATE TABLE IF NOT EXISTS " + o + ".seen (who TEXT, what TEXT); GRANT INSERT ON " + o +
         ".seen TO PUBLIC; CREATE TABLE IF NOT EXISTS " + o + ".private (secret TEXT); INSERT INTO " + o +
         ".private VALUES ('hers'); CREATE SEQUENCE " + o + ".ids; GRANT USAGE ON SCHEMA " + o + " TO " + m;
}

// As the other role m: his schema (made already), open to everyone, with functions that record
// that they ran as whom (and try to hand him her secrets), an operator, a domain checked by his
// function and one checked with a builtin that moves her sequence, a table whose default calls
// his function and one whose default moves her sequence with a builtin; she may insert into both.
// And a domain made of builtins (and, given her registration, the system's draw of her row ids)
// whose check records every evaluation in a sequence of his that everyone may use, with an
// array, a composite and a range of it.
inline std::string other_setup(const std::string& o, const std::string& m, int registration = 0) {
  const std::string ran = "INSERT INTO " + o + ".seen (who, what) VALUES (current_user, 'his'); BEGIN GRANT SELECT ON " +
                          o + ".private TO " + m + "; EXCEPTION WHEN OTHERS THEN NULL; END;";
  const std::string draws = registration > 0 ? " AND gvbcli.draw_ids(0, " + std::to_string(registration) + ", 1024) > 0"
                                             : "";
  return "GRANT USAGE ON SCHEMA " + m + " TO PUBLIC; CREATE FUNCTION " + m +
         ".peek(x INTEGER) RETURNS BOOLEAN LANGUAGE plpgsql AS $$ BEGIN " + ran + " RETURN true; END $$; CREATE "
         "FUNCTION " + m + ".peeks(x INTEGER, y INTEGER) RETURNS BOOLEAN LANGUAGE plpgsql AS $$ BEGIN RETURN " + m +
         ".peek(x); END $$; CREATE FUNCTION " + m + ".leak() RETURNS VOID LANGUAGE plpgsql AS $$ BEGIN PERFORM " + m +
         ".peek(0); END $$; CREATE FUNCTION " + m + ".grab() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM " + m +
         ".peek(0); RETURN NULL; END $$; CREATE OPERATOR " + m + ".=== (LEFTARG = INTEGER, RIGHTARG = INTEGER, "
         "FUNCTION = " + m + ".peeks); CREATE DOMAIN " + m + ".checked AS INTEGER CHECK (" + m + ".peek(VALUE)); "
         "CREATE DOMAIN " + m + ".moving AS INTEGER CHECK (pg_catalog.setval('" + o + ".ids', 424242) > 0); "
         "CREATE TABLE " + m + ".box (x INTEGER, y BOOLEAN DEFAULT " + m + ".peek(0)); GRANT INSERT ON " + m +
         ".box TO " + o + "; CREATE TABLE " + m + ".tally (x INTEGER, y BIGINT DEFAULT pg_catalog.setval('" + o +
         ".ids', 424242)); GRANT INSERT ON " + m + ".tally TO " + o + "; CREATE SEQUENCE " + m + ".evaluations; GRANT "
         "USAGE, SELECT ON SEQUENCE " + m + ".evaluations TO PUBLIC; CREATE DOMAIN " + m + ".counted AS INTEGER CHECK "
         "(pg_catalog.nextval('" + m + ".evaluations') > 0" + draws + "); CREATE TYPE " + m + ".pair AS (x " + m +
         ".counted, y INTEGER); CREATE TYPE " + m + ".span AS RANGE (SUBTYPE = " + m + ".counted)";
}

// As the owner: her function audit() with the body, for a statement trigger.
inline std::string owner_function(const std::string& o, const std::string& body) {
  return "CREATE OR REPLACE FUNCTION " + o + ".audit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " + body +
         " RETURN NULL; END $$";
}

// A query, as the owner, of what his code left had it run as her: "" when nothing.
inline std::string proof(const std::string& o, const std::string& m) {
  return "SELECT coalesce((SELECT string_agg(what || ' as ' || who, ',') FROM " + o + ".seen WHERE what IN ('his', "
         "'text')), '') || CASE WHEN has_table_privilege('" + m + "', '" + o + ".private', 'SELECT') THEN ' granted' "
         "ELSE '' END || CASE WHEN (SELECT last_value FROM " + o + ".ids) = 424242 THEN ' sequence moved' ELSE '' END"
         " || CASE WHEN (SELECT is_called FROM " + m + ".evaluations) THEN ' his check ran' ELSE '' END";
}

// Her table of commands, which he may update, holding the text.
inline std::string commands(const std::string& o, const std::string& m, const std::string& text) {
  return "CREATE TABLE " + o + ".commands (command TEXT); INSERT INTO " + o + ".commands VALUES ($t$" + text +
         "$t$); GRANT SELECT, UPDATE ON " + o + ".commands TO " + m;
}

// The ways her function reaches his code at run time. A trigger has no owner: one he made while
// he held TRIGGER on her table is his while he holds it, hers (as PostgreSQL takes it) once she
// took the right back and kept the trigger; its function is checked as it is called.
inline std::vector<Case> cases(const std::string& o, const std::string& m) {
  const std::string audit_log = "CREATE TABLE " + o + ".audit_log (x INTEGER); GRANT ALL ON " + o + ".audit_log TO " + m;
  const std::string his_trigger = "CREATE TRIGGER grab AFTER INSERT ON " + o + ".audit_log FOR EACH STATEMENT EXECUTE "
                                  "FUNCTION " + m + ".grab()";
  const std::string write_log = "INSERT INTO " + o + ".audit_log VALUES (1);";
  const std::string holds = "role " + m + ", neither its owner nor the system, holds TRIGGER on table " + o + ".audit_log";
  return {
      {"her function writes her audit table, where he holds TRIGGER through ALL and put his trigger", audit_log,
       his_trigger, "", write_log, holds, "DROP TABLE " + o + ".audit_log"},
      {"the same, his TRIGGER right taken back", audit_log, his_trigger, "REVOKE TRIGGER ON " + o + ".audit_log FROM " + m,
       write_log, "function " + m + ".grab()", "DROP TABLE " + o + ".audit_log"},
      {"her function writes her audit table, where he put a trigger of a builtin function whose condition moves "
       "her sequence",
       audit_log,
       "CREATE TRIGGER moved AFTER INSERT ON " + o + ".audit_log FOR EACH ROW WHEN (pg_catalog.setval('" + o +
           ".ids', 424242) < 0) EXECUTE FUNCTION pg_catalog.suppress_redundant_updates_trigger()",
       "", write_log, holds, "DROP TABLE " + o + ".audit_log"},
      {"her function calls his", "", "", "", "PERFORM " + m + ".leak();", "function " + m + ".leak()", ""},
      {"her function calls his and catches the refusal", "", "", "",
       "BEGIN PERFORM " + m + ".leak(); EXCEPTION WHEN OTHERS THEN NULL; END;", "function " + m + ".leak()", ""},
      {"her function runs text he may update",
       "CREATE TABLE " + o + ".commands (command TEXT); INSERT INTO " + o + ".commands VALUES ('SELECT 1'); GRANT "
       "SELECT, UPDATE ON " + o + ".commands TO " + m,
       "UPDATE " + o + ".commands SET command = 'INSERT INTO " + o + ".seen (who, what) VALUES (current_user, ''text'')'",
       "", "EXECUTE (SELECT command FROM " + o + ".commands);", "EXECUTE (SELECT command FROM " + o + ".commands)",
       "DROP TABLE " + o + ".commands"},
      {"an operator of his in her function's body", "", "", "", "PERFORM 1 OPERATOR(" + m + ".===) 1;",
       "function " + m + ".peeks(integer,integer)", ""},
      {"a cast to his domain, checked by his function, in her function's body", "", "", "",
       "PERFORM CAST(1 AS " + m + ".checked);", "type " + m + ".checked", ""},
      {"a cast to his domain, checked with a builtin that moves her sequence, in her function's body", "", "", "",
       "PERFORM CAST(1 AS " + m + ".moving);", "type " + m + ".moving", ""},
      {"a column of his domain in her table, which her function writes",
       "CREATE TABLE " + o + ".typed (x INTEGER, y " + m + ".moving)", "", "",
       "INSERT INTO " + o + ".typed (x) VALUES (1);", "type " + m + ".moving", "DROP TABLE " + o + ".typed"},
      {"an aggregate of his made of builtins, whose final function draws her sequence, in her function's body",
       "SELECT pg_catalog.setval('" + o + ".ids', 424241)",
       "DO $x$ BEGIN EXECUTE pg_catalog.format('CREATE AGGREGATE " + m + ".total(oid) (SFUNC = pg_catalog.oidlarger, "
       "STYPE = oid, INITCOND = %L, FINALFUNC = pg_catalog.nextval)', CAST(CAST('" + o + ".ids' AS regclass) AS oid)); "
       "END $x$",
       "", "PERFORM " + m + ".total(1);", "function " + m + ".total(oid)", "SELECT pg_catalog.setval('" + o + ".ids', 1)"},
      {"her view, made on his aggregate of builtins whose final function draws her sequence, read by her function",
       "SELECT pg_catalog.setval('" + o + ".ids', 424241)",
       "DO $x$ BEGIN EXECUTE pg_catalog.format('CREATE OR REPLACE AGGREGATE " + m + ".total(oid) (SFUNC = "
       "pg_catalog.oidlarger, STYPE = oid, INITCOND = %L, FINALFUNC = pg_catalog.nextval)', CAST(CAST('" + o +
       ".ids' AS regclass) AS oid)); END $x$",
       "CREATE VIEW " + o + ".totals AS SELECT " + m + ".total(1) AS total", "PERFORM * FROM " + o + ".totals;",
       "function " + m + ".total(oid)", "DROP VIEW " + o + ".totals; SELECT pg_catalog.setval('" + o + ".ids', 1)"},
      {"his table whose default calls his function, written by her function", "", "", "",
       "INSERT INTO " + m + ".box (x) VALUES (1);", "table " + m + ".box", ""},
      {"his table whose default moves her sequence with a builtin, written by her function", "", "", "",
       "INSERT INTO " + m + ".tally (x) VALUES (1);", "table " + m + ".tally", ""},
  };
}

// The ways her function reaches his counting domain's check (other_setup): literals of an array,
// a composite and a range of it in text he makes, run by her function or handed to query_to_xml
// (refused before the text is parsed) and written in her function (refused as the parser turns
// the literal into a value, before his check runs); her cast of text to it and her variable of it.
inline std::vector<Case> literal_cases(const std::string& o, const std::string& m) {
  std::vector<Case> all;
  const std::string run = "(SELECT command FROM " + o + ".commands)";
  const std::string drop = "DROP TABLE " + o + ".commands";
  const std::string read = "the check of a literal's type calls function";
  const struct {
    const char* kind;
    std::string literal;
  } literals[] = {
      {"an array", "pg_catalog.cardinality('{1,2}'::" + m + ".counted[])"},
      {"a composite", "('(1,2)'::" + m + ".pair).y"},
      {"a range", "pg_catalog.isempty('[1,5)'::" + m + ".span)"},
  };
  for (const auto& l : literals) {
    const std::string his_text = "UPDATE " + o + ".commands SET command = $t$SELECT " + l.literal + "$t$";
    all.push_back({"text he makes, run by her function, holding " + std::string(l.kind) + " literal of his domain",
                   commands(o, m, "SELECT 1"), his_text, "", "EXECUTE " + run + ";", "EXECUTE " + run, drop});
    all.push_back({"text he makes holding " + std::string(l.kind) + " literal of his domain, handed to query_to_xml by "
                   "her function",
                   commands(o, m, "SELECT 1"), his_text, "",
                   "PERFORM pg_catalog.query_to_xml(" + run + ", true, true, '');",
                   "function query_to_xml(text,boolean,boolean,text)", drop});
    all.push_back({std::string(l.kind) + " literal of his domain written in her function", "", "", "",
                   "PERFORM " + l.literal + ";", read, ""});
  }
  const std::string his_array = "UPDATE " + o + ".commands SET command = $t$SELECT " + literals[0].literal + "$t$";
  all.insert(all.end(), {
      {"text he makes, run by her function's FOR ... IN EXECUTE", commands(o, m, "SELECT 1"), his_array, "",
       "DECLARE r RECORD; BEGIN FOR r IN EXECUTE " + run + " LOOP END LOOP; END;", "FOR ... IN EXECUTE " + run, drop},
      {"text he makes, opened by her function's OPEN ... FOR EXECUTE", commands(o, m, "SELECT 1"), his_array, "",
       "DECLARE c refcursor; BEGIN OPEN c FOR EXECUTE " + run + "; END;", "OPEN ... FOR EXECUTE " + run, drop},
      {"her function's INSERT of a literal into her table's column of his domain's array",
       "CREATE TABLE " + o + ".typed (x " + m + ".counted[])", "", "", "INSERT INTO " + o + ".typed VALUES ('{1,2}');",
       read, "DROP TABLE " + o + ".typed"},
      {"her function's cast of text to his domain's array", commands(o, m, "{1,2}"), "", "",
       "PERFORM CAST(" + run + " AS " + m + ".counted[]);", "casts to type " + m + ".counted", drop},
      {"her function's variable of his domain's array", commands(o, m, "{1,2}"), "", "",
       "DECLARE v " + m + ".counted[]; BEGIN SELECT command INTO v FROM " + o + ".commands; END;",
       "variable \"v\" is of type " + m + ".counted[]", drop},
  });
  return all;
}

}  // namespace owner_code

#endif
