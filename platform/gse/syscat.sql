-- DB2's catalogue views that the system reads, schema syscat, over pg_catalog. Names come
-- in upper case, as DB2 keeps unquoted names. Loaded by the cluster's superuser, the search
-- path pinned.
SET search_path = pg_catalog, pg_temp;
CREATE SCHEMA IF NOT EXISTS syscat;

-- One row per procedure. IMPLEMENTATION is the external name, library!entry.
CREATE OR REPLACE VIEW syscat.procedures AS
SELECT upper(n.nspname)::VARCHAR(128) AS procschema,
       upper(p.proname)::VARCHAR(128) AS procname,
       upper(pg_catalog.pg_get_userbyid(p.proowner))::VARCHAR(128) AS definer,
       coalesce(array_length(p.proallargtypes, 1), p.pronargs)::SMALLINT AS parm_count,
       upper(l.lanname)::VARCHAR(8) AS language,
       CASE WHEN p.probin IS NULL THEN NULL ELSE (p.probin || '!' || p.prosrc) END::VARCHAR(254) AS implementation
FROM pg_catalog.pg_proc p
JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace
JOIN pg_catalog.pg_language l ON l.oid = p.prolang
WHERE p.prokind = 'p';

GRANT USAGE ON SCHEMA syscat TO PUBLIC;
GRANT SELECT ON ALL TABLES IN SCHEMA syscat TO PUBLIC;
-- The database's owner, its administrator (no superuser), keeps the package records there.
GRANT CREATE ON SCHEMA syscat TO pg_database_owner;

-- One row per table and grantee with the grantor, as DB2 keeps table privileges: 'Y' granted,
-- 'G' granted with the grant option, 'N' not. The owner of a table has a row of its own with
-- GRANTOR 'SYSIBM', CONTROLAUTH 'Y' and every privilege with the grant option; the rows of
-- other grantees come from the table's access list (ALTERAUTH and INDEXAUTH are never granted
-- there).
CREATE OR REPLACE VIEW syscat.tabauth AS
WITH tabs AS (
  SELECT c.oid, c.relowner, c.relacl, upper(n.nspname)::VARCHAR(128) AS tabschema,
         upper(c.relname)::VARCHAR(128) AS tabname
  FROM pg_catalog.pg_class c
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  WHERE c.relkind IN ('r', 'v', 'm', 'p', 'f')
    AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\_toast%'
), grants AS (
  SELECT t.tabschema, t.tabname, a.grantor, a.grantee,
         CASE WHEN bool_or(a.privilege_type = 'DELETE' AND a.is_grantable) THEN 'G'
              WHEN bool_or(a.privilege_type = 'DELETE') THEN 'Y' ELSE 'N' END AS deleteauth,
         CASE WHEN bool_or(a.privilege_type = 'INSERT' AND a.is_grantable) THEN 'G'
              WHEN bool_or(a.privilege_type = 'INSERT') THEN 'Y' ELSE 'N' END AS insertauth,
         CASE WHEN bool_or(a.privilege_type = 'REFERENCES' AND a.is_grantable) THEN 'G'
              WHEN bool_or(a.privilege_type = 'REFERENCES') THEN 'Y' ELSE 'N' END AS refauth,
         CASE WHEN bool_or(a.privilege_type = 'SELECT' AND a.is_grantable) THEN 'G'
              WHEN bool_or(a.privilege_type = 'SELECT') THEN 'Y' ELSE 'N' END AS selectauth,
         CASE WHEN bool_or(a.privilege_type = 'UPDATE' AND a.is_grantable) THEN 'G'
              WHEN bool_or(a.privilege_type = 'UPDATE') THEN 'Y' ELSE 'N' END AS updateauth
  FROM tabs t
  CROSS JOIN LATERAL pg_catalog.aclexplode(t.relacl) a
  WHERE a.grantee <> t.relowner
  GROUP BY t.tabschema, t.tabname, a.grantor, a.grantee
)
SELECT 'SYSIBM'::VARCHAR(128) AS grantor,
       upper(pg_catalog.pg_get_userbyid(t.relowner))::VARCHAR(128) AS grantee,
       'U'::CHAR(1) AS granteetype, t.tabschema, t.tabname,
       'Y'::CHAR(1) AS controlauth, 'G'::CHAR(1) AS alterauth, 'G'::CHAR(1) AS deleteauth,
       'G'::CHAR(1) AS indexauth, 'G'::CHAR(1) AS insertauth, 'G'::CHAR(1) AS refauth,
       'G'::CHAR(1) AS selectauth, 'G'::CHAR(1) AS updateauth
