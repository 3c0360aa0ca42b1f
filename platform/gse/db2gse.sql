-- The Spatial Extender's catalogue, schema db2gse: spatial references, coordinate systems,
-- registered layers and geometry columns. Names of schemas, tables and columns are kept in
-- the rows in upper case, as the registration writes them. Readable by every user; written
-- by the administrative user and the registration procedures. Loaded by the cluster's
-- superuser: names it reads are qualified, the search path pinned.
SET search_path = pg_catalog, pg_temp;
CREATE SCHEMA IF NOT EXISTS db2gse;
-- Loaded again at each start of a cluster into every database (most of them the administrator's):
-- only into a schema db2gse that is the role db2gse's or a superuser's.
DO $$
DECLARE
  owner pg_catalog.pg_roles;
BEGIN
  SELECT r.* INTO owner FROM pg_catalog.pg_namespace n JOIN pg_catalog.pg_roles r ON r.oid = n.nspowner
   WHERE n.nspname = 'db2gse';
  IF NOT owner.rolsuper AND owner.rolname <> 'db2gse' THEN
    RAISE EXCEPTION 'schema db2gse of database % belongs to role %: nothing is loaded there',
      pg_catalog.current_database(), owner.rolname USING ERRCODE = '42501';
  END IF;
END $$;

CREATE TABLE IF NOT EXISTS db2gse.gse_coord_ref (
  scid      INTEGER NOT NULL PRIMARY KEY,
  sc_name   VARCHAR(128) NOT NULL,
  auth_name VARCHAR(256),
  auth_srid INTEGER,
  "desc"    VARCHAR(256),
  srtext    VARCHAR(2048) NOT NULL
);

CREATE TABLE IF NOT EXISTS db2gse.gse_spatial_ref (
  srid    INTEGER NOT NULL PRIMARY KEY,
  sr_name VARCHAR(128) NOT NULL,
  falsex  DOUBLE PRECISION NOT NULL,
  falsey  DOUBLE PRECISION NOT NULL,
  xyunits DOUBLE PRECISION NOT NULL,
  falsez  DOUBLE PRECISION NOT NULL,
  zunits  DOUBLE PRECISION NOT NULL,
  falsem  DOUBLE PRECISION NOT NULL,
  munits  DOUBLE PRECISION NOT NULL,
  scid    INTEGER NOT NULL REFERENCES db2gse.gse_coord_ref (scid)
);

-- A registered layer column. The layers catalogue refers to it by (layer_schema,
-- layer_table, layer_column); unregistering finds it by the same three under the geo_ names.
CREATE TABLE IF NOT EXISTS db2gse.gse_layer (
  layer_schema VARCHAR(128) NOT NULL,
  layer_table  VARCHAR(128) NOT NULL,
  layer_column VARCHAR(128) NOT NULL,
  srid         INTEGER REFERENCES db2gse.gse_spatial_ref (srid),
  geo_schema   VARCHAR(128) GENERATED ALWAYS AS (layer_schema) STORED,
  geo_table    VARCHAR(128) GENERATED ALWAYS AS (layer_table) STORED,
  geo_column   VARCHAR(128) GENERATED ALWAYS AS (layer_column) STORED,
  PRIMARY KEY (layer_schema, layer_table, layer_column)
);

-- A geometry column (f_), with the base table's column (b_) when the layer is a view.
CREATE TABLE IF NOT EXISTS db2gse.gse_layer_geom (
  f_table_schema    VARCHAR(128) NOT NULL,
  f_table_name      VARCHAR(128) NOT NULL,
  f_geometry_column VARCHAR(128) NOT NULL,
  b_table_schema    VARCHAR(128),
  b_table_name      VARCHAR(128),
  b_geometry_column VARCHAR(128),
  srid              INTEGER REFERENCES db2gse.gse_spatial_ref (srid),
  geo_schema        VARCHAR(128) GENERATED ALWAYS AS (f_table_schema) STORED,
  geo_table         VARCHAR(128) GENERATED ALWAYS AS (f_table_name) STORED,
  geo_column        VARCHAR(128) GENERATED ALWAYS AS (f_geometry_column) STORED,
  PRIMARY KEY (f_table_schema, f_table_name, f_geometry_column)
);

GRANT USAGE ON SCHEMA db2gse TO PUBLIC;
GRANT SELECT ON ALL TABLES IN SCHEMA db2gse TO PUBLIC;

-- ---------------------------------------------------------------------------------------
-- The catalogue belongs to the role db2gse, which has no other rights: the registration
-- procedures run with its rights and check who calls them.
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'db2gse') THEN
    CREATE ROLE db2gse NOLOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOINHERIT;
  END IF;
