-- The Spatial Extender's catalogue, schema db2gse: spatial references, coordinate systems,
-- registered layers and geometry columns. Names of schemas, tables and columns are kept in
-- the rows in upper case, as the registration writes them. Readable by every user; written
-- by the administrative user and the registration procedures.
CREATE SCHEMA IF NOT EXISTS db2gse;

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
