-- Master database schema, MariaDB 10.11 (MySQL dialect).
--
-- The master lists the customers (practices) of a hosting zone, where each of their databases
-- lives and which credentials an application opens them with. The same tables and columns as
-- master.firebird.sql. CREDENTIALS.PASSWORD_2021 (newer masters) is added by
-- master.password2021.mariadb.sql, so that a master without it can be built too.
--
-- Keys: ID columns are AUTO_INCREMENT. The reference rows at the end take the first values:
-- DATABASE_TYPE 1 MEDICAL, 2 IMAGE, 3 IMAGE_WAREHOUSE, 4 DOCUMENT, 5 LOG, 6 UPDATE, 7 HL7;
-- PRODUCT 1 VX_MSG_SERVICE.EXE.
--
-- DATABASES is a reserved word in MySQL: statements write it in backquotes. Servers for this
-- system run with lower_case_table_names=1.

SET NAMES utf8mb4;

-- One row per client practice: its name, customer number (CORVANE_ID), installation folder,
-- time offset in minutes, daylight-saving flags (0/1) and the zone that serves it.
CREATE TABLE CUSTOMER (
  ID           INT NOT NULL AUTO_INCREMENT,
  NAME         VARCHAR(100),
  CORVANE_ID   INT,
  VX_LOCATION  VARCHAR(255),
  TIME_OFFSET  INT,
  IS_DS        SMALLINT DEFAULT 0,
  RESPECT_DS   SMALLINT DEFAULT 0,
  ZONE         INT,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE INDEX IX_CUSTOMER_ZONE ON CUSTOMER (ZONE);
CREATE INDEX IX_CUSTOMER_CORVANE_ID ON CUSTOMER (CORVANE_ID);

-- Where one database of a customer lives: server, path, dialect, character set, server type
-- (1 Firebird/InterBase, 2 MySQL) and port.
CREATE TABLE CUSTOMER_DATABASE (
  CUSTOMER_ID  INT NOT NULL,
  DATABASE_ID  INT NOT NULL,
  SERVER       VARCHAR(100),
  PATH         VARCHAR(255),
  DIALECT      SMALLINT,
  CHARSET      VARCHAR(20),
  SERVER_TYPE  SMALLINT,
  SERVER_PORT  INT,
  PRIMARY KEY (CUSTOMER_ID, DATABASE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Databases by name and type (DATABASE_TYPE.ID).
CREATE TABLE `DATABASES` (
  ID       INT NOT NULL AUTO_INCREMENT,
  NAME     VARCHAR(100),
  DB_TYPE  INT,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Database type names: MEDICAL, IMAGE, IMAGE_WAREHOUSE, DOCUMENT, LOG, UPDATE, HL7.
CREATE TABLE DATABASE_TYPE (
  ID       INT NOT NULL AUTO_INCREMENT,
  DB_TYPE  VARCHAR(20) NOT NULL,
  PRIMARY KEY (ID),
  UNIQUE KEY UQ_DATABASE_TYPE_DB_TYPE (DB_TYPE)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Database credentials: user, stored password (current or older form) and SQL role.
CREATE TABLE CREDENTIALS (
  ID        INT NOT NULL AUTO_INCREMENT,
  USERNAME  VARCHAR(64),
  PWORD     VARCHAR(255),
  SQLROLE   VARCHAR(64),
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Which credentials a customer's databases are opened with by a given application.
CREATE TABLE ENTITLEMENT (
  CUSTOMER_ID    INT NOT NULL,
  PRODUCT_ID     INT NOT NULL,
  CREDENTIAL_ID  INT,
  PRIMARY KEY (CUSTOMER_ID, PRODUCT_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Applications by upper-cased executable file name.
CREATE TABLE PRODUCT (
  ID          INT NOT NULL AUTO_INCREMENT,
  NAME_UPPER  VARCHAR(100) NOT NULL,
  PRIMARY KEY (ID),
  UNIQUE KEY UQ_PRODUCT_NAME_UPPER (NAME_UPPER)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Zone-wide databases (the HL7 database of a zone) with their credentials.
CREATE TABLE STATIC_DATABASE (
  DATABASE_ID    INT NOT NULL,
  CREDENTIAL_ID  INT,
  ZONE_ID        INT NOT NULL,
  SERVER         VARCHAR(100),
  PATH           VARCHAR(255),
  PRIMARY KEY (DATABASE_ID, ZONE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Reference rows the service's statements rely on (inserted in this order: IDs 1 to 7 and 1).
INSERT INTO DATABASE_TYPE (DB_TYPE) VALUES ('MEDICAL');
INSERT INTO DATABASE_TYPE (DB_TYPE) VALUES ('IMAGE');
INSERT INTO DATABASE_TYPE (DB_TYPE) VALUES ('IMAGE_WAREHOUSE');
INSERT INTO DATABASE_TYPE (DB_TYPE) VALUES ('DOCUMENT');
INSERT INTO DATABASE_TYPE (DB_TYPE) VALUES ('LOG');
INSERT INTO DATABASE_TYPE (DB_TYPE) VALUES ('UPDATE');
INSERT INTO DATABASE_TYPE (DB_TYPE) VALUES ('HL7');
INSERT INTO PRODUCT (NAME_UPPER) VALUES ('VX_MSG_SERVICE.EXE');
