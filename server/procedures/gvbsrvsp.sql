-- The catalogue stored procedures of the module gvbsrvsp, under the administrative schema:
-- the declarations the module's entry points answer to, as the procedure catalogue of the
-- server library (server/svrsys, db_procs) creates them from DB2's CREATE PROCEDURE (through
-- gvbcli.bind_c_procedure, since only a superuser declares LANGUAGE C routines and the
-- administrator is none); this file, run by a superuser, is the tests' short road. The OUT
-- values come back as the CALL's row, one column per OUT parameter; a CALL passes NULL (or a
-- parameter bound to NULL) in each OUT position. The catalogue's creation then hands them to
-- the role gvb_catalogue (no login, only the catalogue's rights) and keeps EXECUTE on the
-- administrator's own (DBTUNE, gvb_lock_sref) from other users; they check their caller
-- (session_user) where an operation is restricted.
CREATE SCHEMA IF NOT EXISTS gvb;
GRANT USAGE ON SCHEMA gvb TO PUBLIC;

CREATE OR REPLACE PROCEDURE gvb.gvb_release_proc(OUT release INTEGER)
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_release_proc';

CREATE OR REPLACE PROCEDURE gvb.gvb_delete_registr(IN registration_id INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_delete_registr';

CREATE OR REPLACE PROCEDURE gvb.gvb_insert_registr(IN registration_id INTEGER, IN database_name VARCHAR(32), IN table_name VARCHAR(128), IN owner VARCHAR(32), IN rowid_column VARCHAR(32), IN description VARCHAR(65), IN object_flags INTEGER, IN registration_date INTEGER, IN config_keyword VARCHAR(32), IN minimum_id INTEGER, IN imv_view_name VARCHAR(32), OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_insert_registr';

CREATE OR REPLACE PROCEDURE gvb.gvb_update_registr(IN registration_id INTEGER, IN rowid_column VARCHAR(32), IN description VARCHAR(65), IN object_flags INTEGER, IN config_keyword VARCHAR(32), IN minimum_id INTEGER, IN imv_view_name VARCHAR(32), OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_update_registr';

CREATE OR REPLACE PROCEDURE gvb.gvb_rename_registr(IN table_name VARCHAR(128), IN registration_id INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_rename_registr';

CREATE OR REPLACE PROCEDURE gvb.gvb_clear_modified(IN registration_id INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_clear_modified';

CREATE OR REPLACE PROCEDURE gvb.gvb_state_user_rw(IN state_id INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_state_user_rw';

CREATE OR REPLACE PROCEDURE gvb.gvb_delete_state(IN state_list VARCHAR(2048), OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_delete_state';

CREATE OR REPLACE PROCEDURE gvb.gvb_insert_state(IN state_id INTEGER, IN parent_state_id INTEGER, IN open_or_closed INTEGER, OUT new_state_id INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_insert_state';

CREATE OR REPLACE PROCEDURE gvb.gvb_trim_state(IN low_id INTEGER, IN high_id INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_trim_state';

CREATE OR REPLACE PROCEDURE gvb.gvb_open_state(IN state_id INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_open_state';

CREATE OR REPLACE PROCEDURE gvb.gvb_close_state(IN state_id INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_close_state';

CREATE OR REPLACE PROCEDURE gvb.gvb_current_state(OUT current_state_id INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_current_state';

CREATE OR REPLACE PROCEDURE gvb.gvb_set_base_state(OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_set_base_state';

CREATE OR REPLACE PROCEDURE gvb.gvb_delete_version(IN version_name CHAR(128), OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_delete_version';

CREATE OR REPLACE PROCEDURE gvb.gvb_insert_version(IN version_name VARCHAR(65), IN version_status INTEGER, IN version_id INTEGER, IN version_state_id INTEGER, IN v_description VARCHAR(65), IN v_parent_name VARCHAR(128), IN v_parent_owner VARCHAR(32), IN parent_v_id INTEGER, IN name_rule INTEGER, OUT new_version_name VARCHAR(128), OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_insert_version';

CREATE OR REPLACE PROCEDURE gvb.gvb_update_version(IN version_name VARCHAR(65), IN version_owner VARCHAR(32), IN version_status INTEGER, IN state_id INTEGER, IN description VARCHAR(65), IN parent_name VARCHAR(128), IN parent_owner VARCHAR(32), IN cdate TIMESTAMP, IN version_id INTEGER, IN parent_v_id INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_update_version';

CREATE OR REPLACE PROCEDURE gvb.gvb_rename_version(IN version_owner VARCHAR(32), IN version_name VARCHAR(65), IN new_version_name VARCHAR(65), OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_rename_version';

CREATE OR REPLACE PROCEDURE gvb.gvb_change_v_state(IN version_name VARCHAR(128), IN old_state_id INTEGER, IN new_state_id INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_change_v_state';

CREATE OR REPLACE PROCEDURE gvb.gvb_v_is_writable(IN current_state_id INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_v_is_writable';

CREATE OR REPLACE PROCEDURE gvb.gvb_in_lineage(IN current_state_id INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_in_lineage';

CREATE OR REPLACE PROCEDURE gvb.gvb_set_current_v(IN version_name VARCHAR(128), OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_set_current_v';

CREATE OR REPLACE PROCEDURE gvb.gvb_flag_modified(IN mvtable_id INTEGER, IN state_id INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_flag_modified';

CREATE OR REPLACE PROCEDURE gvb.gvb_range_del_ok(IN start_state_id INTEGER, IN end_state_id INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_range_del_ok';

CREATE OR REPLACE PROCEDURE gvb.gvb_lock_sref(OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_lock_sref';

CREATE OR REPLACE PROCEDURE gvb.gvb_check_spid(IN srid INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_check_spid';

CREATE OR REPLACE PROCEDURE gvb.gvb_insert_layer(IN layer_id INTEGER, IN description VARCHAR(65), IN database_name VARCHAR(32), IN owner VARCHAR(32), IN table_name VARCHAR(128), IN spatial_column VARCHAR(128), IN eflags INTEGER, IN layer_mask INTEGER, IN minx FLOAT, IN miny FLOAT, IN maxx FLOAT, IN maxy FLOAT, IN cdate INTEGER, IN layer_config VARCHAR(32), IN optimal_array_size INTEGER, IN stats_date INTEGER, IN minimum_id INTEGER, IN srid INTEGER, IN base_layer_id INTEGER, IN grid_size1 FLOAT, IN grid_size2 FLOAT, IN grid_size3 FLOAT, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_insert_layer';

CREATE OR REPLACE PROCEDURE gvb.gvb_delete_layer(IN layer_id INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_delete_layer';

CREATE OR REPLACE PROCEDURE gvb.gvb_update_layer(IN layer_id INTEGER, IN description VARCHAR(65), IN eflags INTEGER, IN layer_mask INTEGER, IN minx FLOAT, IN miny FLOAT, IN maxx FLOAT, IN maxy FLOAT, IN layer_config VARCHAR(32), IN optimal_array_size INTEGER, IN stats_date INTEGER, IN minimum_id INTEGER, IN grid_size1 FLOAT, IN grid_size2 FLOAT, IN grid_size3 FLOAT, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_update_layer';

CREATE OR REPLACE PROCEDURE gvb.gvb_update_ly_ext(IN layer_id INTEGER, IN new_minx FLOAT, IN new_miny FLOAT, IN new_maxx FLOAT, IN new_maxy FLOAT, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_update_ly_ext';

CREATE OR REPLACE PROCEDURE gvb.gvb_rename_layer(IN new_table_name VARCHAR(128), IN layer_id INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_rename_layer';

CREATE OR REPLACE PROCEDURE gvb.gvb_update_srtext(IN layer_id INTEGER, IN new_srtext VARCHAR(2048), OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_update_srtext';

CREATE OR REPLACE PROCEDURE gvb.gvb_update_ly_srid(IN layer_id INTEGER, IN new_srid INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_update_ly_srid';

CREATE OR REPLACE PROCEDURE gvb.gvb_insert_raster(IN rastercolumn_id INTEGER, IN description VARCHAR(65), IN database_name VARCHAR(32), IN owner VARCHAR(32), IN table_name VARCHAR(128), IN raster_column VARCHAR(128), IN cdate INTEGER, IN config_keyword VARCHAR(32), IN minimum_id INTEGER, IN base_rasterc_id INTEGER, IN rastercolumn_mask INTEGER, IN srid INTEGER)
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_insert_raster';

CREATE OR REPLACE PROCEDURE gvb.gvb_delete_raster(IN rastercolumn_id INTEGER)
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_delete_raster';

CREATE OR REPLACE PROCEDURE gvb.gvb_update_raster(IN rastercolumn_id INTEGER, IN description VARCHAR(65), IN config_keyword VARCHAR(32), IN minimum_id INTEGER, IN rastercolumn_mask INTEGER)
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_update_raster';

CREATE OR REPLACE PROCEDURE gvb.gvb_rename_raster(IN rastercolumn_id INTEGER, IN table_name VARCHAR(160))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_rename_raster';

CREATE OR REPLACE PROCEDURE gvb.gvb_insert_metadata(IN record_id INTEGER, IN object_name VARCHAR(32), IN object_owner VARCHAR(32), IN object_type INTEGER, IN class_name VARCHAR(32), IN property VARCHAR(32), IN prop_value VARCHAR(255), IN description VARCHAR(64), OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_insert_metadata';

CREATE OR REPLACE PROCEDURE gvb.gvb_update_metadata(IN record_id INTEGER, IN class_name VARCHAR(32), IN property VARCHAR(32), IN prop_value VARCHAR(255), IN description VARCHAR(64), IN creation_date TIMESTAMP, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_update_metadata';

CREATE OR REPLACE PROCEDURE gvb.gvb_delete_metadata(IN id1 INTEGER, IN id2 INTEGER, IN id3 INTEGER, IN id4 INTEGER, IN id5 INTEGER, IN id6 INTEGER, IN id7 INTEGER, IN id8 INTEGER, IN id9 INTEGER, IN id10 INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_delete_metadata';

CREATE OR REPLACE PROCEDURE gvb.gvb_insert_locator(IN locator_id INTEGER, IN name VARCHAR(32), IN category VARCHAR(32), IN type INTEGER, IN description VARCHAR(64), IN owner VARCHAR(32), OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_insert_locator';

CREATE OR REPLACE PROCEDURE gvb.gvb_update_locator(IN locator_id INTEGER, IN name VARCHAR(32), IN category VARCHAR(32), IN type INTEGER, IN description VARCHAR(64), OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_update_locator';

CREATE OR REPLACE PROCEDURE gvb.gvb_delete_locator(IN id1 INTEGER, OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_delete_locator';

CREATE OR REPLACE PROCEDURE gvb.gvb_trunc_dbtune(OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_trunc_dbtune';

CREATE OR REPLACE PROCEDURE gvb.gvb_insert_dbtune(IN config_keyword VARCHAR(32), IN parameter_name VARCHAR(32), IN config_string VARCHAR(2048), OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_insert_dbtune';