END $$;
ALTER SCHEMA db2gse OWNER TO db2gse;
ALTER TABLE db2gse.gse_coord_ref OWNER TO db2gse;
ALTER TABLE db2gse.gse_spatial_ref OWNER TO db2gse;
ALTER TABLE db2gse.gse_layer OWNER TO db2gse;
ALTER TABLE db2gse.gse_layer_geom OWNER TO db2gse;
-- The database's owner is its administrator (gse_caller_is_administrator), no superuser: it
-- keeps the catalogue's rows, its instance's tables refer to them, and it hands the rights
-- its catalogue procedures need on them to their owner.
GRANT SELECT, INSERT, UPDATE, DELETE, REFERENCES
  ON db2gse.gse_coord_ref, db2gse.gse_spatial_ref, db2gse.gse_layer, db2gse.gse_layer_geom TO pg_database_owner
  WITH GRANT OPTION;

-- ---------------------------------------------------------------------------------------
-- The spatial types (module db2gse). Each type is a value of the same stored form; its
-- declared type says which of them it is. ST_GeometryCollection is the second spelling of
-- ST_GeomCollection.
DO $$
DECLARE
  t text;
BEGIN
  IF to_regtype('db2gse.gse_envelope_key') IS NULL THEN
    CREATE TYPE db2gse.gse_envelope_key;
    CREATE FUNCTION db2gse.gse_envelope_key_in(cstring) RETURNS db2gse.gse_envelope_key
      IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_key_in';
    CREATE FUNCTION db2gse.gse_envelope_key_out(db2gse.gse_envelope_key) RETURNS cstring
      IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_key_out';
    CREATE TYPE db2gse.gse_envelope_key (INPUT = db2gse.gse_envelope_key_in, OUTPUT = db2gse.gse_envelope_key_out,
                                         INTERNALLENGTH = 16, ALIGNMENT = int4);
  END IF;
  FOREACH t IN ARRAY ARRAY['st_geometry', 'st_point', 'st_curve', 'st_linestring', 'st_surface', 'st_polygon',
                           'st_geomcollection', 'st_multipoint', 'st_multicurve', 'st_multilinestring',
                           'st_multisurface', 'st_multipolygon'] LOOP
    CONTINUE WHEN to_regtype('db2gse.' || t) IS NOT NULL;
    EXECUTE format('CREATE TYPE db2gse.%I', t);
    EXECUTE format('CREATE FUNCTION db2gse.%I(cstring, oid, integer) RETURNS db2gse.%I '
                   'IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS ''db2gse'', ''gse_in''', t || '_in', t);
    EXECUTE format('CREATE FUNCTION db2gse.%I(db2gse.%I) RETURNS cstring '
                   'IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS ''db2gse'', ''gse_out''', t || '_out', t);
    EXECUTE format('CREATE FUNCTION db2gse.%I(internal, oid, integer) RETURNS db2gse.%I '
                   'IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS ''db2gse'', ''gse_recv''', t || '_recv', t);
    EXECUTE format('CREATE FUNCTION db2gse.%I(db2gse.%I) RETURNS bytea '
                   'IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS ''db2gse'', ''gse_send''', t || '_send', t);
    EXECUTE format('CREATE TYPE db2gse.%I (INPUT = db2gse.%I, OUTPUT = db2gse.%I, RECEIVE = db2gse.%I, '
                   'SEND = db2gse.%I, INTERNALLENGTH = VARIABLE, STORAGE = extended, ALIGNMENT = int4)',
                   t, t || '_in', t || '_out', t || '_recv', t || '_send');
    -- The empty constructor of the type: ST_Point() and so on.
    EXECUTE format('CREATE FUNCTION db2gse.%I() RETURNS db2gse.%I IMMUTABLE PARALLEL SAFE LANGUAGE C '
                   'AS ''db2gse'', ''gse_empty''', t, t);
    IF t <> 'st_geometry' THEN
      EXECUTE format('CREATE CAST (db2gse.%I AS db2gse.st_geometry) WITHOUT FUNCTION AS IMPLICIT', t);
      EXECUTE format('CREATE FUNCTION db2gse.%I(db2gse.st_geometry) RETURNS db2gse.%I IMMUTABLE STRICT '
                     'PARALLEL SAFE LANGUAGE C AS ''db2gse'', ''gse_cast_check''', 'gse_as_' || t, t);
      EXECUTE format('CREATE CAST (db2gse.st_geometry AS db2gse.%I) WITH FUNCTION db2gse.%I(db2gse.st_geometry) '
                     'AS ASSIGNMENT', t, 'gse_as_' || t);
    END IF;
  END LOOP;
  -- A value of a type stands where any of its supertypes is expected.
  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_cast WHERE castsource = 'db2gse.st_linestring'::regtype
                                         AND casttarget = 'db2gse.st_curve'::regtype) THEN
    CREATE CAST (db2gse.st_linestring AS db2gse.st_curve) WITHOUT FUNCTION AS ASSIGNMENT;
    CREATE CAST (db2gse.st_polygon AS db2gse.st_surface) WITHOUT FUNCTION AS ASSIGNMENT;
    CREATE CAST (db2gse.st_multipoint AS db2gse.st_geomcollection) WITHOUT FUNCTION AS ASSIGNMENT;
    CREATE CAST (db2gse.st_multicurve AS db2gse.st_geomcollection) WITHOUT FUNCTION AS ASSIGNMENT;
    CREATE CAST (db2gse.st_multilinestring AS db2gse.st_geomcollection) WITHOUT FUNCTION AS ASSIGNMENT;
    CREATE CAST (db2gse.st_multilinestring AS db2gse.st_multicurve) WITHOUT FUNCTION AS ASSIGNMENT;
    CREATE CAST (db2gse.st_multisurface AS db2gse.st_geomcollection) WITHOUT FUNCTION AS ASSIGNMENT;
    CREATE CAST (db2gse.st_multipolygon AS db2gse.st_geomcollection) WITHOUT FUNCTION AS ASSIGNMENT;
    CREATE CAST (db2gse.st_multipolygon AS db2gse.st_multisurface) WITHOUT FUNCTION AS ASSIGNMENT;
  END IF;
  IF to_regtype('db2gse.st_geometrycollection') IS NULL THEN
    CREATE DOMAIN db2gse.st_geometrycollection AS db2gse.st_geomcollection;
    CREATE FUNCTION db2gse.st_geometrycollection() RETURNS db2gse.st_geomcollection IMMUTABLE PARALLEL SAFE
      LANGUAGE C AS 'db2gse', 'gse_empty';
  END IF;
