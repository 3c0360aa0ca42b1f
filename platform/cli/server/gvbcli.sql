-- The CLI's server side (module gvbclisrv): a query's cursor opened from the session's own
-- prepared statement. Runs with the caller's rights; every user may call it.
CREATE SCHEMA IF NOT EXISTS gvbcli;
GRANT USAGE ON SCHEMA gvbcli TO PUBLIC;
CREATE OR REPLACE FUNCTION gvbcli.open_cursor(text, text, boolean) RETURNS void
  VOLATILE LANGUAGE C AS 'gvbclisrv', 'gvbcli_open_cursor';
CREATE OR REPLACE FUNCTION gvbcli.open_cursor(text, text, boolean, VARIADIC "any") RETURNS void
  VOLATILE LANGUAGE C AS 'gvbclisrv', 'gvbcli_open_cursor';
