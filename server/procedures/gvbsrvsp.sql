-- The catalogue stored procedures of the module gvbsrvsp, under the administrative schema.
-- Run by the administrative user (a superuser: only it may declare LANGUAGE C routines).
-- The OUT values come back as the CALL's row, one column per OUT parameter; a CALL passes
-- NULL (or a parameter bound to NULL) in each OUT position. Every user may call them; they
-- run with their owner's rights and check their caller (session_user) where an operation is
-- restricted: the DBTUNE procedures refuse anyone but the administrator (-20025).
CREATE SCHEMA IF NOT EXISTS gvb;
GRANT USAGE ON SCHEMA gvb TO PUBLIC;

CREATE OR REPLACE PROCEDURE gvb.gvb_release_proc(OUT release INTEGER)
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_release_proc';

CREATE OR REPLACE PROCEDURE gvb.gvb_trunc_dbtune(OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_trunc_dbtune';

CREATE OR REPLACE PROCEDURE gvb.gvb_insert_dbtune(IN config_keyword VARCHAR(32), IN parameter_name VARCHAR(32),
                                                  IN config_string VARCHAR(2048),
                                                  OUT msgCode INTEGER, OUT reserved VARCHAR(1024))
  LANGUAGE C SECURITY DEFINER AS 'gvbsrvsp', 'gvb_insert_dbtune';