END $$;

-- Constructors from the points value with its derived-field trailer and the annotation
-- text. NULL points give NULL.
CREATE OR REPLACE FUNCTION db2gse.pointfromgvb(bytea, text) RETURNS db2gse.st_point
  IMMUTABLE PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_point_from_gvb';
CREATE OR REPLACE FUNCTION db2gse.linefromgvb(bytea, text) RETURNS db2gse.st_linestring
  IMMUTABLE PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_line_from_gvb';
CREATE OR REPLACE FUNCTION db2gse.polyfromgvb(bytea, text) RETURNS db2gse.st_polygon
  IMMUTABLE PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_poly_from_gvb';
CREATE OR REPLACE FUNCTION db2gse.geometryfromgvb(bytea, text) RETURNS db2gse.st_geometry
  IMMUTABLE PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_geometry_from_gvb';
-- The same with the thirteen values a stream insert's value list carries beside the points
-- (srid, point count, geometry type, extent, z and m ranges, area, length): the points' trailer
-- holds them, so they are not read, and the insert builds its value in one call.
DO $$
DECLARE
  c text[];
BEGIN
  FOREACH c SLICE 1 IN ARRAY ARRAY[['pointfromgvb', 'st_point', 'gse_point_from_gvb'],
                                   ['linefromgvb', 'st_linestring', 'gse_line_from_gvb'],
                                   ['polyfromgvb', 'st_polygon', 'gse_poly_from_gvb'],
                                   ['geometryfromgvb', 'st_geometry', 'gse_geometry_from_gvb'],
                                   ['multipointfromgvb', 'st_multipoint', 'gse_multipoint_from_gvb'],
                                   ['multilinefromgvb', 'st_multilinestring', 'gse_multiline_from_gvb'],
                                   ['multipolyfromgvb', 'st_multipolygon', 'gse_multipoly_from_gvb']] LOOP
    EXECUTE format('CREATE OR REPLACE FUNCTION db2gse.%I(bytea, text, integer, integer, smallint, double precision, '
                   'double precision, double precision, double precision, double precision, double precision, '
                   'double precision, double precision, double precision, double precision) RETURNS db2gse.%I '
                   'IMMUTABLE PARALLEL SAFE LANGUAGE C AS ''db2gse'', %L', c[1], c[2], c[3]);
  END LOOP;
END $$;

-- Observers (value..field) and chained setters (value..field(new value)).
CREATE OR REPLACE FUNCTION db2gse.points(db2gse.st_geometry) RETURNS bytea
  IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_points';
CREATE OR REPLACE FUNCTION db2gse.points(db2gse.st_geometry, bytea) RETURNS db2gse.st_geometry
  IMMUTABLE PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_set_points';
CREATE OR REPLACE FUNCTION db2gse.anno_text(db2gse.st_geometry) RETURNS varchar
  IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_anno_text';
