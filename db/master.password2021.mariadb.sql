-- Adds CREDENTIALS.PASSWORD_2021 (the password in the current stored form) to a master built
-- from master.mariadb.sql, as newer masters have it.
ALTER TABLE CREDENTIALS ADD PASSWORD_2021 VARCHAR(255);
