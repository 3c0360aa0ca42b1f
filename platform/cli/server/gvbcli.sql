-- The CLI's server side (module gvbclisrv): a query's cursor opened from the session's own
-- prepared statement with its first rows, and a cursor's next rows, sent straight onto the
-- wire. Both run with the caller's rights on the caller's own session; every user may call
-- them.
-- The cluster's superuser loads this into databases the administrator owns: every name it reads
-- is qualified, the search path pinned, and it writes into the schema only while the schema is a
-- superuser's (one of the administrator's own would hand the superuser's work to its objects).
SET search_path = pg_catalog, pg_temp;
CREATE SCHEMA IF NOT EXISTS gvbcli;
DO $$
DECLARE
  owner pg_catalog.pg_roles;
BEGIN
  SELECT r.* INTO owner FROM pg_catalog.pg_namespace n JOIN pg_catalog.pg_roles r ON r.oid = n.nspowner
   WHERE n.nspname = 'gvbcli';
  IF NOT owner.rolsuper THEN
    RAISE EXCEPTION 'schema gvbcli of database % belongs to role %, not to a superuser: nothing is loaded there',
      pg_catalog.current_database(), owner.rolname USING ERRCODE = '42501';
  END IF;
END $$;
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
-- The changes of a registration's versioned tables that the state tree's work and the versioned
-- row operations make: one of the module's own fixed statements (form) on the tables the
-- registration (its id in the administrator's table_registry) names, with the target state,
-- two state lists, another state and row ids as parameters. No statement text and no table is
-- taken from a caller. change_versioned runs the statement as its caller, with the caller's
-- rights (a user's own work, as when the user writes the tables directly): every user may call
-- it. change_versioned_as_owner, the administrator's maintenance of another's tables, runs it
-- as the tables' owner in a security-restricted operation once the tables are locked and
-- checked: the administrator's alone.
DROP PROCEDURE IF EXISTS gvbcli.run_as_owner(regclass, text);
DROP PROCEDURE IF EXISTS gvbcli.change_versioned(integer, regclass, regclass, regclass, regclass, text, integer,
                                                 integer[], integer[]);
CREATE OR REPLACE PROCEDURE gvbcli.change_versioned(form integer, registration integer, target integer,
                                                    list1 integer[], list2 integer[], other integer,
                                                    row_ids integer[])
  LANGUAGE C AS 'gvbclisrv', 'gvbcli_change_versioned';
CREATE OR REPLACE PROCEDURE gvbcli.change_versioned_as_owner(form integer, registration integer, target integer,
                                                             list1 integer[], list2 integer[], other integer,
                                                             row_ids integer[])
  LANGUAGE C AS 'gvbclisrv', 'gvbcli_change_versioned_as_owner';
REVOKE ALL ON PROCEDURE gvbcli.change_versioned_as_owner(integer, integer, integer, integer[], integer[], integer,
                                                         integer[]) FROM PUBLIC;
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'gvb') THEN
    GRANT EXECUTE ON PROCEDURE gvbcli.change_versioned_as_owner(integer, integer, integer, integer[], integer[],
                                                                integer, integer[]) TO gvb;
  END IF;
END $$;
-- The administrator's deletion of another user's table: the registration's business table (the
-- registration its id in the administrator's table_registry), and the functions made for its
-- triggers and its layers' triggers in the owner's schema that a drop leaves behind, dropped as
-- their owner in a security-restricted operation once the table is locked and checked, every
-- object found from the catalogue in the owner's schema alone. No name is taken from a caller.
-- The administrator's alone.
CREATE OR REPLACE PROCEDURE gvbcli.drop_table_as_owner(registration integer)
  LANGUAGE C AS 'gvbclisrv', 'gvbcli_drop_table_as_owner';
REVOKE ALL ON PROCEDURE gvbcli.drop_table_as_owner(integer) FROM PUBLIC;
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'gvb') THEN
    GRANT EXECUTE ON PROCEDURE gvbcli.drop_table_as_owner(integer) TO gvb;
  END IF;
END $$;
-- One run of the administrator's maintenance (a compression, a trim, a deletion of states), begun
-- and ended by its server: inside it each owner's code has one bound over all her tables
-- (gvbcli.owner_code_seconds); outside, each change has one. The administrator's alone.
CREATE OR REPLACE FUNCTION gvbcli.maintenance_run(begins boolean) RETURNS boolean
  VOLATILE LANGUAGE C AS 'gvbclisrv', 'gvbcli_maintenance_run';
REVOKE ALL ON FUNCTION gvbcli.maintenance_run(boolean) FROM PUBLIC;
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'gvb') THEN
    GRANT EXECUTE ON FUNCTION gvbcli.maintenance_run(boolean) TO gvb;
  END IF;