CREATE OR REPLACE FUNCTION db2gse.anno_text(db2gse.st_geometry, text) RETURNS db2gse.st_geometry
  IMMUTABLE PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_set_anno_text';
CREATE OR REPLACE FUNCTION db2gse.srid(db2gse.st_geometry) RETURNS integer
  IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_srid';
CREATE OR REPLACE FUNCTION db2gse.srid(db2gse.st_geometry, integer) RETURNS db2gse.st_geometry
  IMMUTABLE PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_set_srid';
CREATE OR REPLACE FUNCTION db2gse.numpoints(db2gse.st_geometry) RETURNS integer
  IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_numpoints';
CREATE OR REPLACE FUNCTION db2gse.numpoints(db2gse.st_geometry, integer) RETURNS db2gse.st_geometry
  IMMUTABLE PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_set_numpoints';
CREATE OR REPLACE FUNCTION db2gse.geometry_type(db2gse.st_geometry) RETURNS smallint
  IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_geometry_type';
CREATE OR REPLACE FUNCTION db2gse.geometry_type(db2gse.st_geometry, smallint) RETURNS db2gse.st_geometry
  IMMUTABLE PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_set_geometry_type';
DO $$
DECLARE
  f text;
BEGIN
  FOREACH f IN ARRAY ARRAY['xmin', 'ymin', 'xmax', 'ymax', 'zmin', 'zmax', 'mmin', 'mmax', 'area', 'length'] LOOP
    EXECUTE format('CREATE OR REPLACE FUNCTION db2gse.%I(db2gse.st_geometry) RETURNS double precision '
                   'IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS ''db2gse'', %L', f, 'gse_' || f);
    EXECUTE format('CREATE OR REPLACE FUNCTION db2gse.%I(db2gse.st_geometry, double precision) '
                   'RETURNS db2gse.st_geometry IMMUTABLE PARALLEL SAFE LANGUAGE C AS ''db2gse'', %L',
                   f, 'gse_set_' || f);
  END LOOP;
END $$;

-- The entity code of a value's points: 0 nil, 1 point, 2 simple line, 4 line, 8 area, plus
-- 256 for a multipart shape.
CREATE OR REPLACE FUNCTION db2gse.gvbentity(db2gse.st_geometry) RETURNS integer
  IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_entity';

-- The layer code also expects it as gvb.gvbentity, under the administrative schema that the
-- instance's set-up creates: the schema's creation brings it along.
CREATE OR REPLACE FUNCTION db2gse.gse_add_gvbentity() RETURNS event_trigger LANGUAGE plpgsql
  SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF to_regnamespace('gvb') IS NOT NULL
     AND to_regprocedure('gvb.gvbentity(db2gse.st_geometry)') IS NULL THEN
    CREATE FUNCTION gvb.gvbentity(db2gse.st_geometry) RETURNS integer IMMUTABLE STRICT PARALLEL SAFE
      LANGUAGE sql AS 'SELECT db2gse.gvbentity($1)';
  END IF;
END $$;
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_event_trigger WHERE evtname = 'gse_add_gvbentity') THEN
    CREATE EVENT TRIGGER gse_add_gvbentity ON ddl_command_end WHEN TAG IN ('CREATE SCHEMA')
      EXECUTE FUNCTION db2gse.gse_add_gvbentity();
  END IF;
END $$;

-- Envelope overlap: EnvelopesIntersect(a, b) answers 1 or 0; the operator && is what the
-- spatial index serves (the statement layer writes EnvelopesIntersect(a, b) = 1 as a && b).
CREATE OR REPLACE FUNCTION db2gse.envelopesintersect(db2gse.st_geometry, db2gse.st_geometry) RETURNS integer
  IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_envelopes_intersect';
CREATE OR REPLACE FUNCTION db2gse.gse_overlaps(db2gse.st_geometry, db2gse.st_geometry) RETURNS boolean
  IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_overlaps';
CREATE OR REPLACE FUNCTION db2gse.gse_message(integer) RETURNS varchar
  IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_message';

CREATE OR REPLACE FUNCTION db2gse.gse_gist_consistent(internal, db2gse.st_geometry, smallint, oid, internal)
  RETURNS boolean IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_gist_consistent';
CREATE OR REPLACE FUNCTION db2gse.gse_gist_union(internal, internal) RETURNS db2gse.gse_envelope_key
  IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_gist_union';
CREATE OR REPLACE FUNCTION db2gse.gse_gist_compress(internal) RETURNS internal
  IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_gist_compress';
CREATE OR REPLACE FUNCTION db2gse.gse_gist_penalty(internal, internal, internal) RETURNS internal
  IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_gist_penalty';
