-- The CLI's server side (module gvbclisrv): a query's cursor opened from the session's own
-- prepared statement with its first rows, and a cursor's next rows, sent straight onto the
-- wire. Both run with the caller's rights on the caller's own session; every user may call
-- them.
CREATE SCHEMA IF NOT EXISTS gvbcli;
GRANT USAGE ON SCHEMA gvbcli TO PUBLIC;
CREATE OR REPLACE FUNCTION gvbcli.fetch_rows(text, integer) RETURNS SETOF record
  VOLATILE LANGUAGE C AS 'gvbclisrv', 'gvbcli_fetch_rows';
CREATE OR REPLACE FUNCTION gvbcli.open_rows(text, text, boolean, integer) RETURNS SETOF record
  VOLATILE LANGUAGE C AS 'gvbclisrv', 'gvbcli_open_rows';
CREATE OR REPLACE FUNCTION gvbcli.open_rows(text, text, boolean, integer, VARIADIC "any") RETURNS SETOF record
  VOLATILE LANGUAGE C AS 'gvbclisrv', 'gvbcli_open_rows';
-- The check of a statement the CLI kept prepared before a handle takes it over (its plan made
-- valid again, the caller's rights), with the catalogue facts of its result columns, read for
-- the tables it reads now. (Its earlier form took the tables of the first prepare.)
DROP FUNCTION IF EXISTS gvbcli.check_statement(text, oid[]);
CREATE OR REPLACE FUNCTION gvbcli.check_statement(text)
  RETURNS TABLE(place integer, table_oid oid, column_number integer, not_null boolean, table_name text,
                schema_name text)
  VOLATILE LANGUAGE C AS 'gvbclisrv', 'gvbcli_check_kept_statement';
-- A change of one table run with its owner's rights, in a security-restricted operation; the
-- caller's own rights must cover the whole statement.
CREATE OR REPLACE PROCEDURE gvbcli.run_as_owner(regclass, text)
  LANGUAGE C AS 'gvbclisrv', 'gvbcli_run_as_owner';
-- The catalogue procedures' C declarations. Only a superuser may declare a C routine, and the
-- administrator is none: it declares the procedure with a placeholder body and this procedure,
-- the cluster's superuser's, gives it its entry point of the procedure library. Only the
-- session user's own procedure of that name, without defaults, in a schema the session user
-- may create in, gets one; the signature stays the caller's (each entry point refuses a
-- declaration it does not take); the owner stays the caller.
CREATE OR REPLACE PROCEDURE gvbcli.bind_c_procedure(procedure_name text, library text, entry text)
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  routine oid := to_regproc(procedure_name);
  p record;
BEGIN
  IF library IS DISTINCT FROM 'gvbsrvsp' OR entry !~ '^gvb_[a-z_]+$' THEN
    RAISE EXCEPTION 'only the procedure library''s catalogue procedures are declared here' USING ERRCODE = '42501';
  END IF;
  IF routine IS NULL THEN
    RAISE EXCEPTION 'procedure % does not exist', procedure_name USING ERRCODE = '42883';
  END IF;
  SELECT r.proname, r.prokind, r.pronargdefaults, r.proowner, n.nspname, n.oid AS schema, l.lanname
    INTO p FROM pg_proc r JOIN pg_namespace n ON n.oid = r.pronamespace JOIN pg_language l ON l.oid = r.prolang
   WHERE r.oid = routine;
  IF p.proname <> entry OR p.prokind <> 'p' OR p.pronargdefaults <> 0 OR p.lanname <> 'plpgsql'
     OR p.proowner <> (SELECT oid FROM pg_roles WHERE rolname = session_user)
     OR NOT has_schema_privilege(session_user, p.schema, 'CREATE') THEN
    RAISE EXCEPTION 'procedure % is not the caller''s placeholder of entry %', procedure_name, entry
      USING ERRCODE = '42501';
  END IF;
  EXECUTE format('CREATE OR REPLACE PROCEDURE %I.%I(%s) LANGUAGE C SECURITY DEFINER AS %L, %L', p.nspname,
                 p.proname, pg_get_function_arguments(routine), library, entry);
END $$;
REVOKE ALL ON PROCEDURE gvbcli.bind_c_procedure(text, text, text) FROM PUBLIC;
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'gvb') THEN
    GRANT EXECUTE ON PROCEDURE gvbcli.bind_c_procedure(text, text, text) TO gvb;
  END IF;
END $$;
