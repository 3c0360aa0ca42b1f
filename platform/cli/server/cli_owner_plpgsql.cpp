// PL/pgSQL inside the administrator's switch, seen through the instrumentation plug-in PL/pgSQL
// offers (the rendezvous variable "PLpgSQL_plugin"), chained with one that was there before.
//
// - A dynamic statement (EXECUTE, OPEN ... FOR EXECUTE, RETURN QUERY EXECUTE, FOR ... IN
//   EXECUTE) is refused as it starts, before the expression that makes its text is evaluated:
//   the text may come from anyone who can write what the owner's code reads, and its parse alone
//   runs code (the input of its literals). The refusal is an error the owner's code may catch;
//   the parse check behind it (check_switched_parse) stays.
// - A function whose variable, argument or result is of a type that holds a domain of a role
//   neither the owner nor the system's is refused as it starts, before its variables are set:
//   every assignment would run his check as the owner. It holds the table back.
// - Once the owner's code has run out of time, every statement it starts is refused.
//
// PL/pgSQL keeps one plug-in a session: one loaded after this module takes the slot and drops
// these checks. The switch then runs nothing of the owner's (owner_code_enters refuses it, the
// table held back), and inside the switch nothing is loaded.
#include "cli/server/cli_owner_run.h"

extern "C" {
#include "access/transam.h"
#include "catalog/pg_proc.h"
#include "plpgsql.h"
}

namespace gvbclisrv {

namespace {

PLpgSQL_plugin* next_plugin = nullptr;

// A statement of text made at run time: its kind and the expression that makes its text, or null.
const PLpgSQL_expr* dynamic_text(const PLpgSQL_stmt* statement, const char** kind) {
  switch (statement->cmd_type) {
    case PLPGSQL_STMT_DYNEXECUTE:
      *kind = "EXECUTE";
      return reinterpret_cast<const PLpgSQL_stmt_dynexecute*>(statement)->query;
    case PLPGSQL_STMT_DYNFORS:
      *kind = "FOR ... IN EXECUTE";
      return reinterpret_cast<const PLpgSQL_stmt_dynfors*>(statement)->query;
    case PLPGSQL_STMT_RETURN_QUERY:
      *kind = "RETURN QUERY EXECUTE";
      return reinterpret_cast<const PLpgSQL_stmt_return_query*>(statement)->dynquery;
    case PLPGSQL_STMT_OPEN:
      *kind = "OPEN ... FOR EXECUTE";
      return reinterpret_cast<const PLpgSQL_stmt_open*>(statement)->dynquery;
    default:
      return nullptr;
  }
}

void statement_begins(PLpgSQL_execstate* state, PLpgSQL_stmt* statement);
void function_set_up(PLpgSQL_execstate* state, PLpgSQL_function* function);

PLpgSQL_plugin plugin = {function_set_up, nullptr, nullptr, statement_begins, nullptr,
                         nullptr,         nullptr, nullptr, nullptr,          nullptr};

void statement_begins(PLpgSQL_execstate* state, PLpgSQL_stmt* statement) {
  if (next_plugin && next_plugin->stmt_beg) next_plugin->stmt_beg(state, statement);
  if (!OidIsValid(switched_owner())) return;
  refuse_past_the_bound();
  const char* kind = "";
  if (const PLpgSQL_expr* text = dynamic_text(statement, &kind))
    hold_back_in_switch(psprintf("its change runs a statement of text made at run time%s, not one written in a "
                                 "function: %s %s (line %d)",
                                 in_function(), kind, excerpt(text->query), statement->lineno),
                        false);
}

// The declared type of a variable (none for a row, whose fields are variables of their own).
Oid declared_type(const PLpgSQL_datum* datum) {
  switch (datum->dtype) {
    case PLPGSQL_DTYPE_VAR:
    case PLPGSQL_DTYPE_PROMISE:
      return reinterpret_cast<const PLpgSQL_var*>(datum)->datatype->typoid;
    case PLPGSQL_DTYPE_REC:
      return reinterpret_cast<const PLpgSQL_rec*>(datum)->rectypeid;
    default:
      return InvalidOid;
  }
}

void refuse_foreign_type(const PLpgSQL_function* function, const char* what, Oid type, Oid owner) {
  const Oid domain = foreign_domain(type, owner);
  if (!OidIsValid(domain)) return;
  hold_back_in_switch(psprintf("its change runs function %s, whose %s is of %s, which holds %s of role %s, neither "
                               "its owner nor the system",
                               function->fn_signature, what, type_name(type), type_name(domain),
                               role_name(type_owner(domain))),
                      true);
}

void function_set_up(PLpgSQL_execstate* state, PLpgSQL_function* function) {
  if (next_plugin) {
    // What PL/pgSQL filled in for this plug-in is the next one's too.
    next_plugin->error_callback = plugin.error_callback;
    next_plugin->assign_expr = plugin.assign_expr;
    next_plugin->assign_value = plugin.assign_value;
    next_plugin->eval_datum = plugin.eval_datum;
    next_plugin->cast_value = plugin.cast_value;
    if (next_plugin->func_setup) next_plugin->func_setup(state, function);
  }
  const Oid owner = switched_owner();
  if (!OidIsValid(owner)) return;
  refuse_past_the_bound();
  for (int i = 0; i < function->ndatums; ++i) {
    const PLpgSQL_datum* datum = function->datums[i];
    const Oid type = declared_type(datum);
    if (OidIsValid(type))
      refuse_foreign_type(function,
                          psprintf("variable \"%s\"", reinterpret_cast<const PLpgSQL_variable*>(datum)->refname), type,
                          owner);
  }
  refuse_foreign_type(function, "result", function->fn_rettype, owner);
}

void function_begins(PLpgSQL_execstate* state, PLpgSQL_function* function) { next_plugin->func_beg(state, function); }
void function_ends(PLpgSQL_execstate* state, PLpgSQL_function* function) { next_plugin->func_end(state, function); }
void statement_ends(PLpgSQL_execstate* state, PLpgSQL_stmt* statement) { next_plugin->stmt_end(state, statement); }

}  // namespace

void guard_plpgsql_statements() {
  auto** variable = reinterpret_cast<PLpgSQL_plugin**>(find_rendezvous_variable("PLpgSQL_plugin"));
  next_plugin = *variable;
  if (next_plugin) {
    plugin.func_beg = next_plugin->func_beg ? function_begins : nullptr;
    plugin.func_end = next_plugin->func_end ? function_ends : nullptr;
    plugin.stmt_end = next_plugin->stmt_end ? statement_ends : nullptr;
  }
  *variable = &plugin;
}

bool plpgsql_checks_in_force() {
  return *find_rendezvous_variable("PLpgSQL_plugin") == static_cast<void*>(&plugin);
}

const char* running_system_routine() {
  if (!plugin.error_callback) return nullptr;
  for (const ErrorContextCallback* frame = error_context_stack; frame; frame = frame->previous)
    if (frame->callback == plugin.error_callback) {
      const auto* state = static_cast<const PLpgSQL_execstate*>(frame->arg);
      if (!state || !state->func) return nullptr;
      const Oid owner = cached_oid(PROCOID, state->func->fn_oid, &FormData_pg_proc::proowner);
      return system_role(owner) ? state->func->fn_signature : nullptr;
    }
  return nullptr;
}

}  // namespace gvbclisrv
