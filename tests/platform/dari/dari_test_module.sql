-- Procedures of the test module gvbdaritest (run by the cluster's superuser, handed to the administrator).
CREATE PROCEDURE dari_test_area(IN v VARCHAR(8), IN c CHAR(6), IN i INTEGER, IN f FLOAT, OUT area VARCHAR(1024))
  LANGUAGE C AS 'gvbdaritest', 'dari_test_area';
CREATE PROCEDURE dari_test_run(IN first VARCHAR(2048), IN second VARCHAR(2048), OUT first_code INTEGER,
                               OUT first_state VARCHAR(5), OUT first_message VARCHAR(1024),
                               OUT second_code INTEGER, OUT second_value VARCHAR(1024))
  LANGUAGE C AS 'gvbdaritest', 'dari_test_run';
CREATE PROCEDURE dari_test_outputs(IN statement VARCHAR(2048), OUT code INTEGER, OUT number INTEGER,
                                   OUT number_ind INTEGER, OUT text VARCHAR(64), OUT text_ind INTEGER,
                                   OUT plain INTEGER, OUT warned INTEGER)
  LANGUAGE C AS 'gvbdaritest', 'dari_test_outputs';
CREATE PROCEDURE dari_test_sqlca(IN statement VARCHAR(2048))
  LANGUAGE C AS 'gvbdaritest', 'dari_test_sqlca';