CREATE OR REPLACE FUNCTION db2gse.gse_gist_picksplit(internal, internal) RETURNS internal
  IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_gist_picksplit';
CREATE OR REPLACE FUNCTION db2gse.gse_gist_same(db2gse.gse_envelope_key, db2gse.gse_envelope_key, internal)
  RETURNS internal IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_gist_same';
CREATE OR REPLACE FUNCTION db2gse.gse_gist_sortsupport(internal) RETURNS void
  IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_gist_sortsupport';

DO $$
BEGIN
  IF to_regoperator('db2gse.&&(db2gse.st_geometry, db2gse.st_geometry)') IS NULL THEN
    CREATE OPERATOR db2gse.&& (LEFTARG = db2gse.st_geometry, RIGHTARG = db2gse.st_geometry,
                               FUNCTION = db2gse.gse_overlaps, COMMUTATOR = OPERATOR(db2gse.&&),
                               RESTRICT = areasel, JOIN = areajoinsel);
    -- The spatial index: the type's default GiST operator class, over the envelope.
    CREATE OPERATOR CLASS db2gse.spatial_index DEFAULT FOR TYPE db2gse.st_geometry USING gist AS
      OPERATOR 3 db2gse.&& (db2gse.st_geometry, db2gse.st_geometry),
      FUNCTION 1 db2gse.gse_gist_consistent(internal, db2gse.st_geometry, smallint, oid, internal),
      FUNCTION 2 db2gse.gse_gist_union(internal, internal),
      FUNCTION 3 db2gse.gse_gist_compress(internal),
      FUNCTION 5 db2gse.gse_gist_penalty(internal, internal, internal),
      FUNCTION 6 db2gse.gse_gist_picksplit(internal, internal),
      FUNCTION 7 db2gse.gse_gist_same(db2gse.gse_envelope_key, db2gse.gse_envelope_key, internal),
      FUNCTION 11 db2gse.gse_gist_sortsupport(internal),
      STORAGE db2gse.gse_envelope_key;
  END IF;
END $$;

-- ---------------------------------------------------------------------------------------
-- Registration procedures. They answer through msg_code (0 success; the other codes and
-- their texts in gse_messages.h) and msg_text. The catalogue writes run as the role db2gse;
-- who may ask for them is checked against the caller (gse_calling_role: the session's user, or
-- inside the administrator's maintenance switched to a table's owner that owner, never the
-- administrator whose session it is): spatial references are the database owner's (the
-- administrative user's), a column's registration is its table owner's.

-- Who calls (module db2gse).
CREATE OR REPLACE FUNCTION db2gse.gse_calling_role() RETURNS oid
  VOLATILE LANGUAGE C AS 'db2gse', 'gse_calling_role';

-- True when the caller may manage the database's spatial references.
CREATE OR REPLACE FUNCTION db2gse.gse_caller_is_administrator() RETURNS boolean
  STABLE LANGUAGE sql SET search_path = pg_catalog, pg_temp AS $$
  SELECT pg_has_role(db2gse.gse_calling_role(), d.datdba, 'MEMBER') FROM pg_database d
   WHERE d.datname = current_database()
$$;

-- True when the caller is a user of the database (a login role that may connect to it).
CREATE OR REPLACE FUNCTION db2gse.gse_caller_is_user() RETURNS boolean
  STABLE LANGUAGE sql SET search_path = pg_catalog, pg_temp AS $$
  SELECT r.rolcanlogin AND has_database_privilege(r.oid, current_database(), 'CONNECT')
  FROM pg_roles r WHERE r.oid = db2gse.gse_calling_role()
$$;

