-- Practice database schema, MariaDB 10.11 (MySQL dialect).
--
-- The same tables and columns as practice.firebird.sql, with equivalent types: INTEGER -> INT,
-- TIMESTAMP -> DATETIME(3), TIME -> TIME(3), BLOB SUB_TYPE TEXT -> LONGTEXT, BLOB SUB_TYPE
-- BINARY -> LONGBLOB. DOCUMENT_REPO and TRANSACTION_RULES belong to the practice's document
-- database; a test database may hold all of them.
--
-- Keys: every numeric key is AUTO_INCREMENT (the Firebird file fills the same keys from
-- generators). An explicit value is kept; an explicit 0 is kept only when the session's sql_mode
-- holds NO_AUTO_VALUE_ON_ZERO (MariaDB otherwise draws a new number for 0).
--
-- No foreign keys: the service tolerates references to missing rows (an entry whose item is
-- gone, an attachment key 0) and must not be stopped by them.
--
-- Table names are written in upper case; servers for this system run with
-- lower_case_table_names=1, so the statements may name them in either case.
-- Run with the mariadb client inside a database created with CHARACTER SET utf8mb4
-- (scripts/create-db.sh does both).

SET NAMES utf8mb4;

-- ---------------------------------------------------------------------------------------------
-- Service host and events
-- ---------------------------------------------------------------------------------------------