FROM tabs t
UNION ALL
SELECT upper(pg_catalog.pg_get_userbyid(g.grantor))::VARCHAR(128),
       CASE WHEN g.grantee = 0 THEN 'PUBLIC' ELSE upper(pg_catalog.pg_get_userbyid(g.grantee)) END::VARCHAR(128),
       CASE WHEN g.grantee = 0 THEN 'G' ELSE 'U' END::CHAR(1), g.tabschema, g.tabname,
       'N'::CHAR(1), 'N'::CHAR(1), g.deleteauth::CHAR(1), 'N'::CHAR(1), g.insertauth::CHAR(1),
       g.refauth::CHAR(1), g.selectauth::CHAR(1), g.updateauth::CHAR(1)
FROM grants g;

GRANT SELECT ON syscat.tabauth TO PUBLIC;

-- Tables, their columns and their check constraints, as DB2 lists them. TYPE of a table: 'T'
-- table, 'V' view, 'A' alias (a foreign table here), 'S' materialized query table. COLUMNS:
-- COLNO counts from 0; NULLS 'Y' or 'N'; TYPENAME DB2's name of the type (else the PostgreSQL
-- type in upper case); LENGTH
-- and SCALE as DB2 gives them for characters and decimals. CHECKS: TYPE 'C' for a check
-- constraint, TEXT its condition without the CHECK keyword and the outer parentheses.
CREATE OR REPLACE VIEW syscat.tables AS
SELECT upper(n.nspname)::VARCHAR(128) AS tabschema,
       upper(c.relname)::VARCHAR(128) AS tabname,
       upper(pg_catalog.pg_get_userbyid(c.relowner))::VARCHAR(128) AS definer,
       upper(pg_catalog.pg_get_userbyid(c.relowner))::VARCHAR(128) AS owner,
       (CASE c.relkind WHEN 'v' THEN 'V' WHEN 'm' THEN 'S' WHEN 'f' THEN 'A' ELSE 'T' END)::CHAR(1) AS type,
       c.relnatts::SMALLINT AS colcount,
       c.reltuples::BIGINT AS card,
       (SELECT count(*) FROM pg_catalog.pg_constraint k WHERE k.conrelid = c.oid AND k.contype = 'c')::SMALLINT
         AS checkcount,
       CASE c.relkind WHEN 'v' THEN 'V' ELSE 'N' END::CHAR(1) AS status
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE c.relkind IN ('r', 'v', 'm', 'p', 'f')
  AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\_toast%';

CREATE OR REPLACE VIEW syscat.columns AS
SELECT upper(n.nspname)::VARCHAR(128) AS tabschema,
       upper(c.relname)::VARCHAR(128) AS tabname,
       upper(a.attname)::VARCHAR(128) AS colname,
       (a.attnum - 1)::SMALLINT AS colno,
       upper(tn.nspname)::VARCHAR(128) AS typeschema,
       (CASE t.typname WHEN 'int2' THEN 'SMALLINT' WHEN 'int4' THEN 'INTEGER' WHEN 'int8' THEN 'BIGINT'
             WHEN 'float4' THEN 'REAL' WHEN 'float8' THEN 'DOUBLE' WHEN 'numeric' THEN 'DECIMAL'
             WHEN 'bpchar' THEN 'CHARACTER' WHEN 'bytea' THEN 'BLOB' WHEN 'text' THEN 'CLOB'
             ELSE upper(t.typname) END)::VARCHAR(128) AS typename,
       (CASE WHEN a.atttypmod > 4 AND t.typname IN ('varchar', 'bpchar') THEN a.atttypmod - 4
             WHEN a.atttypmod > 4 AND t.typname = 'numeric' THEN ((a.atttypmod - 4) >> 16) & 65535
             WHEN t.typlen > 0 THEN t.typlen ELSE 0 END)::INTEGER AS length,
       (CASE WHEN a.atttypmod > 4 AND t.typname = 'numeric' THEN (a.atttypmod - 4) & 65535 ELSE 0 END)::SMALLINT
         AS scale,
       (CASE WHEN a.attnotnull THEN 'N' ELSE 'Y' END)::CHAR(1) AS nulls,
       pg_catalog.pg_get_expr(d.adbin, d.adrelid)::VARCHAR(254) AS "default"
FROM pg_catalog.pg_attribute a
JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
JOIN pg_catalog.pg_type t ON t.oid = a.atttypid
JOIN pg_catalog.pg_namespace tn ON tn.oid = t.typnamespace
LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
WHERE a.attnum > 0 AND NOT a.attisdropped AND c.relkind IN ('r', 'v', 'm', 'p', 'f')
  AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\_toast%';