-- Whether a name may enter the catalogue (the system's name rule), and whether a column holds
-- values, read with the session user's rights (module db2gse).
CREATE OR REPLACE FUNCTION db2gse.gse_name_ok(varchar) RETURNS boolean
  IMMUTABLE STRICT PARALLEL SAFE LANGUAGE C AS 'db2gse', 'gse_name_ok';
CREATE OR REPLACE FUNCTION db2gse.gse_column_holds_values(oid, text) RETURNS boolean
  VOLATILE STRICT LANGUAGE C AS 'db2gse', 'gse_column_holds_values';

-- Adds a spatial reference. The administrator chooses any free srid and name; any other user
-- of the database adds the next free srid under the name the system gives it ("SREF_<srid>"),
-- so that no one takes ids ahead of others. The lock orders those additions and lets readers
-- and the key checks of references to the table go on.
CREATE OR REPLACE PROCEDURE db2gse.gse_enable_sref(
    IN p_srid integer, IN p_name varchar, IN p_falsex double precision, IN p_falsey double precision,
    IN p_xyunits double precision, IN p_falsez double precision, IN p_zunits double precision,
    IN p_falsem double precision, IN p_munits double precision, IN p_scid integer,
    OUT msg_code integer, OUT msg_text varchar)
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  administrator boolean := db2gse.gse_caller_is_administrator();
BEGIN
  IF NOT administrator AND db2gse.gse_caller_is_user() THEN
    LOCK TABLE db2gse.gse_spatial_ref IN SHARE ROW EXCLUSIVE MODE;
  END IF;
  IF NOT administrator
     AND (NOT db2gse.gse_caller_is_user()
          OR p_srid IS DISTINCT FROM (SELECT coalesce(max(srid), 0) + 1 FROM db2gse.gse_spatial_ref)
          OR p_name IS DISTINCT FROM 'SREF_' || p_srid) THEN
    msg_code := -1;
  ELSIF EXISTS (SELECT 1 FROM db2gse.gse_spatial_ref WHERE srid = p_srid) THEN
    msg_code := -11;
  ELSIF NOT EXISTS (SELECT 1 FROM db2gse.gse_coord_ref WHERE scid = p_scid) THEN
    msg_code := -12;
  ELSE
    INSERT INTO db2gse.gse_spatial_ref (srid, sr_name, falsex, falsey, xyunits, falsez, zunits, falsem, munits, scid)
    VALUES (p_srid, p_name, p_falsex, p_falsey, p_xyunits, p_falsez, p_zunits, p_falsem, p_munits, p_scid);
    msg_code := 0;
  END IF;
  msg_text := db2gse.gse_message(msg_code);
END $$;

-- Adds a coordinate system for a coordinate-system text under the next free scid and the name
-- "CREF_<scid>": any user of the database.
CREATE OR REPLACE PROCEDURE db2gse.gse_enable_cref(IN p_srtext varchar, OUT p_scid integer, OUT msg_code integer,
    OUT msg_text varchar)
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF NOT db2gse.gse_caller_is_user() THEN
    msg_code := -1;
  ELSE
    LOCK TABLE db2gse.gse_coord_ref IN SHARE ROW EXCLUSIVE MODE;
    SELECT coalesce(max(scid), 0) + 1 INTO p_scid FROM db2gse.gse_coord_ref;
    INSERT INTO db2gse.gse_coord_ref (scid, sc_name, auth_name, auth_srid, "desc", srtext)
    VALUES (p_scid, 'CREF_' || p_scid, NULL, NULL, NULL, p_srtext);
    msg_code := 0;
  END IF;
  msg_text := db2gse.gse_message(msg_code);
END $$;

CREATE OR REPLACE PROCEDURE db2gse.gse_disable_sref(IN p_srid integer, OUT msg_code integer, OUT msg_text varchar)
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF NOT db2gse.gse_caller_is_administrator() THEN
    msg_code := -1;
  ELSIF NOT EXISTS (SELECT 1 FROM db2gse.gse_spatial_ref WHERE srid = p_srid) THEN
    msg_code := -3;
  ELSIF EXISTS (SELECT 1 FROM db2gse.gse_layer WHERE srid = p_srid)
        OR EXISTS (SELECT 1 FROM db2gse.gse_layer_geom WHERE srid = p_srid) THEN
    msg_code := -13;
  ELSE
    DELETE FROM db2gse.gse_spatial_ref WHERE srid = p_srid;
    msg_code := 0;
  END IF;
  msg_text := db2gse.gse_message(msg_code);
END $$;

-- The table of a column named as the registration names it (any case of A to Z), with its
-- owner and the column's type. Names fold A to Z alone (the collation ucs_basic's case), as the
-- database folds an unquoted name: a schema named with an accented capital keeps it.
CREATE OR REPLACE FUNCTION db2gse.gse_find_column(p_schema varchar, p_table varchar, p_column varchar,
    OUT nspname name, OUT relname name, OUT attname name, OUT relowner oid, OUT typschema name, OUT typname name)
  STABLE LANGUAGE sql SET search_path = pg_catalog, pg_temp AS $$
  SELECT n.nspname, c.relname, a.attname, c.relowner, tn.nspname, t.typname
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
  JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
  JOIN pg_type t ON t.oid = a.atttypid JOIN pg_namespace tn ON tn.oid = t.typnamespace
  WHERE upper(n.nspname) = upper(p_schema COLLATE ucs_basic) AND upper(c.relname) = upper(p_table COLLATE ucs_basic)
    AND upper(a.attname) = upper(p_column COLLATE ucs_basic) AND c.relkind IN ('r', 'v', 'm', 'p', 'f')
  LIMIT 1
$$;