-- One row per service executable: its status, parameters, host address and the number of the
-- last VXEVENT row it handled.
CREATE TABLE VXSERVICE (
  SERVICE_ID      INT NOT NULL AUTO_INCREMENT,
  SERVICE_NAME    VARCHAR(100) NOT NULL,
  LAST_EVENT_NUM  INT,
  SERVICE_STATUS  VARCHAR(40),
  SERVICE_PARAMS  VARCHAR(2000),
  SERVICE_IP      VARCHAR(45),
  SERVICE_PORT    INT,
  LAST_UPDATE     DATETIME(3),
  PRIMARY KEY (SERVICE_ID),
  UNIQUE KEY UQ_VXSERVICE_NAME (SERVICE_NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Audit trail of actions taken on behalf of a user (the service logs each event it handles).
CREATE TABLE AUDIT_ACTION (
  ID            INT NOT NULL AUTO_INCREMENT,
  ADDR_ID       INT,
  PATNO         INT,
  ACTION_TIME   DATETIME(3),
  ACTION_TYPE   VARCHAR(40),
  ACTION_TABLE  VARCHAR(40),
  ACTION_VALUE  VARCHAR(255),
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Events the practice's programs post to each other (SCHEDULE_CONFIRM, MESSAGE_CREDITS,
-- CHECKLIST_CHANGED, ...); EVENT_ID grows with every event.
CREATE TABLE VXEVENT (
  EVENT_ID       INT NOT NULL AUTO_INCREMENT,
  EVENT_USER_ID  INT,
  EVENT_TYPE     VARCHAR(40),
  EVENT_DATE     DATETIME(3),
  EVENT_MESSAGE  VARCHAR(2000),
  PRIMARY KEY (EVENT_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------------------------
-- Messaging
-- ---------------------------------------------------------------------------------------------

-- Single-recipient patient messages (voice call, e-mail, SMS). STAGE: 0 queued, 1 accepted by
-- the vendor, 2 reported, 3 self-confirmed, 5 failed.
CREATE TABLE MSGCTR_ARCHIVE (
  ID               INT NOT NULL AUTO_INCREMENT,
  STAGE            SMALLINT DEFAULT 0 NOT NULL,
  MESSAGE_PURPOSE  VARCHAR(40),
  CREATED_DATE     DATETIME(3),
  START_DATE       DATETIME(3),
  CONTACT_MODE     VARCHAR(20),
  CONTACT_VALUE    VARCHAR(128),
  MESSAGE_DATA     LONGTEXT,
  MESSAGE_DATA_VM  LONGTEXT,
  REPLY_TO         VARCHAR(128),
  EMAIL_SUBJECT    VARCHAR(255),
  MESSAGE_ID       VARCHAR(64),
  SENT_DATE        DATETIME(3),
  ERROR_MESSAGE    VARCHAR(255),
  JOB_ID           INT,
  TASK_GUID_ID     VARCHAR(38),
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE INDEX IX_MSGCTR_ARCHIVE_STAGE ON MSGCTR_ARCHIVE (STAGE);

-- E-mail broadcasts: one message to a CSV recipient list (header line first). STAGE: 0 queued,
-- 1 accepted, 2 reported or delivered after a vendor time-out, 5 failed.
CREATE TABLE MSGCTR_BROADCAST (
  ID               INT NOT NULL AUTO_INCREMENT,
  STAGE            SMALLINT DEFAULT 0 NOT NULL,
  CREATED_DATE     DATETIME(3),
  START_DATE       DATETIME(3),
  RECIPIENT_LIST   LONGTEXT,
  RECIPIENT_COUNT  INT,
  MESSAGE_DATA     LONGTEXT,
  EMAIL_SUBJECT    VARCHAR(255),
  SENDER_NAME      VARCHAR(128),
  SENDER_EMAIL     VARCHAR(128),
  REPLY_TO         VARCHAR(128),
  MESSAGE_ID       VARCHAR(64),
  SENT_DATE        DATETIME(3),
  ERROR_MESSAGE    VARCHAR(255),
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE INDEX IX_MSGCTR_BROADCAST_STAGE ON MSGCTR_BROADCAST (STAGE);

-- Message credit usage. The practice's programs write usage rows with positive ids; purchases
-- recorded from the portal are stored under the negated purchase number.
CREATE TABLE MSGCTR_USAGE (
  ID             INT NOT NULL AUTO_INCREMENT,
  USAGE_DATE     DATETIME(3),
  USAGE_AMOUNT   INT,
  USAGE_PURPOSE  VARCHAR(20),
  USAGE_NOTE     VARCHAR(1000),
  S_ADDR_ID      INT,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Outside parties the practice exchanges data with: the messaging vendor account ("BLI",
-- DEFAULT_MSG 1; FTP_APP holds its HTTP time-out), portals ("IC_PORTAL", "INTELICHRT",
-- "VX_Portal") and the subscription service ("TALLYSCRIB"). AUTH_STATUS "INACTIVE" disables one.
CREATE TABLE CORRESPONDENT (
  CORRESPONDENT_ID  VARCHAR(10) NOT NULL,
  DEFAULT_MSG       SMALLINT DEFAULT 0,
  LOGIN_ID          VARCHAR(100),
  PWORD             VARCHAR(255),
  LOGIN_URL         VARCHAR(1000),
  FTP_APP           VARCHAR(100),
  AUTH_STATUS       VARCHAR(20),
  RT_LOGIN_ID       VARCHAR(100),
  RT_PWORD          VARCHAR(255),
  PRIMARY KEY (CORRESPONDENT_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------------------------
-- Appointments and their reminders
-- ---------------------------------------------------------------------------------------------

-- Links a task GUID (one reminder) to the rows it concerns; TASK_TABLE "SCHEDULE" rows point at
-- appointments by UNIQKEY.
CREATE TABLE GUID_ACTION (
  ID             INT NOT NULL AUTO_INCREMENT,
  TASK_GUID_ID   VARCHAR(38),
  TASK_TABLE     VARCHAR(40),
  TASK_TABLE_ID  INT,
  TASK_TYPE      VARCHAR(40),
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE INDEX IX_GUID_ACTION_TASK_GUID_ID ON GUID_ACTION (TASK_GUID_ID);
CREATE INDEX IX_GUID_ACTION_TASK_TABLE_ID ON GUID_ACTION (TASK_TABLE_ID);

-- Task GUIDs and whether their confirmation has been applied.
CREATE TABLE TASK_GUID (
  ID             VARCHAR(38) NOT NULL,
  TASK_TABLE     VARCHAR(40),
  TASK_TYPE      VARCHAR(40),
  TASK_TABLE_ID  INT,
  IS_APPLIED     SMALLINT DEFAULT 0,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Appointments: patient, provider (ADDR_ID), location, time, encounter template, visit code and
-- the confirmation status written by the messaging engine.
CREATE TABLE SCHEDULE (
  UNIQKEY          INT NOT NULL AUTO_INCREMENT,
  PATNO            INT,
  APPT_DATE        DATETIME(3),
  DATE1            DATE,
  ADDR_ID          INT,
  LOC_ID           INT,
  ENC_TEMPLATE     VARCHAR(100),
  CODE1            VARCHAR(20),
  CONFIRM_STATUS   VARCHAR(40),
  CONFIRM_DATE     DATETIME(3),
  CONFIRM_ADDR_ID  INT,
  PRIMARY KEY (UNIQKEY)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE INDEX IX_SCHEDULE_APPT_DATE ON SCHEDULE (APPT_DATE);
CREATE INDEX IX_SCHEDULE_PATNO_DATE1 ON SCHEDULE (PATNO, DATE1);

-- ---------------------------------------------------------------------------------------------
-- Practice settings and registration
-- ---------------------------------------------------------------------------------------------

-- Practice-wide preferences (first row): UTC offset in minutes of a hosted practice, days ahead
-- the standing-order sweep looks.
CREATE TABLE USERPREFERENCE (
  ID                            INT NOT NULL AUTO_INCREMENT,
  TIME_OFFSET                   VARCHAR(10),
  PATIENT_AUTOTASKS_SWEEP_DAYS  INT,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The practice's registration (first row): registration number (its CorvaneID), the hosting
-- marker A_1 (contains "@" when hosted) and the database's metadata version.
CREATE TABLE USER_REGISTERED (
  ID          INT NOT NULL AUTO_INCREMENT,
  REG_NUMBER  INT,
  A_1         VARCHAR(100),
  VERSION_ID  VARCHAR(20),
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Preferences of the practice's portal integration by key (TALLYSCRIB.REGISTER: request path).
CREATE TABLE PORTAL_PREF (
  PREF_KEY    VARCHAR(64) NOT NULL,
  PREF_VALUE  VARCHAR(1000),
  PRIMARY KEY (PREF_KEY)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------------------------
-- Checklists and standing orders
-- ---------------------------------------------------------------------------------------------

-- Checklist cases: a patient's list of tasks for a visit.
CREATE TABLE CHECK_LIST_CASES (
  CASE_ID      INT NOT NULL AUTO_INCREMENT,
  PATNO        INT,
  DESCRIPTION  VARCHAR(255),
  VISIT_DATE   DATETIME(3),
  LOC_ID       INT,
  PRIMARY KEY (CASE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE INDEX IX_CHECK_LIST_CASES_PATNO ON CHECK_LIST_CASES (PATNO);

-- Checklist items: the work to be done (handout, survey, follow-up, workflow category step).
-- TASK_NAME holds a template step's WORKFLOW_NOTE (1000) behind a prefix of up to 11 characters
-- ("Sched f/u: "); TASK_DESCRIPTION a step's TASK_DESCRIPTION (2000) behind a follow-up's count
-- and frequency ("count|frequency|", the frequency a CODE_TABLE.DESCRIPT of 255).
CREATE TABLE CHECK_LIST_ITEM (
  CLI_ID            INT NOT NULL AUTO_INCREMENT,
  DEPARTMENT_ID     INT,
  STATUS            INT,
  TASK_NAME         VARCHAR(1024),
  TASK_DESCRIPTION  VARCHAR(2300),
  WORKFLOW_TABLE    VARCHAR(40),
  WORKFLOW_ID       INT,
  WORKFLOW_NOTE     VARCHAR(1000),
  DXCODES           VARCHAR(255),
  ICD10_CODES       VARCHAR(255),
  CPTCODES          VARCHAR(255),
  PRIMARY KEY (CLI_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Checklist entries: one item placed in one case, with its status (2 not started, 3 completed,
-- 4 open, 7 dispatched), due date and who created and completed it.
CREATE TABLE CHECK_LIST_ENTRY (
  CLE_ID                INT NOT NULL AUTO_INCREMENT,
  CLI_ID                INT,
  CASE_ID               INT,
  STATUS                INT,
  DATE_CREATED          DATETIME(3),
  CREATED_BY_STAFFID    INT,
  DATE_REVIEW_DEADLINE  DATETIME(3),
  END_TIME              DATETIME(3),
  COMPLETED_BY_STAFFID  INT,
  PRIMARY KEY (CLE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE INDEX IX_CHECK_LIST_ENTRY_CASE_ID ON CHECK_LIST_ENTRY (CASE_ID);
CREATE INDEX IX_CHECK_LIST_ENTRY_CLI_ID ON CHECK_LIST_ENTRY (CLI_ID);

-- General links between records: an encounter-side record (ENC_TABLE, ENC_ID) and an attached
-- one (ATTACH_TABLE such as "Template" or "Checklist", ATTACH_ID).
CREATE TABLE ENC_ATTACH (
  ID            INT NOT NULL AUTO_INCREMENT,
  ADDR_ID       INT,
  ATTACH_DATE   DATETIME(3),
  ENC_TABLE     VARCHAR(40),
  ENC_ID        INT,
  ATTACH_TABLE  VARCHAR(40),
  ATTACH_ID     INT,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE INDEX IX_ENC_ATTACH_ENC ON ENC_ATTACH (ENC_TABLE, ENC_ID);
CREATE INDEX IX_ENC_ATTACH_ATTACH ON ENC_ATTACH (ATTACH_TABLE, ATTACH_ID);

-- Workflow steps of encounter templates (TEMPLATE_TABLE "PHYSICAL" or "ENC_NOTE"); steps with
-- ADD_TO_CHECK_LIST 2 and DEPARTMENT_ID 100 are standing orders.
CREATE TABLE TEMPLATE_WORKFLOW (
  ID                 INT NOT NULL AUTO_INCREMENT,
  TEMPLATE_TABLE     VARCHAR(40),
  TEMPLATE_ID        INT,
  WORKFLOW_TABLE     VARCHAR(40),
  WORKFLOW_NOTE      VARCHAR(1000),
  WORKFLOW_ID        INT,
  ADD_TO_CHECK_LIST  SMALLINT,
  DEPARTMENT_ID      INT,
  DXCODE             VARCHAR(255),
  ICD10_CODE         VARCHAR(255),
  CPTCODES           VARCHAR(255),
  TASK_DESCRIPTION   VARCHAR(2000),
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE INDEX IX_TEMPLATE_WORKFLOW_TEMPLATE ON TEMPLATE_WORKFLOW (TEMPLATE_TABLE, TEMPLATE_ID);

-- Resources (patient handouts) by address. Its column names must stay distinct from those of
-- TEMPLATE_WORKFLOW: the resource query joins the two and selects unqualified names.
CREATE TABLE URL_LIST (
  URL_LIST_ID  INT NOT NULL AUTO_INCREMENT,
  URL_ADDRESS  VARCHAR(1000),
  PRIMARY KEY (URL_LIST_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Secure messages to patients: date, time, sender, state, patient, privacy level, subject, body.
CREATE TABLE ESMG_ORG_MSG (
  MSG_ID         INT NOT NULL AUTO_INCREMENT,
  DATE1          DATE,
  CALL_TIME      TIME(3),
  ADDR_ID        INT,
  STATE          SMALLINT,
  PAT_ID         INT,
  PRIVACY_LEVEL  VARCHAR(1),
  SUBJECT        VARCHAR(255),
  TEXT           LONGTEXT,
  PRIMARY KEY (MSG_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Deliveries of secure messages to recipient addresses.
CREATE TABLE ESMG_DELIVERY (
  DELIVERY_ID   INT NOT NULL AUTO_INCREMENT,
  MSG_ID        INT,
  ADDR_ID       INT,
  RESPONSE_REQ  SMALLINT,
  ISREAD        SMALLINT,
  IS_EXTERNAL   SMALLINT,
  PRIMARY KEY (DELIVERY_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE INDEX IX_ESMG_DELIVERY_MSG_ID ON ESMG_DELIVERY (MSG_ID);

-- The practice's coded lists, one list per GROUP_ID (group 85: follow-up frequencies, whose
-- REF_ID is the gap). ARCHIVE_FLAG 0 marks current codes.
CREATE TABLE CODE_TABLE (
  GROUP_ID      INT NOT NULL,
  CODE_ID       VARCHAR(20) NOT NULL,
  DESCRIPT      VARCHAR(255),
  STAFFNOTE     VARCHAR(1000),
  SORTCODE      INT,
  REF_SID       VARCHAR(20),
  REF_ID        INT,
  DATEFIELD     DATE,
  ARCHIVE_FLAG  SMALLINT DEFAULT 0 NOT NULL,
  PRIMARY KEY (GROUP_ID, CODE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Categories by group; group 15 are the workflow categories: name, handler class
-- (CAT_DESCRIPTION), department (GROUP_HARDWIRED, an integer as text), STATUS 2 = standing order.
CREATE TABLE VX_CATEGORIES (
  CAT_ID           INT NOT NULL AUTO_INCREMENT,
  CAT_GROUP_ID     INT,
  CAT_NAME         VARCHAR(40),
  CAT_DESCRIPTION  VARCHAR(255),
  GROUP_HARDWIRED  VARCHAR(20),
  STATUS           SMALLINT,
  PRIMARY KEY (CAT_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE INDEX IX_VX_CATEGORIES_GROUP ON VX_CATEGORIES (CAT_GROUP_ID);

-- Encounter templates of the "PHYSICAL" kind, by form name.
CREATE TABLE PHYSTMPL (
  NOTE_ID  INT NOT NULL AUTO_INCREMENT,
  FRM_NM   VARCHAR(100),
  PRIMARY KEY (NOTE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Encounter notes; rows with PATNO -100 are templates of the "ENC_NOTE" kind.
CREATE TABLE ENC_NOTE (
  NOTE_ID            INT NOT NULL AUTO_INCREMENT,
  PATNO              INT,
  ENC_FORM_TEMPLATE  VARCHAR(100),
  PRIMARY KEY (NOTE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Chart notes; ATTACH_EXISTS is 1 while an ENC_ATTACH row points at the note.
CREATE TABLE CHARTNOTES (
  NOTE_ID        INT NOT NULL AUTO_INCREMENT,
  ATTACH_EXISTS  SMALLINT DEFAULT 0,
  PRIMARY KEY (NOTE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Referral letters; ATTACH_EXISTS as for chart notes.
CREATE TABLE REFERALLETTER (
  LETTERNO       INT NOT NULL AUTO_INCREMENT,
  ATTACH_EXISTS  SMALLINT DEFAULT 0,
  PRIMARY KEY (LETTERNO)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------------------------
-- Document repository (document database)
-- ---------------------------------------------------------------------------------------------

-- Documents exchanged with correspondents, with their review state and bytes.
CREATE TABLE DOCUMENT_REPO (
  ID                INT NOT NULL AUTO_INCREMENT,
  DOCUMENT_NAME     VARCHAR(255),
  FILE_TYPE         VARCHAR(20),
  CORRESPONDENT_ID  VARCHAR(10),
  TRANS_TYPE        VARCHAR(20),
  BATCH_ID          INT,
  MESSAGE_ID        VARCHAR(64),
  CREATION_DATE     DATETIME(3),
  IS_INBOUND        SMALLINT DEFAULT 0 NOT NULL,
  IS_REVIEWED       SMALLINT DEFAULT 0 NOT NULL,
  REVIEWER_ID       INT,
  REVIEWED_DATE     DATETIME(3),
  REVIEWED_STATUS   VARCHAR(40),
  PAYLOAD           LONGBLOB,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE INDEX IX_DOCUMENT_REPO_REVIEW ON DOCUMENT_REPO (IS_REVIEWED, IS_INBOUND);

-- Rules that classify a document: a text whose presence identifies a transaction type.
CREATE TABLE TRANSACTION_RULES (
  ID          INT NOT NULL AUTO_INCREMENT,
  TRANS_TYPE  VARCHAR(20),
  RULE        VARCHAR(255),
  IS_ACTIVE   SMALLINT,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------------------------
-- Version control of the database metadata
-- ---------------------------------------------------------------------------------------------

-- Which program version may run on which range of metadata levels (open end when
-- METADATA_END_NUM is empty or null).
CREATE TABLE VX_METADATA_VERSION_CONTROL (
  ID                  INT NOT NULL AUTO_INCREMENT,
  VX_VERSION_ID       VARCHAR(20),
  METADATA_START_NUM  VARCHAR(20),
  METADATA_END_NUM    VARCHAR(20),
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Metadata changes applied to the database; the highest ID is its metadata level.
CREATE TABLE CHANGELOG (
  ID            INT NOT NULL AUTO_INCREMENT,
  DESCRIPTION   VARCHAR(255),
  DATE_APPLIED  DATETIME(3),
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
