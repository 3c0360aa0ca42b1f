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