-- Writes a registration's rows; only gse_register_layer calls it, once its checks passed.
CREATE OR REPLACE FUNCTION db2gse.gse_layer_write(p_schema varchar, p_table varchar, p_column varchar,
    p_srid integer, p_base_schema varchar, p_base_table varchar, p_base_column varchar)
  RETURNS integer LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  INSERT INTO db2gse.gse_layer (layer_schema, layer_table, layer_column, srid)
  VALUES (p_schema, p_table, p_column, p_srid);
  INSERT INTO db2gse.gse_layer_geom (f_table_schema, f_table_name, f_geometry_column, b_table_schema, b_table_name,
                                     b_geometry_column, srid)
  VALUES (p_schema, p_table, p_column, coalesce(nullif(p_base_schema, ''), p_schema),
          coalesce(nullif(p_base_table, ''), p_table), coalesce(nullif(p_base_column, ''), p_column), p_srid)
  ON CONFLICT (f_table_schema, f_table_name, f_geometry_column) DO NOTHING;
  RETURN 0;
END $$;

-- Registers a spatial column: its table's owner only, a column of a spatial type that holds
-- no values yet (-8 otherwise), with an existing spatial reference; every name it stores
-- passes the system's name rule (-7). Runs as the catalogue's owner; the column's values are
-- read with the caller's rights. Names are compared folding A to Z alone, as gse_find_column
-- does: the columns of two schemas whose names differ by an accented letter's case are two.
CREATE OR REPLACE PROCEDURE db2gse.gse_register_layer(
    IN p_schema varchar, IN p_table varchar, IN p_column varchar, IN p_type_name varchar, IN p_srid integer,
    IN p_base_schema varchar, IN p_base_table varchar, IN p_base_column varchar, IN p_flag smallint,
    IN p_reserved1 varchar, IN p_reserved2 varchar, IN p_reserved3 varchar, IN p_reserved4 varchar,
    IN p_reserved5 varchar, IN p_reserved6 varchar, IN p_reserved7 varchar, IN p_reserved8 varchar,
    IN p_reserved9 varchar, IN p_reserved10 varchar, OUT msg_code integer, OUT msg_text varchar)
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  col record;
BEGIN
  SELECT * INTO col FROM db2gse.gse_find_column(p_schema, p_table, p_column);
  IF NOT (db2gse.gse_name_ok(p_schema) AND db2gse.gse_name_ok(p_table) AND db2gse.gse_name_ok(p_column))
     OR (nullif(p_base_schema, '') IS NOT NULL AND NOT db2gse.gse_name_ok(p_base_schema))
     OR (nullif(p_base_table, '') IS NOT NULL AND NOT db2gse.gse_name_ok(p_base_table))
     OR (nullif(p_base_column, '') IS NOT NULL AND NOT db2gse.gse_name_ok(p_base_column)) THEN
    msg_code := -7;
  ELSIF col.relname IS NULL THEN
    msg_code := -2;
  ELSIF NOT pg_has_role(db2gse.gse_calling_role(), col.relowner, 'USAGE') THEN
    msg_code := -1;
  ELSIF col.typschema <> 'db2gse' OR col.typname NOT LIKE 'st\_%' THEN
    msg_code := -4;
  ELSIF upper(coalesce(p_type_name, '')) NOT IN ('ST_GEOMETRY', 'ST_POINT', 'ST_CURVE', 'ST_LINESTRING', 'ST_SURFACE',
        'ST_POLYGON', 'ST_GEOMCOLLECTION', 'ST_GEOMETRYCOLLECTION', 'ST_MULTIPOINT', 'ST_MULTICURVE',
        'ST_MULTILINESTRING', 'ST_MULTISURFACE', 'ST_MULTIPOLYGON') THEN
    msg_code := -5;
  ELSIF NOT EXISTS (SELECT 1 FROM db2gse.gse_spatial_ref WHERE srid = p_srid) THEN
    msg_code := -3;
  ELSIF EXISTS (SELECT 1 FROM db2gse.gse_layer WHERE upper(layer_schema COLLATE ucs_basic) = upper(p_schema COLLATE ucs_basic)
                AND upper(layer_table COLLATE ucs_basic) = upper(p_table COLLATE ucs_basic)
                AND upper(layer_column COLLATE ucs_basic) = upper(p_column COLLATE ucs_basic)) THEN
    msg_code := -6;
  ELSIF db2gse.gse_column_holds_values((SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
                                        WHERE n.nspname = col.nspname AND c.relname = col.relname),
                                       col.attname::text) THEN
    msg_code := -8;
  ELSE
    msg_code := db2gse.gse_layer_write(p_schema, p_table, p_column, p_srid, p_base_schema, p_base_table,
                                       p_base_column);
  END IF;
  msg_text := db2gse.gse_message(msg_code);
END $$;