END $$;
-- The administrator's work on a user's log files (their two tables in the schema of the
-- user's name): the records (all, one by name, those of a registration), the row ids of one
-- log file, and one change (1 create, 2 delete, 3 alter the flags, 4 empty, 5 append ids, 6
-- remove ids, 7 count), each a fixed statement run as the tables' owner once they are locked and
-- checked, as the versioned changes of the administrator are: the administrator's alone.
CREATE OR REPLACE FUNCTION gvbcli.logfiles_as_owner(owner text, name text, registration integer)
  RETURNS TABLE (logfile_name varchar, logfile_id integer, logfile_data_id integer, registration_id integer,
                 flags integer, session_tag integer)
  VOLATILE LANGUAGE C AS 'gvbclisrv', 'gvbcli_logfiles_as_owner';
CREATE OR REPLACE FUNCTION gvbcli.logfile_ids_as_owner(owner text, data_id integer) RETURNS SETOF integer
  VOLATILE LANGUAGE C AS 'gvbclisrv', 'gvbcli_logfile_ids_as_owner';
CREATE OR REPLACE FUNCTION gvbcli.change_logfile_as_owner(form integer, owner text, name text, arguments bigint[],
                                                          ids integer[]) RETURNS bigint
  VOLATILE LANGUAGE C AS 'gvbclisrv', 'gvbcli_change_logfile_as_owner';
REVOKE ALL ON FUNCTION gvbcli.logfiles_as_owner(text, text, integer) FROM PUBLIC;
REVOKE ALL ON FUNCTION gvbcli.logfile_ids_as_owner(text, integer) FROM PUBLIC;
REVOKE ALL ON FUNCTION gvbcli.change_logfile_as_owner(integer, text, text, bigint[], integer[]) FROM PUBLIC;
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'gvb') THEN
    GRANT EXECUTE ON FUNCTION gvbcli.logfiles_as_owner(text, text, integer) TO gvb;
    GRANT EXECUTE ON FUNCTION gvbcli.logfile_ids_as_owner(text, integer) TO gvb;
    GRANT EXECUTE ON FUNCTION gvbcli.change_logfile_as_owner(integer, text, text, bigint[], integer[]) TO gvb;
  END IF;
END $$;
-- Who calls the system's routines: inside the administrator's maintenance switched to a table's
-- owner, that owner (never the administrator whose session it is); else the session's user.
CREATE OR REPLACE FUNCTION gvbcli.calling_role() RETURNS oid
  VOLATILE LANGUAGE C AS 'gvbclisrv', 'gvbcli_calling_role';
