-- DB2's catalogue views that the system reads, schema syscat, over pg_catalog. Names come
-- in upper case, as DB2 keeps unquoted names.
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