-- Unregisters a spatial column (-10 when it has no catalogue row): its table's owner, or, once
-- the table is gone, the owner of the schema it stood in (the user whose own table it was, who
-- deletes it after its drop) or the administrator; a leftover geometry row of a column without a
-- layer row goes too. Names compare as in gse_register_layer.
CREATE OR REPLACE PROCEDURE db2gse.gse_unregist_layer(IN p_schema varchar, IN p_table varchar, IN p_column varchar,
    OUT msg_code integer, OUT msg_text varchar)
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  col record;
BEGIN
  SELECT * INTO col FROM db2gse.gse_find_column(p_schema, p_table, p_column);
  IF NOT EXISTS (SELECT 1 FROM db2gse.gse_layer WHERE upper(layer_schema COLLATE ucs_basic) = upper(p_schema COLLATE ucs_basic)
                 AND upper(layer_table COLLATE ucs_basic) = upper(p_table COLLATE ucs_basic)
                 AND upper(layer_column COLLATE ucs_basic) = upper(p_column COLLATE ucs_basic))
     AND NOT EXISTS (SELECT 1 FROM db2gse.gse_layer_geom
                      WHERE upper(f_table_schema COLLATE ucs_basic) = upper(p_schema COLLATE ucs_basic)
                        AND upper(f_table_name COLLATE ucs_basic) = upper(p_table COLLATE ucs_basic)
                        AND upper(f_geometry_column COLLATE ucs_basic) = upper(p_column COLLATE ucs_basic)) THEN
    msg_code := -10;
  ELSIF (col.relname IS NOT NULL AND NOT pg_has_role(db2gse.gse_calling_role(), col.relowner, 'USAGE'))
        OR (col.relname IS NULL AND NOT db2gse.gse_caller_is_administrator()
            AND NOT EXISTS (SELECT 1 FROM pg_namespace n WHERE n.nspname = lower(p_schema COLLATE ucs_basic)
                               AND pg_has_role(db2gse.gse_calling_role(), n.nspowner, 'USAGE'))) THEN
    msg_code := -1;
  ELSE
    DELETE FROM db2gse.gse_layer_geom WHERE upper(f_table_schema COLLATE ucs_basic) = upper(p_schema COLLATE ucs_basic)
      AND upper(f_table_name COLLATE ucs_basic) = upper(p_table COLLATE ucs_basic)
      AND upper(f_geometry_column COLLATE ucs_basic) = upper(p_column COLLATE ucs_basic);
    DELETE FROM db2gse.gse_layer WHERE upper(layer_schema COLLATE ucs_basic) = upper(p_schema COLLATE ucs_basic)
      AND upper(layer_table COLLATE ucs_basic) = upper(p_table COLLATE ucs_basic)
      AND upper(layer_column COLLATE ucs_basic) = upper(p_column COLLATE ucs_basic);
    msg_code := 0;
  END IF;
  msg_text := db2gse.gse_message(msg_code);
END $$;

ALTER PROCEDURE db2gse.gse_enable_sref(integer, varchar, double precision, double precision, double precision,
                                       double precision, double precision, double precision, double precision, integer)
  OWNER TO db2gse;
ALTER PROCEDURE db2gse.gse_disable_sref(integer) OWNER TO db2gse;
ALTER PROCEDURE db2gse.gse_unregist_layer(varchar, varchar, varchar) OWNER TO db2gse;
ALTER PROCEDURE db2gse.gse_enable_cref(varchar) OWNER TO db2gse;
ALTER PROCEDURE db2gse.gse_register_layer(varchar, varchar, varchar, varchar, integer, varchar, varchar, varchar,
                                          smallint, varchar, varchar, varchar, varchar, varchar, varchar, varchar,
                                          varchar, varchar, varchar) OWNER TO db2gse;
ALTER FUNCTION db2gse.gse_layer_write(varchar, varchar, varchar, integer, varchar, varchar, varchar) OWNER TO db2gse;
ALTER FUNCTION db2gse.gse_column_holds_values(oid, text) OWNER TO db2gse;
ALTER FUNCTION db2gse.gse_find_column(varchar, varchar, varchar) OWNER TO db2gse;
ALTER FUNCTION db2gse.gse_caller_is_administrator() OWNER TO db2gse;
ALTER FUNCTION db2gse.gse_caller_is_user() OWNER TO db2gse;

-- The routines the procedures use inside are not for callers.
REVOKE EXECUTE ON FUNCTION db2gse.gse_layer_write(varchar, varchar, varchar, integer, varchar, varchar, varchar),
  db2gse.gse_column_holds_values(oid, text), db2gse.gse_find_column(varchar, varchar, varchar),
  db2gse.gse_caller_is_administrator(), db2gse.gse_caller_is_user(), db2gse.gse_add_gvbentity() FROM PUBLIC;