CREATE OR REPLACE VIEW syscat.checks AS
SELECT upper(k.conname)::VARCHAR(128) AS constname,
       upper(pg_catalog.pg_get_userbyid(c.relowner))::VARCHAR(128) AS definer,
       upper(n.nspname)::VARCHAR(128) AS tabschema,
       upper(c.relname)::VARCHAR(128) AS tabname,
       'C'::CHAR(1) AS type,
       pg_catalog.pg_get_expr(k.conbin, k.conrelid)::VARCHAR(65536) AS text
FROM pg_catalog.pg_constraint k
JOIN pg_catalog.pg_class c ON c.oid = k.conrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE k.contype = 'c';

GRANT SELECT ON syscat.tables, syscat.columns, syscat.checks TO PUBLIC;

-- One row per index, as DB2 describes its indexes: COLNAMES lists the key columns in order,
-- each behind '+' (ascending) or '-' (descending); UNIQUERULE 'P' for a primary key, 'U' for
-- another unique index, 'D' when duplicates are allowed; COLCOUNT the number of key columns.
-- An expression key stands as its text.
CREATE OR REPLACE VIEW syscat.indexes AS
WITH idx AS (
  SELECT x.indexrelid, x.indrelid, x.indkey, x.indoption, x.indnkeyatts, x.indisprimary, x.indisunique,
         upper(n.nspname)::VARCHAR(128) AS indschema, upper(ic.relname)::VARCHAR(128) AS indname,
         upper(tn.nspname)::VARCHAR(128) AS tabschema, upper(tc.relname)::VARCHAR(128) AS tabname,
         upper(pg_catalog.pg_get_userbyid(ic.relowner))::VARCHAR(128) AS owner
  FROM pg_catalog.pg_index x
  JOIN pg_catalog.pg_class ic ON ic.oid = x.indexrelid
  JOIN pg_catalog.pg_namespace n ON n.oid = ic.relnamespace
  JOIN pg_catalog.pg_class tc ON tc.oid = x.indrelid
  JOIN pg_catalog.pg_namespace tn ON tn.oid = tc.relnamespace
  WHERE tn.nspname NOT IN ('pg_catalog', 'information_schema') AND tn.nspname NOT LIKE 'pg\_toast%'
)
SELECT i.indschema, i.indname, i.owner, i.owner AS definer, i.tabschema, i.tabname,
       (SELECT string_agg(CASE WHEN (i.indoption[k] & 1) = 1 THEN '-' ELSE '+' END ||
                          upper(pg_catalog.pg_get_indexdef(i.indexrelid, k + 1, true)), '' ORDER BY k)
        FROM generate_series(0, i.indnkeyatts - 1) k)::VARCHAR(640) AS colnames,
       (CASE WHEN i.indisprimary THEN 'P' WHEN i.indisunique THEN 'U' ELSE 'D' END)::CHAR(1) AS uniquerule,
       i.indnkeyatts::SMALLINT AS colcount,
       (CASE WHEN i.indisunique THEN i.indnkeyatts ELSE -1 END)::SMALLINT AS unique_colcount,
       'REG '::CHAR(4) AS indextype,
       (CASE WHEN i.indisprimary THEN 1 ELSE 0 END)::SMALLINT AS system_required
FROM idx i;

-- One row per key column of an index, in key order (COLSEQ from 1), with its order 'A' or 'D'.
CREATE OR REPLACE VIEW syscat.indexcoluse AS
SELECT upper(n.nspname)::VARCHAR(128) AS indschema, upper(ic.relname)::VARCHAR(128) AS indname,
       upper(pg_catalog.pg_get_indexdef(x.indexrelid, k + 1, true))::VARCHAR(128) AS colname,
       (k + 1)::SMALLINT AS colseq,
       (CASE WHEN (x.indoption[k] & 1) = 1 THEN 'D' ELSE 'A' END)::CHAR(1) AS colorder
FROM pg_catalog.pg_index x
JOIN pg_catalog.pg_class ic ON ic.oid = x.indexrelid
JOIN pg_catalog.pg_namespace n ON n.oid = ic.relnamespace
JOIN pg_catalog.pg_class tc ON tc.oid = x.indrelid
JOIN pg_catalog.pg_namespace tn ON tn.oid = tc.relnamespace
CROSS JOIN LATERAL generate_series(0, x.indnkeyatts - 1) k
WHERE tn.nspname NOT IN ('pg_catalog', 'information_schema') AND tn.nspname NOT LIKE 'pg\_toast%';

GRANT SELECT ON syscat.indexes, syscat.indexcoluse TO PUBLIC;