-- The ids of users' objects that the system hands out (0 the row ids of a registration whose row
-- ids the system keeps, 1 the feature ids of a layer, 2 and 3 the raster and band ids of a raster
-- column), from the administrator's sequences. draw_ids: the first of a run of fresh ids for one
-- who may insert into the object's table, above what its tables hold (read by the routine itself);
-- return_ids: the ids from first on of the session's last draw go back while nothing was drawn
-- after them; ids_stored_ok: the check that guards a column whose ids the system hands out (one
-- who is not the table's owner stores only ids his own session drew, or one a row holds already;
-- nobody writes a table of an inheritance hierarchy with the object's, a row without an id either);
-- guard_ids: that check added where it is missing, by the table's owner or the administrator's
-- own session (with wait, the request that makes the object waits for its tables within its
-- bound; without, a table another session holds is left). Each
-- checks its caller: every user may call them.
CREATE OR REPLACE FUNCTION gvbcli.draw_ids(kind integer, object integer, wanted integer) RETURNS bigint
  VOLATILE LANGUAGE C AS 'gvbclisrv', 'gvbcli_draw_ids';
CREATE OR REPLACE FUNCTION gvbcli.return_ids(kind integer, object integer, first bigint) RETURNS boolean
  VOLATILE LANGUAGE C AS 'gvbclisrv', 'gvbcli_return_ids';
CREATE OR REPLACE FUNCTION gvbcli.ids_stored_ok(kind integer, object integer, stored_in oid, id integer)
  RETURNS boolean VOLATILE CALLED ON NULL INPUT LANGUAGE C AS 'gvbclisrv', 'gvbcli_ids_stored_ok';
CREATE OR REPLACE FUNCTION gvbcli.guard_ids(kind integer, object integer) RETURNS boolean
  VOLATILE LANGUAGE C AS 'gvbclisrv', 'gvbcli_guard_ids';
CREATE OR REPLACE FUNCTION gvbcli.guard_ids(kind integer, object integer, wait boolean) RETURNS boolean
  VOLATILE LANGUAGE C AS 'gvbclisrv', 'gvbcli_guard_ids';
-- ids_unchanged: the check sent last before a commit whose rows carry drawn ids, each object's
-- source read anew and compared with the one its ids came from (refused, 40001, when another
-- connection set it anew or deleted it since and a row of the transaction carries its ids). It
-- reads what every login may read in pg_class.
CREATE OR REPLACE FUNCTION gvbcli.ids_unchanged(kinds integer[], objects integer[], expected bigint[])
  RETURNS text VOLATILE LANGUAGE C AS 'gvbclisrv', 'gvbcli_ids_unchanged';
-- A read-only connection's log-file window: from the call to the transaction's end no statement
-- reads or changes a user's table that carries a user's code. It only restricts: every user may
-- call it.
CREATE OR REPLACE FUNCTION gvbcli.log_window() RETURNS boolean
  VOLATILE LANGUAGE C AS 'gvbclisrv', 'gvbcli_log_window';
-- The catalogue procedures' C declarations. Only a superuser may declare a C routine, and the
-- administrator is none: it declares the procedure with a placeholder body and this procedure,
-- the cluster's superuser's, gives it its entry point of the procedure library. Only the
-- caller's own procedure of that name, without defaults, in a schema the caller may create in,
-- gets one (the caller: gvbcli.calling_role(), never the administrator inside its maintenance
-- switched to a table's owner); the signature stays the caller's (each entry point refuses a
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
     OR p.proowner <> gvbcli.calling_role()
     OR NOT has_schema_privilege(gvbcli.calling_role(), p.schema, 'CREATE') THEN
    RAISE EXCEPTION 'procedure % is not the caller''s placeholder of entry %', procedure_name, entry
      USING ERRCODE = '42501';
  END IF;
  EXECUTE format('CREATE OR REPLACE PROCEDURE %I.%I(%s) LANGUAGE C SECURITY DEFINER AS %L, %L', p.nspname,
                 p.proname, pg_get_function_arguments(routine), library, entry);
END $$;
REVOKE ALL ON PROCEDURE gvbcli.bind_c_procedure(text, text, text) FROM PUBLIC;
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'gvb') THEN
    GRANT EXECUTE ON PROCEDURE gvbcli.bind_c_procedure(text, text, text) TO gvb;
  END IF;
END $$;
-- Plain login roles for the administrator, which holds no CREATEROLE (in PostgreSQL 15 that
-- right grants predefined roles such as pg_execute_server_program, a road to the cluster's
-- operating-system account). create_login_role and drop_login_role run as their caller, the
-- administrative role gvb, which they check (gvbcli.calling_role(): inside the administrator's
-- maintenance switched to a table's owner, that owner, who is refused): they read what the
-- system's catalogue of the current database holds under the name with the administrator's own
-- rights (catalogue_rows_of) and hand it to create_plain_role and drop_plain_role, the cluster's
-- superuser's, which do the one thing the administrator may not: make a LOGIN role without any
-- other attribute, and when asked its own schema of its name in the current database (the
-- administrator is never made a member of it: a user's work is done by connecting as the user);
-- drop a role only while it is such a plain role. A name is refused, never cut: past the 31
-- bytes of the system's name fields or the 30 characters of a layer's owner at the creation,
-- past PostgreSQL's 63 bytes at the drop. EXECUTE on them for the administrator alone.
-- Its earlier form granted the role to the administrator ("administrator_member").
DO $$
BEGIN
  IF (SELECT p.proargnames[3] FROM pg_catalog.pg_proc p
       WHERE p.oid = pg_catalog.to_regprocedure('gvbcli.create_login_role(text, text, boolean)')) <> 'own_schema' THEN
    DROP PROCEDURE gvbcli.create_login_role(text, text, boolean);
  END IF;
END $$;
-- The rows the system's catalogue of the current database (schemas gvb and db2gse) keeps under a
-- login's identity (its name with A to Z in upper case, as the system writes an owner), in words
-- naming each: null when there are none. Read with the caller's rights, never a superuser's: the
-- tables are the administrator's, and a superuser who read them could run its code.
CREATE OR REPLACE FUNCTION gvbcli.catalogue_rows_of(identity text) RETURNS text
  LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  kind record;
  found text;
  parts text[] := '{}';
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles r WHERE r.rolname = current_user AND r.rolsuper) THEN
    RAISE EXCEPTION 'the system''s catalogue is not read with a superuser''s rights' USING ERRCODE = '42501';
  END IF;
  -- Every owner column of the catalogue: its table, the owner, the words and order of its rows,
  -- and which rows other words name already (the Spatial Extender's rows of a layer).
  FOR kind IN SELECT * FROM (VALUES
      ('gvb.table_registry', 'owner', 'registered tables', 'owner || ''.'' || table_name', 'table_name', NULL),
      ('gvb.layers', 'owner', 'layers', 'owner || ''.'' || table_name || ''.'' || spatial_column', 'layer_id', NULL),
      ('gvb.raster_columns', 'owner', 'raster columns', 'owner || ''.'' || table_name || ''.'' || raster_column',
       'rastercolumn_id', NULL),
      ('gvb.states', 'owner', 'states', 'state_id::text', 'state_id', NULL),
      ('gvb.versions', 'owner', 'versions', 'owner || ''.'' || name', 'name', NULL),
      ('gvb.versions', 'parent_owner', 'versions of others made from its versions', 'owner || ''.'' || name', 'name',
       NULL),
      ('gvb.locators', 'owner', 'locators', 'owner || ''.'' || name', 'name', NULL),
      ('gvb.metadata', 'object_owner', 'metadata records',
       'record_id || '' of '' || object_owner || ''.'' || object_name', 'record_id', NULL),
      ('db2gse.gse_layer', 'upper(layer_schema COLLATE ucs_basic)', 'registered spatial columns',
       'layer_schema || ''.'' || layer_table || ''.'' || layer_column', 'layer_table',
       CASE WHEN to_regclass('gvb.layers') IS NOT NULL THEN
         'SELECT 1 FROM gvb.layers l WHERE l.owner = $1 AND upper(l.table_name COLLATE ucs_basic) = '
         'upper(r.layer_table COLLATE ucs_basic) AND upper(l.spatial_column COLLATE ucs_basic) = '
         'upper(r.layer_column COLLATE ucs_basic)' END),
      ('db2gse.gse_layer_geom', 'upper(f_table_schema COLLATE ucs_basic)', 'geometry columns',
       'f_table_schema || ''.'' || f_table_name || ''.'' || f_geometry_column', 'f_table_name',
       'SELECT 1 FROM db2gse.gse_layer g WHERE g.layer_schema = r.f_table_schema AND g.layer_table = r.f_table_name '
       'AND g.layer_column = r.f_geometry_column'))
      AS k (table_name, owner_column, words, row_words, row_order, named_elsewhere)
  LOOP
    CONTINUE WHEN to_regclass(kind.table_name) IS NULL;
    EXECUTE format('SELECT string_agg(%s, '', '' ORDER BY %s) FROM %s r WHERE %s = $1 AND NOT EXISTS (%s)',
                   kind.row_words, kind.row_order, kind.table_name, kind.owner_column,
                   coalesce(kind.named_elsewhere, 'SELECT WHERE false'))
      INTO found USING identity;
    IF found IS NOT NULL THEN
      parts := parts || (kind.words || ' ' || found);
    END IF;
  END LOOP;
  RETURN nullif(array_to_string(parts, '; '), '');
END $$;
CREATE OR REPLACE PROCEDURE gvbcli.create_plain_role(role_name text, password text, own_schema boolean,
                                                     catalogue_rows text)
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  -- User names ignore case: a login names its role in lower case.
  folded text := translate(role_name, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz');
BEGIN
  IF pg_get_userbyid(gvbcli.calling_role()) <> 'gvb' THEN
    RAISE EXCEPTION 'only the administrator makes roles here' USING ERRCODE = '42501';
  END IF;
  -- A login's name travels in the system's 32-byte name fields (a user, an owner), which keep 31
  -- bytes and a terminator, and stands as its layers' owner in a column of 30 characters: a
  -- longer one would be cut to another name there, or not stored.
  IF octet_length(role_name) > 31 THEN
    RAISE EXCEPTION 'role name % is longer than 31 bytes, the most a login name may hold (the system''s name fields '
                    'keep 31 bytes)', quote_literal(role_name) USING ERRCODE = '42622';
  END IF;
  IF char_length(role_name) > 30 THEN
    RAISE EXCEPTION 'role name % is longer than 30 characters, the most a login name may hold (a layer''s owner '
                    'keeps 30)', quote_literal(role_name) USING ERRCODE = '42622';
  END IF;
  IF role_name IS NULL OR role_name = '' OR folded ~ '^pg_'
     OR folded IN ('gvb', 'gvb_super', 'gvb_catalogue', 'db2gse') THEN
    RAISE EXCEPTION 'role name % is not one of a plain user', role_name USING ERRCODE = '42602';
  END IF;
  -- The system writes a user's name into its SQL as the name of his schema and of his objects'
  -- owner: it must read there as a plain name and nothing else. The database's scanner takes
  -- every character beyond ASCII as one of a name and folds only A to Z, as the login does.
  IF folded !~ '^([a-z_]|[^\x01-\x7f])([a-z0-9_]|[^\x01-\x7f])*$' THEN
    RAISE EXCEPTION 'role name % may hold only letters (A to Z in either case, or any character beyond ASCII such '
                    'as an accented letter), digits and underscores, and not begin with a digit',
                    quote_literal(role_name) USING ERRCODE = '42602';
  END IF;
  IF folded IN ('public', 'none') OR EXISTS (SELECT 1 FROM pg_get_keywords() k WHERE k.word = folded AND k.catcode <> 'U') THEN
    RAISE EXCEPTION 'role name % is a word SQL reserves', quote_literal(role_name) USING ERRCODE = '42602';
  END IF;
  -- The password a connection takes: 31 bytes in the client's field, no at sign, which the
  -- listener refuses in a login. (A null one makes a role that cannot connect: a grantee only.)
  IF octet_length(password) > 31 THEN
    RAISE EXCEPTION 'the password is longer than 31 bytes, the most a connection carries' USING ERRCODE = '22023';
  END IF;
  IF strpos(password, '@') > 0 THEN
    RAISE EXCEPTION 'the password holds an at sign (@), which a connection through the listener refuses'
      USING ERRCODE = '22023';
  END IF;
  -- Rows an earlier login of the name left (dropped by an older build, or outside the system):
  -- the system knows an owner by the name alone, so a new login of it would own them.
  IF catalogue_rows IS NOT NULL AND NOT EXISTS (SELECT 1 FROM pg_roles r WHERE r.rolname = folded) THEN
    RAISE EXCEPTION 'role name % still owns rows of the system''s catalogue, which a login made under it would own: '
                    '%; nothing was made: the administrator deletes them first', quote_literal(role_name),
                    catalogue_rows USING ERRCODE = '42710';
  END IF;
  EXECUTE format('CREATE ROLE %I LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS INHERIT '
                 'PASSWORD %L', folded, password);
  IF own_schema THEN
    EXECUTE format('CREATE SCHEMA %I AUTHORIZATION %I', folded, folded);
  END IF;
END $$;
CREATE OR REPLACE PROCEDURE gvbcli.create_login_role(role_name text, password text, own_schema boolean)
  LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF pg_get_userbyid(gvbcli.calling_role()) <> 'gvb' THEN
    RAISE EXCEPTION 'only the administrator makes roles here' USING ERRCODE = '42501';
  END IF;
  CALL gvbcli.create_plain_role(role_name, password, own_schema, gvbcli.catalogue_rows_of(
    translate(role_name, 'abcdefghijklmnopqrstuvwxyz', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ')));
END $$;
-- The use of a schema that a grant through the system gave a grantee who lacked it (a role, or
-- PUBLIC as grantee 0), recorded in the grant's own transaction with every right the grantee
-- could reach in the schema then: the revoke through the system takes the use back only while the
-- record stands and nothing he reaches there now is missing from it. Only the routines below
-- reach the table.
CREATE TABLE IF NOT EXISTS gvbcli.schema_uses_given (
  schema_oid oid NOT NULL,
  grantee oid NOT NULL,
  rights text[] NOT NULL,
  PRIMARY KEY (schema_oid, grantee));
REVOKE ALL ON TABLE gvbcli.schema_uses_given FROM PUBLIC;
-- Every right a grantee (0 for PUBLIC) reaches in a schema, held by him, by PUBLIC or by a role he
-- is a member of: on its tables, views and sequences, their columns, its routines (EXECUTE,
-- PUBLIC's by default) and types (USAGE; tables' row types and automatic array types left out,
-- which come with what makes them); and every other object the schema holds, which no access list
-- guards, so that anyone who may use the schema uses it (an operator, a collation, a text search
-- configuration or dictionary, a conversion, an operator class or family, a statistics object,
-- and whatever else the database records as living there: each object that depends on the schema
-- and is not a table, routine or type).
CREATE OR REPLACE FUNCTION gvbcli.schema_rights(schema_id oid, grantee_id oid) RETURNS text[]
  LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
  WITH holders AS (
    SELECT CAST(0 AS oid) AS holder
    UNION SELECT r.oid FROM pg_roles r WHERE grantee_id <> 0 AND pg_has_role(grantee_id, r.oid, 'MEMBER'))
  SELECT COALESCE(array_agg(DISTINCT x ORDER BY x), '{}') FROM (
    SELECT 'relation ' || c.oid || ' ' || a.privilege_type
      FROM pg_class c, aclexplode(COALESCE(c.relacl, acldefault(CAST(CASE WHEN c.relkind = 'S' THEN 's' ELSE 'r' END
                                                                      AS "char"), c.relowner))) a
     WHERE c.relnamespace = schema_id AND a.grantee IN (SELECT holder FROM holders)
    UNION ALL
    SELECT 'column ' || t.attrelid || ' ' || t.attnum || ' ' || a.privilege_type
      FROM pg_class c JOIN pg_attribute t ON t.attrelid = c.oid, aclexplode(t.attacl) a
     WHERE c.relnamespace = schema_id AND t.attacl IS NOT NULL AND NOT t.attisdropped
       AND a.grantee IN (SELECT holder FROM holders)
    UNION ALL
    SELECT 'routine ' || p.oid || ' ' || a.privilege_type
      FROM pg_proc p, aclexplode(COALESCE(p.proacl, acldefault('f', p.proowner))) a
     WHERE p.pronamespace = schema_id AND a.grantee IN (SELECT holder FROM holders)
    UNION ALL
    SELECT 'type ' || t.oid || ' ' || a.privilege_type
      FROM pg_type t, aclexplode(COALESCE(t.typacl, acldefault('T', t.typowner))) a
     WHERE t.typnamespace = schema_id AND a.grantee IN (SELECT holder FROM holders)
       AND NOT EXISTS (SELECT 1 FROM pg_class r WHERE r.oid = t.typrelid AND r.relkind <> 'c')
       AND NOT EXISTS (SELECT 1 FROM pg_type e WHERE e.typarray = t.oid)
    UNION ALL
    SELECT 'object ' || d.classid || ' ' || d.objid || ' ' || d.objsubid
      FROM pg_depend d
     WHERE d.refclassid = CAST('pg_namespace' AS regclass) AND d.refobjid = schema_id
       AND d.classid NOT IN (CAST('pg_class' AS regclass), CAST('pg_proc' AS regclass),
                             CAST('pg_type' AS regclass))) rights (x) $$;
REVOKE ALL ON FUNCTION gvbcli.schema_rights(oid, oid) FROM PUBLIC;
-- The grantee of the two routines below: 0 for PUBLIC (a null name), else the role's oid; null
-- for a name no role has. The caller must hold the rights of the schema's owner (as the one who
-- gives or takes its use), else 42501. Records of schemas or roles that are gone are dropped
-- (those other sessions hold are left for later).
CREATE OR REPLACE FUNCTION gvbcli.schema_use_grantee(schema_id oid, grantee_name text) RETURNS oid
  LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  schema_owner oid := (SELECT n.nspowner FROM pg_namespace n WHERE n.oid = schema_id);
BEGIN
  IF schema_owner IS NULL OR NOT pg_has_role(gvbcli.calling_role(), schema_owner, 'USAGE') THEN
    RAISE EXCEPTION 'only the owner of a schema records or takes back the use of it a grant gave'
      USING ERRCODE = '42501';
  END IF;
  DELETE FROM gvbcli.schema_uses_given g WHERE g.ctid IN (
    SELECT s.ctid FROM gvbcli.schema_uses_given s
     WHERE NOT EXISTS (SELECT 1 FROM pg_namespace n WHERE n.oid = s.schema_oid)
        OR (s.grantee <> 0 AND NOT EXISTS (SELECT 1 FROM pg_roles r WHERE r.oid = s.grantee))
       FOR UPDATE SKIP LOCKED);
  IF grantee_name IS NULL THEN
    RETURN 0;
  END IF;
  RETURN (SELECT r.oid FROM pg_roles r WHERE r.rolname = grantee_name);
END $$;
REVOKE ALL ON FUNCTION gvbcli.schema_use_grantee(oid, text) FROM PUBLIC;
CREATE OR REPLACE FUNCTION gvbcli.holds_schema_use_entry(schema_id oid, grantee_id oid) RETURNS boolean
  LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
  SELECT EXISTS (SELECT 1 FROM pg_namespace n, aclexplode(n.nspacl) a
                  WHERE n.oid = schema_id AND a.grantee = grantee_id AND a.privilege_type = 'USAGE') $$;
REVOKE ALL ON FUNCTION gvbcli.holds_schema_use_entry(oid, oid) FROM PUBLIC;
-- Records that the grant running in the caller's transaction gave the grantee the schema's use,
-- with the rights he reaches there now (before the grant gives its own): true when recorded,
-- false when the grantee holds no USAGE entry of his own there (nothing was given to record).
CREATE OR REPLACE FUNCTION gvbcli.record_schema_use(schema_id oid, grantee_name text) RETURNS boolean
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  who oid := gvbcli.schema_use_grantee(schema_id, grantee_name);
BEGIN
  IF who IS NULL OR NOT gvbcli.holds_schema_use_entry(schema_id, who) THEN
    RETURN false;
  END IF;
  INSERT INTO gvbcli.schema_uses_given AS g (schema_oid, grantee, rights)
       VALUES (schema_id, who, gvbcli.schema_rights(schema_id, who))
  ON CONFLICT (schema_oid, grantee) DO UPDATE SET rights = EXCLUDED.rights;
  RETURN true;
END $$;
-- After a revoke through the system: true when the schema's use is to be taken back (a record
-- says the system gave it, the grantee still holds his USAGE entry, and every right he reaches
-- there was in the record), the record then gone; false otherwise, when a record whose USAGE
-- entry is gone goes too.
CREATE OR REPLACE FUNCTION gvbcli.take_back_schema_use(schema_id oid, grantee_name text) RETURNS boolean
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  who oid := gvbcli.schema_use_grantee(schema_id, grantee_name);
  given text[];
BEGIN
  IF who IS NULL THEN
    RETURN false;
  END IF;
  SELECT g.rights INTO given FROM gvbcli.schema_uses_given g WHERE g.schema_oid = schema_id AND g.grantee = who;
  IF NOT FOUND THEN
    RETURN false;
  END IF;
  IF gvbcli.holds_schema_use_entry(schema_id, who)
     AND EXISTS (SELECT unnest(gvbcli.schema_rights(schema_id, who)) EXCEPT SELECT unnest(given)) THEN
    RETURN false;
  END IF;
  DELETE FROM gvbcli.schema_uses_given g WHERE g.schema_oid = schema_id AND g.grantee = who;
  RETURN gvbcli.holds_schema_use_entry(schema_id, who);
END $$;
REVOKE ALL ON FUNCTION gvbcli.record_schema_use(oid, text) FROM PUBLIC;
REVOKE ALL ON FUNCTION gvbcli.take_back_schema_use(oid, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION gvbcli.record_schema_use(oid, text) TO PUBLIC;
GRANT EXECUTE ON FUNCTION gvbcli.take_back_schema_use(oid, text) TO PUBLIC;
-- The drop of a login takes what the system made for it along: the log-file tables its first
-- connection made in its schema (with their indexes and sequences) and that schema, which
-- create_login_role made of its name, and every right given to it here (the uses of schemas that
-- grants through the system gave, with their records, and the rights other users gave it on
-- their objects); and, as PostgreSQL drops a role, other users' policies that name it alone go
-- and those that name others too keep them alone: a notice names each of those others' objects
-- (another user's policy does not keep a login from going). Anything else is its user's work
-- or another user's: rows the system's catalogue keeps under its name (its tables'
-- registrations and layers, its states, versions, locators), objects it owns (a function only
-- its tables' triggers run is named by those tables), anything another role keeps in its
-- schema: the drop refuses (2BP01) with a text naming each of them and changes nothing.
CREATE OR REPLACE PROCEDURE gvbcli.drop_plain_role(role_name text, catalogue_rows text)
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  folded text := translate(role_name, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz');
  who oid;
  own_schema oid;
  made oid[];
  here oid := (SELECT d.oid FROM pg_database d WHERE d.datname = current_database());
  left_over text;
  reasons text[] := '{}';
  others text[];
  schema_name name;
BEGIN
  IF pg_get_userbyid(gvbcli.calling_role()) <> 'gvb' THEN
    RAISE EXCEPTION 'only the administrator drops roles here' USING ERRCODE = '42501';
  END IF;
  IF octet_length(role_name) > 63 THEN
    RAISE EXCEPTION 'role name % is longer than 63 bytes', role_name USING ERRCODE = '42622';
  END IF;
  SELECT r.oid INTO who FROM pg_roles r WHERE r.rolname = folded;
  IF who IS NULL THEN
    RETURN;
  END IF;
  IF folded ~ '^pg_' OR folded IN ('gvb', 'gvb_super', 'gvb_catalogue', 'db2gse') OR EXISTS (
       SELECT 1 FROM pg_roles WHERE oid = who
          AND (rolsuper OR rolcreatedb OR rolcreaterole OR rolreplication OR rolbypassrls OR NOT rolcanlogin))
     OR EXISTS (SELECT 1 FROM pg_auth_members m WHERE m.member = who) THEN
    RAISE EXCEPTION 'role % is not a plain user', role_name USING ERRCODE = '42501';
  END IF;
  -- What the system made for him: his schema, of his name and his, and its log-file tables.
  SELECT n.oid INTO own_schema FROM pg_namespace n WHERE n.nspname = folded AND n.nspowner = who;
  made := ARRAY(SELECT c.oid FROM pg_class c
                 WHERE c.relnamespace = own_schema AND c.relowner = who AND c.relkind = 'r'
                   AND c.relname IN ('gvb_logfiles', 'gvb_logfile_data'));
  -- Everything else he owns (here, in other databases, or shared objects) and everything in his
  -- schema that is not what the system made (a table's indexes, sequences and types go with it;
  -- a function that only his tables' triggers run is named by those tables).
  SELECT string_agg(x.what, ', ' ORDER BY x.what) INTO left_over FROM (
    SELECT DISTINCT pg_describe_object(o.classid, o.objid, 0) AS what FROM (
      SELECT d.classid, d.objid FROM pg_shdepend d
       WHERE d.refclassid = 'pg_authid'::regclass AND d.refobjid = who AND d.deptype = 'o'
         AND d.dbid IN (here, 0)
      UNION
      SELECT d.classid, d.objid FROM pg_depend d
       WHERE d.refclassid = 'pg_namespace'::regclass AND d.refobjid = own_schema) o
     WHERE NOT (o.classid = 'pg_namespace'::regclass AND o.objid = coalesce(own_schema, 0))
       AND NOT (o.classid = 'pg_class'::regclass AND o.objid = ANY (made))
       AND NOT EXISTS (SELECT 1 FROM pg_depend t
                        WHERE t.classid = o.classid AND t.objid = o.objid AND t.deptype IN ('a', 'i')
                          AND t.refclassid = 'pg_class'::regclass AND t.refobjid = ANY (made))
       AND NOT (o.classid = 'pg_proc'::regclass
                AND EXISTS (SELECT 1 FROM pg_depend t WHERE t.refclassid = 'pg_proc'::regclass AND t.refobjid = o.objid)
                AND NOT EXISTS (SELECT 1 FROM pg_depend t
                                  LEFT JOIN pg_trigger g ON t.classid = 'pg_trigger'::regclass AND g.oid = t.objid
                                  LEFT JOIN pg_class c ON c.oid = g.tgrelid
                                 WHERE t.refclassid = 'pg_proc'::regclass AND t.refobjid = o.objid
                                   AND c.relowner IS DISTINCT FROM who))
    UNION ALL
    SELECT DISTINCT 'objects in database ' || quote_ident(b.datname) FROM pg_shdepend d JOIN pg_database b ON b.oid = d.dbid
     WHERE d.refclassid = 'pg_authid'::regclass AND d.refobjid = who AND d.deptype = 'o' AND d.dbid <> here) x;
  IF catalogue_rows IS NOT NULL THEN
    reasons := reasons || ('the system''s catalogue keeps its ' || catalogue_rows ||
                           ' (deleted through the client by the login or the administrator)');
  END IF;
  IF left_over IS NOT NULL THEN
    reasons := reasons || ('it owns, or its schema holds: ' || left_over);
  END IF;
  IF reasons <> '{}' THEN
    RAISE EXCEPTION 'role % cannot be dropped yet, nothing was dropped: %', quote_literal(role_name),
                    array_to_string(reasons, '; ') USING ERRCODE = '2BP01';
  END IF;
  -- What of other users' objects goes with him, named: the rights they gave him (on their
  -- objects here and on shared ones) and their policies that name him.
  SELECT ARRAY(SELECT x.w FROM (VALUES
      ('the rights others had given it went with it: ' || (
         SELECT string_agg(DISTINCT pg_describe_object(a.classid, a.objid, a.objsubid) ||
                           coalesce(' (' || quote_ident(pg_get_userbyid(o.refobjid)) || '''s)', ''), ', ')
           FROM pg_shdepend a
           LEFT JOIN pg_shdepend o ON o.dbid = a.dbid AND o.classid = a.classid AND o.objid = a.objid
                                  AND o.objsubid = 0 AND o.deptype = 'o' AND o.refclassid = 'pg_authid'::regclass
          WHERE a.refclassid = 'pg_authid'::regclass AND a.refobjid = who AND a.deptype = 'a'
            AND a.dbid IN (here, 0) AND o.refobjid IS DISTINCT FROM who)),
      ('others'' policies that named it alone were dropped: ' || (
         SELECT string_agg(pg_describe_object('pg_policy'::regclass, p.oid, 0) || ' (' ||
                           quote_ident(pg_get_userbyid(c.relowner)) || '''s)', ', ' ORDER BY p.polname)
           FROM pg_policy p JOIN pg_class c ON c.oid = p.polrelid
          WHERE p.polroles = ARRAY[who] AND c.relowner <> who)),
      ('others'' policies that named it beside other roles name those alone now: ' || (
         SELECT string_agg(pg_describe_object('pg_policy'::regclass, p.oid, 0) || ' (' ||
                           quote_ident(pg_get_userbyid(c.relowner)) || '''s)', ', ' ORDER BY p.polname)
           FROM pg_policy p JOIN pg_class c ON c.oid = p.polrelid
          WHERE who = ANY (p.polroles) AND cardinality(p.polroles) > 1 AND c.relowner <> who))) x (w)
    WHERE x.w IS NOT NULL) INTO others;
  -- The use of schemas that grants through the system gave him and their revokes left (something
  -- else he held there needed it) goes with him, and so do the records of it.
  DELETE FROM gvbcli.schema_uses_given g WHERE g.grantee = who;
  FOR schema_name IN
    SELECT n.nspname FROM pg_namespace n, aclexplode(n.nspacl) a WHERE a.grantee = who
  LOOP
    EXECUTE format('REVOKE ALL ON SCHEMA %I FROM %I', schema_name, folded);
  END LOOP;
  -- What is left to him here is what the system made (checked above) and the rights given to him.
  EXECUTE format('DROP OWNED BY %I', folded);
  EXECUTE format('DROP ROLE %I', folded);
  IF others <> '{}' THEN
    RAISE NOTICE 'role % dropped; %', quote_literal(role_name), array_to_string(others, '; ');
  END IF;
END $$;
CREATE OR REPLACE PROCEDURE gvbcli.drop_login_role(role_name text)
  LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF pg_get_userbyid(gvbcli.calling_role()) <> 'gvb' THEN
    RAISE EXCEPTION 'only the administrator drops roles here' USING ERRCODE = '42501';
  END IF;
  CALL gvbcli.drop_plain_role(role_name, gvbcli.catalogue_rows_of(
    translate(role_name, 'abcdefghijklmnopqrstuvwxyz', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ')));
END $$;
REVOKE ALL ON FUNCTION gvbcli.catalogue_rows_of(text) FROM PUBLIC;
REVOKE ALL ON PROCEDURE gvbcli.create_plain_role(text, text, boolean, text) FROM PUBLIC;
REVOKE ALL ON PROCEDURE gvbcli.create_login_role(text, text, boolean) FROM PUBLIC;
REVOKE ALL ON PROCEDURE gvbcli.drop_plain_role(text, text) FROM PUBLIC;
REVOKE ALL ON PROCEDURE gvbcli.drop_login_role(text) FROM PUBLIC;
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'gvb') THEN
    GRANT EXECUTE ON FUNCTION gvbcli.catalogue_rows_of(text) TO gvb;
    GRANT EXECUTE ON PROCEDURE gvbcli.create_plain_role(text, text, boolean, text) TO gvb;
    GRANT EXECUTE ON PROCEDURE gvbcli.create_login_role(text, text, boolean) TO gvb;
    GRANT EXECUTE ON PROCEDURE gvbcli.drop_plain_role(text, text) TO gvb;
    GRANT EXECUTE ON PROCEDURE gvbcli.drop_login_role(text) TO gvb;
  END IF;
END $$;
