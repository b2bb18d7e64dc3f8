// The practice schema on both engines: every table and column the service's statements use is
// there, the database fills the keys, and the statements themselves run against it and find the
// rows they are meant to find.

#include <algorithm>

#include "tests/db/scratch_database.h"

namespace vxtest::schema {
namespace {

// The tables of a practice database and the columns the service's statements read or write.
const std::map<std::string, std::set<std::string>> kPracticeColumns = {
    {"VXSERVICE",
     {"SERVICE_ID", "SERVICE_NAME", "LAST_EVENT_NUM", "SERVICE_STATUS", "SERVICE_PARAMS",
      "SERVICE_IP", "SERVICE_PORT", "LAST_UPDATE"}},
    {"AUDIT_ACTION",
     {"ID", "ADDR_ID", "PATNO", "ACTION_TIME", "ACTION_TYPE", "ACTION_TABLE", "ACTION_VALUE"}},
    {"VXEVENT", {"EVENT_ID", "EVENT_USER_ID", "EVENT_TYPE", "EVENT_DATE", "EVENT_MESSAGE"}},
    {"MSGCTR_ARCHIVE",
     {"ID", "STAGE", "MESSAGE_PURPOSE", "CREATED_DATE", "START_DATE", "CONTACT_MODE",
      "CONTACT_VALUE", "MESSAGE_DATA", "MESSAGE_DATA_VM", "REPLY_TO", "EMAIL_SUBJECT", "MESSAGE_ID",
      "SENT_DATE", "ERROR_MESSAGE", "JOB_ID", "TASK_GUID_ID"}},
    {"MSGCTR_BROADCAST",
     {"ID", "STAGE", "CREATED_DATE", "START_DATE", "RECIPIENT_LIST", "RECIPIENT_COUNT",
      "MESSAGE_DATA", "EMAIL_SUBJECT", "SENDER_NAME", "SENDER_EMAIL", "REPLY_TO", "MESSAGE_ID",
      "SENT_DATE", "ERROR_MESSAGE"}},
    {"MSGCTR_USAGE",
     {"ID", "USAGE_DATE", "USAGE_AMOUNT", "USAGE_PURPOSE", "USAGE_NOTE", "S_ADDR_ID"}},
    {"CORRESPONDENT",
     {"CORRESPONDENT_ID", "DEFAULT_MSG", "LOGIN_ID", "PWORD", "LOGIN_URL", "FTP_APP", "AUTH_STATUS",
      "RT_LOGIN_ID", "RT_PWORD"}},
    {"GUID_ACTION", {"ID", "TASK_GUID_ID", "TASK_TABLE", "TASK_TABLE_ID", "TASK_TYPE"}},
    {"TASK_GUID", {"ID", "TASK_TABLE", "TASK_TYPE", "TASK_TABLE_ID", "IS_APPLIED"}},
    {"SCHEDULE",
     {"UNIQKEY", "PATNO", "APPT_DATE", "DATE1", "ADDR_ID", "LOC_ID", "ENC_TEMPLATE", "CODE1",
      "CONFIRM_STATUS", "CONFIRM_DATE", "CONFIRM_ADDR_ID"}},
    {"USERPREFERENCE", {"TIME_OFFSET", "PATIENT_AUTOTASKS_SWEEP_DAYS"}},
    {"USER_REGISTERED", {"REG_NUMBER", "A_1", "VERSION_ID"}},
    {"PORTAL_PREF", {"PREF_KEY", "PREF_VALUE"}},
    {"CHECK_LIST_CASES", {"CASE_ID", "PATNO", "DESCRIPTION", "VISIT_DATE", "LOC_ID"}},
    {"CHECK_LIST_ITEM",
     {"CLI_ID", "DEPARTMENT_ID", "STATUS", "TASK_NAME", "TASK_DESCRIPTION", "WORKFLOW_TABLE",
      "WORKFLOW_ID", "WORKFLOW_NOTE", "DXCODES", "ICD10_CODES", "CPTCODES"}},
    {"CHECK_LIST_ENTRY",
     {"CLE_ID", "CLI_ID", "CASE_ID", "STATUS", "DATE_CREATED", "CREATED_BY_STAFFID",
      "DATE_REVIEW_DEADLINE", "END_TIME", "COMPLETED_BY_STAFFID"}},
    {"ENC_ATTACH",
     {"ID", "ADDR_ID", "ATTACH_DATE", "ENC_TABLE", "ENC_ID", "ATTACH_TABLE", "ATTACH_ID"}},
    {"TEMPLATE_WORKFLOW",
     {"ID", "TEMPLATE_TABLE", "TEMPLATE_ID", "WORKFLOW_TABLE", "WORKFLOW_NOTE", "WORKFLOW_ID",
      "ADD_TO_CHECK_LIST", "DEPARTMENT_ID", "DXCODE", "ICD10_CODE", "CPTCODES",
      "TASK_DESCRIPTION"}},
    {"URL_LIST", {"URL_LIST_ID", "URL_ADDRESS"}},
    {"ESMG_ORG_MSG",
     {"MSG_ID", "DATE1", "CALL_TIME", "ADDR_ID", "STATE", "PAT_ID", "PRIVACY_LEVEL", "SUBJECT",
      "TEXT"}},
    {"ESMG_DELIVERY",
     {"DELIVERY_ID", "MSG_ID", "ADDR_ID", "RESPONSE_REQ", "ISREAD", "IS_EXTERNAL"}},
    {"CODE_TABLE",
     {"GROUP_ID", "CODE_ID", "DESCRIPT", "STAFFNOTE", "SORTCODE", "REF_SID", "REF_ID", "DATEFIELD",
      "ARCHIVE_FLAG"}},
    {"VX_CATEGORIES", {"CAT_GROUP_ID", "CAT_NAME", "CAT_DESCRIPTION", "GROUP_HARDWIRED", "STATUS"}},
    {"PHYSTMPL", {"NOTE_ID", "FRM_NM"}},
    {"ENC_NOTE", {"NOTE_ID", "PATNO", "ENC_FORM_TEMPLATE"}},
    {"CHARTNOTES", {"NOTE_ID", "ATTACH_EXISTS"}},
    {"REFERALLETTER", {"LETTERNO", "ATTACH_EXISTS"}},
    {"DOCUMENT_REPO",
     {"ID", "DOCUMENT_NAME", "FILE_TYPE", "CORRESPONDENT_ID", "TRANS_TYPE", "BATCH_ID",
      "MESSAGE_ID", "CREATION_DATE", "IS_INBOUND", "IS_REVIEWED", "REVIEWER_ID", "REVIEWED_DATE",
      "REVIEWED_STATUS", "PAYLOAD"}},
    {"TRANSACTION_RULES", {"TRANS_TYPE", "RULE", "IS_ACTIVE"}},
    {"VX_METADATA_VERSION_CONTROL",
     {"ID", "VX_VERSION_ID", "METADATA_START_NUM", "METADATA_END_NUM"}},
    {"CHANGELOG", {"ID"}},
};

// Tables whose key the database fills (generator GEN_<TABLE> on Firebird, AUTO_INCREMENT on
// MariaDB).
const std::vector<KeyCase> kPracticeKeys = {
    {"VXSERVICE", "SERVICE_ID", "SERVICE_NAME", "first.exe", "second.exe"},
    {"AUDIT_ACTION", "ID"},
    {"VXEVENT", "EVENT_ID"},
    {"MSGCTR_ARCHIVE", "ID"},
    {"MSGCTR_BROADCAST", "ID"},
    {"MSGCTR_USAGE", "ID"},
    {"GUID_ACTION", "ID"},
    {"SCHEDULE", "UNIQKEY"},
    {"USERPREFERENCE", "ID"},
    {"USER_REGISTERED", "ID"},
    {"CHECK_LIST_CASES", "CASE_ID"},
    {"CHECK_LIST_ITEM", "CLI_ID"},
    {"CHECK_LIST_ENTRY", "CLE_ID"},
    {"ENC_ATTACH", "ID"},
    {"TEMPLATE_WORKFLOW", "ID"},
    {"URL_LIST", "URL_LIST_ID"},
    {"ESMG_ORG_MSG", "MSG_ID"},
    {"ESMG_DELIVERY", "DELIVERY_ID"},
    {"VX_CATEGORIES", "CAT_ID"},
    {"PHYSTMPL", "NOTE_ID"},
    {"ENC_NOTE", "NOTE_ID"},
    {"CHARTNOTES", "NOTE_ID"},
    {"REFERALLETTER", "LETTERNO"},
    {"DOCUMENT_REPO", "ID"},
    {"TRANSACTION_RULES", "ID"},
    {"VX_METADATA_VERSION_CONTROL", "ID"},
    {"CHANGELOG", "ID"},
};

using PracticeSchemaTest = EngineTest;

// The table set must match kPracticeColumns exactly, but columns are checked one way only: each
// listed column must exist, while a table may hold more, such as USERPREFERENCE.ID or
// VX_CATEGORIES.CAT_ID from kPracticeKeys, which the statements never name.
TEST_P(PracticeSchemaTest, HoldsEveryTableAndColumnTheStatementsUse) {
  auto db = CreateDatabase("practice");
  auto conn = db->Connect();
  Catalog catalog = db->Columns(*conn);
  std::set<std::string> tables;
  for (const auto& [table, columns] : catalog) tables.insert(table);
  std::set<std::string> expectedTables;
  for (const auto& [table, columns] : kPracticeColumns) expectedTables.insert(table);
  EXPECT_EQ(tables, expectedTables);
  // The streamed table and column say which one is absent when a check fails.
  for (const auto& [table, columns] : kPracticeColumns) {
    for (const std::string& column : columns)
      EXPECT_TRUE(catalog[table].count(column)) << table << "." << column;
  }
}

// The generated-key map must match kPracticeKeys exactly and each key must be filled by the
// database; the second half checks that keys of zero or below given explicitly are kept.
TEST_P(PracticeSchemaTest, DatabaseFillsEveryKeyAndKeepsGivenOnes) {
  auto db = CreateDatabase("practice");
  auto conn = db->Connect();

  std::map<std::string, std::string> expected, actual;
  for (const KeyCase& c : kPracticeKeys) expected[c.table] = c.key;
  // GeneratedKeys gives the key column in first and a name in second that is checked only on
  // Firebird, where it must be the generator, e.g. GEN_VXSERVICE for VXSERVICE.
  for (const auto& [table, key] : db->GeneratedKeys(*conn)) {
    actual[table] = key.first;
    if (db->IsFirebird()) {
      EXPECT_EQ(key.second, "GEN_" + table);
    }
  }
  // An exact comparison, so a table that gains or loses a filled key fails here.
  EXPECT_EQ(actual, expected);
  for (const KeyCase& c : kPracticeKeys) ExpectDatabaseFillsKey(*db, *conn, c);

  // Purchases are stored under their negated number, and a purchase number that is not a number
  // under 0; both keys must be stored as given. MariaDB keeps an explicit 0 in an AUTO_INCREMENT
  // column only with NO_AUTO_VALUE_ON_ZERO.
  if (!db->IsFirebird())
    ExecStatement(*conn, "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_AUTO_VALUE_ON_ZERO')");
  // Each insert returns the stored key through RETURNING ID, which must be exactly the value
  // given, -17 and then 0.
  for (const char* id : {"-17", "0"}) {
    EXPECT_EQ(TextRows(*conn, std::string("INSERT INTO MSGCTR_USAGE (ID, USAGE_PURPOSE) VALUES (") +
                                  id + ", 'PURCHASE') RETURNING ID"),
              std::vector<std::string>{id});
  }
  // Both explicit keys were stored, giving 2 rows at or below zero.
  EXPECT_EQ(TextRows(*conn, "SELECT COUNT(*) FROM MSGCTR_USAGE WHERE ID <= 0"),
            std::vector<std::string>{"2"});

  // Queued messages start at stage 0; a task GUID starts not applied.
  ExecStatement(*conn, "INSERT INTO TASK_GUID (ID) VALUES ('{G}')");
  // The MIN subqueries need rows already in both message tables by now, or they would yield NULL
  // rather than 0; the single expected row means TASK_GUID holds only '{G}', whose IS_APPLIED was
  // never given.
  EXPECT_EQ(TextRows(*conn,
                     "SELECT (SELECT MIN(STAGE) FROM MSGCTR_ARCHIVE), "
                     "(SELECT MIN(STAGE) FROM MSGCTR_BROADCAST), IS_APPLIED FROM TASK_GUID"),
            std::vector<std::string>{"0|0|0"});
}

// Rows that the statements below expect to find.
const char* const kPracticeSeed[] = {
    "INSERT INTO VXSERVICE (SERVICE_NAME, LAST_EVENT_NUM, SERVICE_STATUS) "
    "VALUES ('VX_Msg_Service.exe', 0, 'RUNNING')",
    "INSERT INTO VXEVENT (EVENT_USER_ID, EVENT_TYPE, EVENT_DATE, EVENT_MESSAGE) "
    "VALUES (7, 'SCHEDULE_CONFIRM', '2024-03-05 10:00:00', 'UNIQKEY=5678')",
    "INSERT INTO VXEVENT (EVENT_USER_ID, EVENT_TYPE, EVENT_DATE, EVENT_MESSAGE) "
    "VALUES (7, 'MESSAGE_CREDITS', '2024-03-05 10:01:00', '')",
    "INSERT INTO VXEVENT (EVENT_USER_ID, EVENT_TYPE, EVENT_DATE, EVENT_MESSAGE) "
    "VALUES (8, 'CHECKLIST_CHANGED', '2024-03-05 10:02:00', 'PATNO=1234')",
    "INSERT INTO SCHEDULE (UNIQKEY, PATNO, APPT_DATE, DATE1, ADDR_ID, LOC_ID, ENC_TEMPLATE, "
    "CODE1, CONFIRM_STATUS) VALUES (5678, 1234, '2024-03-06 09:00:00', '2024-03-06', 55, 3, "
    "'Annual Physical', 'AP', 'Awaiting confirmation')",
    "INSERT INTO SCHEDULE (UNIQKEY, PATNO, APPT_DATE, DATE1, ADDR_ID, LOC_ID, ENC_TEMPLATE, "
    "CODE1, CONFIRM_STATUS) VALUES (5679, 1234, '2024-03-08 00:00:00', '2024-03-08', 55, 3, "
    "'Annual Physical', 'AP', 'Confirmed')",
    "INSERT INTO SCHEDULE (UNIQKEY, PATNO, APPT_DATE, DATE1, ADDR_ID, LOC_ID, ENC_TEMPLATE, "
    "CODE1) VALUES (5680, 1234, '2024-03-08 09:00:00', '2024-03-08', 56, 4, 'Annual Physical', "
    "'AP')",
    "INSERT INTO GUID_ACTION (TASK_GUID_ID, TASK_TABLE, TASK_TABLE_ID, TASK_TYPE) "
    "VALUES ('{G1}', 'SCHEDULE', 5678, 'Confirm')",
    "INSERT INTO GUID_ACTION (TASK_GUID_ID, TASK_TABLE, TASK_TABLE_ID, TASK_TYPE) "
    "VALUES ('{G1}', 'SCHEDULE', 5679, 'Confirm')",
    "INSERT INTO GUID_ACTION (TASK_GUID_ID, TASK_TABLE, TASK_TABLE_ID, TASK_TYPE) "
    "VALUES ('{G1}', 'PATIENT', 1234, 'Confirm')",
    "INSERT INTO TASK_GUID (ID, TASK_TABLE, TASK_TYPE, TASK_TABLE_ID) "
    "VALUES ('{G1}', 'SCHEDULE', 'Confirm', 5678)",
    "INSERT INTO MSGCTR_ARCHIVE (CREATED_DATE, CONTACT_MODE, CONTACT_VALUE, MESSAGE_DATA, "
    "TASK_GUID_ID) VALUES ('2024-03-05 08:00:00', 'CELL_TEXT', '(555) 123-4567', 'Reminder', "
    "'{G1}')",
    "INSERT INTO MSGCTR_ARCHIVE (CREATED_DATE, START_DATE, CONTACT_MODE, CONTACT_VALUE) "
    "VALUES ('2024-03-05 08:00:00', '2099-01-01 00:00:00', 'HOME_EMAIL', 'a@example.com')",
    "INSERT INTO MSGCTR_ARCHIVE (STAGE, CONTACT_MODE, MESSAGE_ID, SENT_DATE) "
    "VALUES (1, 'HOME_PHONE', 'T-1', '2024-03-05 09:00:00')",
    "INSERT INTO MSGCTR_ARCHIVE (STAGE, CONTACT_MODE, MESSAGE_ID) VALUES (1, 'HOME_PHONE', '')",
    "INSERT INTO MSGCTR_BROADCAST (CREATED_DATE, RECIPIENT_LIST, MESSAGE_DATA) "
    "VALUES ('2024-03-05 08:00:00', 'Email,Name', 'News')",
    "INSERT INTO MSGCTR_BROADCAST (STAGE, MESSAGE_ID) VALUES (1, 'O-9')",
    "INSERT INTO MSGCTR_BROADCAST (STAGE) VALUES (1)",
    "INSERT INTO CORRESPONDENT (CORRESPONDENT_ID, DEFAULT_MSG, LOGIN_ID, PWORD, LOGIN_URL, "
    "FTP_APP) VALUES ('BLI', 1, 'practice', 'secret', 'https://vendor.example/', '200000')",
    "INSERT INTO CORRESPONDENT (CORRESPONDENT_ID, AUTH_STATUS) VALUES ('IC_PORTAL', 'ACTIVE')",
    "INSERT INTO CORRESPONDENT (CORRESPONDENT_ID, AUTH_STATUS) VALUES ('INTELICHRT', 'INACTIVE')",
    "INSERT INTO CORRESPONDENT (CORRESPONDENT_ID) VALUES ('TALLYSCRIB')",
    "INSERT INTO CORRESPONDENT (CORRESPONDENT_ID, LOGIN_URL, RT_LOGIN_ID, RT_PWORD) "
    "VALUES ('VX_Portal', 'https://portal.practice.example/', 'portal', 'pw')",
    "INSERT INTO USER_REGISTERED (REG_NUMBER, A_1, VERSION_ID) "
    "VALUES (901, 'hosted@example.com', '9.2.1')",
    "INSERT INTO USERPREFERENCE (TIME_OFFSET, PATIENT_AUTOTASKS_SWEEP_DAYS) VALUES ('-300', 3)",
    "INSERT INTO PORTAL_PREF (PREF_KEY, PREF_VALUE) "
    "VALUES ('TALLYSCRIB.REGISTER', '/api/subscriptions')",
    "INSERT INTO PHYSTMPL (NOTE_ID, FRM_NM) VALUES (40, 'Annual Physical')",
    "INSERT INTO ENC_NOTE (NOTE_ID, PATNO, ENC_FORM_TEMPLATE) VALUES (41, -100, 'AP')",
    "INSERT INTO URL_LIST (URL_LIST_ID, URL_ADDRESS) "
    "VALUES (12, 'https://handouts.example/diet.pdf')",
    "INSERT INTO TEMPLATE_WORKFLOW (ID, TEMPLATE_TABLE, TEMPLATE_ID, WORKFLOW_TABLE, "
    "WORKFLOW_NOTE, WORKFLOW_ID, ADD_TO_CHECK_LIST, DEPARTMENT_ID, TASK_DESCRIPTION) "
    "VALUES (1, 'PHYSICAL', 40, 'Resource', 'Diet sheet', 12, 2, 100, 'Hand out')",
    "INSERT INTO TEMPLATE_WORKFLOW (ID, TEMPLATE_TABLE, TEMPLATE_ID, WORKFLOW_TABLE, "
    "WORKFLOW_NOTE, WORKFLOW_ID, ADD_TO_CHECK_LIST, DEPARTMENT_ID, DXCODE, TASK_DESCRIPTION) "
    "VALUES (2, 'PHYSICAL', 40, 'Survey', 'PHQ-9', 9, 2, 100, 'F32.9', 'Mood')",
    "INSERT INTO TEMPLATE_WORKFLOW (ID, TEMPLATE_TABLE, TEMPLATE_ID, WORKFLOW_TABLE, "
    "WORKFLOW_NOTE, ADD_TO_CHECK_LIST, DEPARTMENT_ID, TASK_DESCRIPTION) "
    "VALUES (3, 'PHYSICAL', 40, 'Followup', 'Recheck', 2, 100, 'Blood pressure')",
    "INSERT INTO TEMPLATE_WORKFLOW (ID, TEMPLATE_TABLE, TEMPLATE_ID, WORKFLOW_TABLE, "
    "WORKFLOW_NOTE, WORKFLOW_ID, ADD_TO_CHECK_LIST, DEPARTMENT_ID) "
    "VALUES (4, 'PHYSICAL', 40, 'Vaccines', 'Flu shot', 14, 2, 100)",
    "INSERT INTO TEMPLATE_WORKFLOW (ID, TEMPLATE_TABLE, TEMPLATE_ID, WORKFLOW_TABLE, "
    "WORKFLOW_NOTE, WORKFLOW_ID, ADD_TO_CHECK_LIST, DEPARTMENT_ID) "
    "VALUES (5, 'PHYSICAL', 40, 'Labs', 'Lipids', 7, 2, 100)",
    "INSERT INTO TEMPLATE_WORKFLOW (ID, TEMPLATE_TABLE, TEMPLATE_ID, WORKFLOW_TABLE, "
    "WORKFLOW_NOTE, WORKFLOW_ID, ADD_TO_CHECK_LIST, DEPARTMENT_ID) "
    "VALUES (6, 'PHYSICAL', 40, 'Resource', 'Leaflet', 12, 1, 100)",
    "INSERT INTO VX_CATEGORIES (CAT_GROUP_ID, CAT_NAME, CAT_DESCRIPTION, GROUP_HARDWIRED, STATUS) "
    "VALUES (15, 'Vaccines', 'TVaccineHandler', '100', 2)",
    "INSERT INTO VX_CATEGORIES (CAT_GROUP_ID, CAT_NAME, CAT_DESCRIPTION, GROUP_HARDWIRED, STATUS) "
    "VALUES (15, 'Labs', 'TLabHandler', '200', 1)",
    "INSERT INTO CODE_TABLE (GROUP_ID, CODE_ID, DESCRIPT, SORTCODE, REF_ID) "
    "VALUES (85, '1', 'once', 1, 0)",
    "INSERT INTO CODE_TABLE (GROUP_ID, CODE_ID, DESCRIPT, SORTCODE, REF_ID) "
    "VALUES (85, '2', 'weekly', 2, 7)",
    "INSERT INTO CODE_TABLE (GROUP_ID, CODE_ID, DESCRIPT, SORTCODE, REF_ID, ARCHIVE_FLAG) "
    "VALUES (85, '3', 'monthly', 3, 30, 1)",
    "INSERT INTO CHECK_LIST_CASES (CASE_ID, PATNO, DESCRIPTION, VISIT_DATE, LOC_ID) "
    "VALUES (77, 1234, 'Checklist tasks for SCHEDULE 5678', '2024-03-05 00:00:00', 3)",
    "INSERT INTO CHECK_LIST_ITEM (CLI_ID, DEPARTMENT_ID, STATUS, TASK_NAME, WORKFLOW_TABLE, "
    "WORKFLOW_ID, WORKFLOW_NOTE) VALUES (300, 100, 27, 'Handout: Diet sheet', 'Resource', 12, "
    "'Diet sheet')",
    "INSERT INTO CHECK_LIST_ENTRY (CLE_ID, CLI_ID, CASE_ID, STATUS, DATE_REVIEW_DEADLINE) "
    "VALUES (900, 300, 77, 2, '2024-03-05 00:00:00')",
    "INSERT INTO CHECK_LIST_ENTRY (CLE_ID, CLI_ID, CASE_ID, STATUS) VALUES (901, 999, 77, 4)",
    "INSERT INTO ENC_ATTACH (ENC_TABLE, ENC_ID, ATTACH_TABLE, ATTACH_ID) "
    "VALUES ('SCHEDULE', 5678, 'Checklist', 77)",
    "INSERT INTO ENC_ATTACH (ENC_TABLE, ENC_ID, ATTACH_TABLE, ATTACH_ID) "
    "VALUES ('SCHEDULE', 5678, 'Template', 40)",
    "INSERT INTO ENC_ATTACH (ENC_TABLE, ENC_ID, ATTACH_TABLE, ATTACH_ID) "
    "VALUES ('CHARTNOTES', 501, 'Checklist', 78)",
    "INSERT INTO CHARTNOTES (NOTE_ID) VALUES (501)",
    "INSERT INTO REFERALLETTER (LETTERNO) VALUES (601)",
    "INSERT INTO DOCUMENT_REPO (DOCUMENT_NAME, CORRESPONDENT_ID, TRANS_TYPE, IS_INBOUND, "
    "PAYLOAD) VALUES ('in.hl7', 'LAB', 'ORU', 1, 'MSH|^~')",
    "INSERT INTO TRANSACTION_RULES (TRANS_TYPE, RULE, IS_ACTIVE) VALUES ('ORU', 'ORU^R01', 1)",
    "INSERT INTO TRANSACTION_RULES (TRANS_TYPE, RULE, IS_ACTIVE) VALUES ('ADT', 'ADT^A08', 1)",
    "INSERT INTO TRANSACTION_RULES (TRANS_TYPE, RULE, IS_ACTIVE) VALUES ('OLD', 'X', 0)",
    "INSERT INTO VX_METADATA_VERSION_CONTROL (VX_VERSION_ID, METADATA_START_NUM, "
    "METADATA_END_NUM) VALUES ('9.2.1', '100', '')",
    "INSERT INTO VX_METADATA_VERSION_CONTROL (VX_VERSION_ID, METADATA_START_NUM, "
    "METADATA_END_NUM) VALUES ('9.2.1_mysql', '50', '60')",
    "INSERT INTO CHANGELOG (ID, DESCRIPTION) VALUES (55, 'metadata level 55')",
};

// One statement of the service, with its parameters, and what it must give: the rows (as
// QueryRows writes them, compared in any order), or for `affected` >= 0 the number of rows it
// changes.
struct StatementCase {
  // Statement text, run as written; only the version checks have values spliced in by
  // PracticeStatements.
  std::string sql;
  // Named parameters, bound by the names that follow ':' in sql; a value can be text even for a
  // numeric column, as with LAST_EVENT_NUM.
  Params params = {};
  // Expected rows, one text per row with fields joined by '|', NULL written as <null> and
  // date-times as, e.g., 03/05/2024 12:00:00; an empty list means no row may come back.
  std::vector<std::string> rows = {};
  // -1 marks a query whose rows are compared; 0 or more runs the statement through ExecStatement
  // and compares the count it returns, so 0 states that nothing may change.
  int64_t affected = -1;
};

drv::Value Text(const char* text) { return drv::Value::FromText(text); }
// The hour defaults to 0, so At(2024, 3, 6) is midnight at the start of that day, which matters
// for the BETWEEN and START_DATE bounds below.
drv::Value At(int y, int m, int d, int h = 0) {
  return drv::Value::FromDateTime(zel::TDateTime::FromParts(y, m, d, h));
}

// The statements run in this order (later ones see the changes of earlier ones).
std::vector<StatementCase> PracticeStatements(const ScratchDatabase& db) {
  // Both forms give today's date plus WORKFLOW_ID days: Firebird adds a number to a timestamp as
  // days and the CAST drops the time, while MariaDB's ADDDATE with a plain number adds days.
  const std::string dueDate = db.IsFirebird() ? "CAST(CURRENT_TIMESTAMP + WORKFLOW_ID AS DATE)"
                                              : "ADDDATE(CURRENT_DATE, WORKFLOW_ID)";
  // Appended to each template-workflow query; ADD_TO_CHECK_LIST=2 keeps row 6 ('Leaflet', value 1)
  // out of the Resource lookup, which therefore returns row 1 alone.
  const std::string standingTail = " AND (ADD_TO_CHECK_LIST=2) AND (DEPARTMENT_ID=100)";
  // Traced against the seed: select * pins VXSERVICE to these eight columns in this order, with
  // SERVICE_ID 1 and NULL in the four unset ones. With LAST_EVENT_NUM at 1, of events 1 to 3
  // (SCHEDULE_CONFIRM, MESSAGE_CREDITS, CHECKLIST_CHANGED) only 2 passes, and the new event gets
  // id 4. Archive row 1 is due (stage 0, no START_DATE), row 2 starts later, row 3 is sent, and
  // row 4's empty MESSAGE_ID keeps it out; broadcast 3's NULL MESSAGE_ID does the same. The
  // GUID_ACTION self-join drops 5678's own row through g1.id <> g2.id, leaving 5679.
  std::vector<StatementCase> cases = {
      // Service host and pending events.
      {"select * from VXSERVICE where SERVICE_NAME = 'VX_Msg_Service.exe'",
       {},
       {"1|VX_Msg_Service.exe|0|RUNNING|<null>|<null>|<null>|<null>"}},
      {"SELECT LAST_EVENT_NUM FROM VXSERVICE WHERE SERVICE_NAME = :SERVICENAME;",
       {{"SERVICENAME", Text("VX_Msg_Service.exe")}},
       {"0"}},
      {"update vxservice set last_event_num = :LAST_EVENT_NUM where service_name = "
       "'VX_Msg_Service.exe'",
       {{"LAST_EVENT_NUM", Text("1")}},
       {},
       1},
      {"select last_event_num from vxservice where service_name = 'VX_Msg_Service.exe'", {}, {"1"}},
      {"select SERVICE_STATUS, SERVICE_PARAMS from VXSERVICE where SERVICE_NAME = "
       "'VX_Msg_Service.exe'",
       {},
       {"RUNNING|<null>"}},
      {"select EVENT_ID, EVENT_USER_ID, EVENT_TYPE, EVENT_MESSAGE from VXEVENT where event_id > "
       ":LAST_EVENT_NUM and (event_type = 'SCHEDULE_CONFIRM' or event_type = 'MESSAGE_CREDITS')",
       {{"LAST_EVENT_NUM", Text("1")}},
       {"2|7|MESSAGE_CREDITS|"}},
      {"select * from AUDIT_ACTION where ID=0", {}, {}},
      {"INSERT INTO AUDIT_ACTION (ADDR_ID, PATNO, ACTION_TIME, ACTION_TYPE, ACTION_TABLE, "
       "ACTION_VALUE) VALUES (7, 7, :NOW, 'Process', 'VXEVENT', 'Event #:1') RETURNING ID",
       {{"NOW", At(2024, 3, 5, 11)}},
       {"1"}},
      // Event manager.
      {"insert into VXEVENT (EVENT_USER_ID,EVENT_TYPE,EVENT_DATE,EVENT_MESSAGE) values "
       "(7,'CHECKLIST_CHANGED','2024-03-05 10:00:00.000','PATNO=1234')",
       {},
       {},
       1},
      {"select EVENT_ID, EVENT_USER_ID, EVENT_TYPE, EVENT_MESSAGE from VXEVENT where (EVENT_ID "
       ">=3)\n order by EVENT_ID",
       {},
       {"3|8|CHECKLIST_CHANGED|PATNO=1234", "4|7|CHECKLIST_CHANGED|PATNO=1234"}},
      {"select max(EVENT_ID) from VXEVENT", {}, {"4"}},
      {"select LAST_EVENT_NUM from vxservice where SERVICE_NAME ='VX_Msg_Service.exe'", {}, {"1"}},
      // Vendor account, practice settings.
      {"SELECT FTP_APP FROM CORRESPONDENT WHERE CORRESPONDENT_ID='BLI'", {}, {"200000"}},
      {"SELECT LOGIN_ID, PWORD, LOGIN_URL FROM CORRESPONDENT WHERE DEFAULT_MSG=1",
       {},
       {"practice|secret|https://vendor.example/"}},
      {"select a_1 from user_registered", {}, {"hosted@example.com"}},
      {"select time_offset from userpreference", {}, {"-300"}},
      {"SELECT REG_NUMBER FROM USER_REGISTERED", {}, {"901"}},
      {"select PATIENT_AUTOTASKS_SWEEP_DAYS from USERPREFERENCE", {}, {"3"}},
      // Dispatch and reports.
      {"SELECT ID, CONTACT_MODE FROM (SELECT MSGCTR_ARCHIVE.* FROM MSGCTR_ARCHIVE WHERE "
       "(STAGE=0) AND ((START_DATE IS NULL) OR (START_DATE < :CURRENT_DATE))) Q",
       {{"CURRENT_DATE", At(2024, 3, 6)}},
       {"1|CELL_TEXT"}},
      {"SELECT ID FROM (SELECT * FROM MSGCTR_BROADCAST WHERE (STAGE=0) AND ((START_DATE IS NULL) "
       "OR (START_DATE < :CURRENT_DATE))) Q",
       {{"CURRENT_DATE", At(2024, 3, 6)}},
       {"1"}},
      {"SELECT ID FROM (SELECT MSGCTR_BROADCAST.* FROM MSGCTR_BROADCAST WHERE (STAGE=1) AND "
       "(MESSAGE_ID <> '') AND (MESSAGE_ID IS NOT NULL)) Q",
       {},
       {"2"}},
      {"SELECT ID FROM (SELECT MSGCTR_ARCHIVE.* FROM MSGCTR_ARCHIVE WHERE (STAGE = 1) AND "
       "(MESSAGE_ID <> '') AND (MESSAGE_ID IS NOT NULL)) Q",
       {},
       {"3"}},
      // Appointment confirmations.
      {"SELECT TASK_TABLE, TASK_TABLE_ID FROM GUID_ACTION WHERE TASK_GUID_ID = :TASK_GUID_ID",
       {{"TASK_GUID_ID", Text("{G1}")}},
       {"SCHEDULE|5678", "SCHEDULE|5679", "PATIENT|1234"}},
      {"select distinct(g1.task_table_id) as TASK_TABLE_ID from guid_action g1 inner join "
       "guid_action g2 on g1.task_guid_id = g2.task_guid_id where g1.task_table = 'SCHEDULE' and "
       "g1.task_type = 'Confirm' and g2.task_table = 'SCHEDULE' and g2.task_type = 'Confirm' and "
       "g2.task_table_id = 5678 and g1.id <> g2.id",
       {},
       {"5679"}},
  };
  // The same update for each seeded appointment: 5678's 'Awaiting confirmation' changes (1 row),
  // 5679's 'Confirmed' is in the protected list (0), and 5680's NULL status makes NOT (... IN ...)
  // unknown rather than true, so it is left alone too (0).
  for (int key : {5678, 5679, 5680}) {
    // A protected status ("Confirmed") and a null status are left alone.
    cases.push_back(
        {"UPDATE SCHEDULE SET CONFIRM_STATUS = :CONFIRM_STATUS WHERE (UNIQKEY = "
         ":UNIQKEY) AND (NOT (CONFIRM_STATUS IN ('Confirmed','Self-confirmed','Left "
         "message','Attempt, failed')))",
         {{"CONFIRM_STATUS", Text("Attempt, failed")}, {"UNIQKEY", drv::Value::FromInt64(key)}},
         {},
         key == 5678 ? 1 : 0});
  }
  // The listing sees 5678 already at 'Attempt, failed' from the loop above. MSGCTR_USAGE starts
  // without -17 in this database, so the first lookup is empty, the insert adds it and the second
  // finds it. BETWEEN is inclusive: 5678 at 09:00 on the first day and 5679 exactly at midnight of
  // the last match, while 5680 at 09:00 on the last day does not. With TODAY at FromParts(2024, 3,
  // 7), DATE1 >= keeps 5679 and 5680 but not 5678. Row 3 has no WORKFLOW_ID, hence <null>, and the
  // two '' columns end it in empty fields.
  std::vector<StatementCase> more = {
      {"UPDATE SCHEDULE SET CONFIRM_STATUS = :CONFIRM_STATUS, CONFIRM_DATE = :CURRENT_DATE, "
       "CONFIRM_ADDR_ID=100 WHERE (UNIQKEY = :SCHEDULE_ID)",
       {{"CONFIRM_STATUS", Text("Self-confirmed")},
        {"CURRENT_DATE", At(2024, 3, 5, 12)},
        {"SCHEDULE_ID", drv::Value::FromInt64(5680)}},
       {},
       1},
      {"SELECT UNIQKEY, CONFIRM_STATUS, CONFIRM_DATE, CONFIRM_ADDR_ID FROM SCHEDULE",
       {},
       {"5678|Attempt, failed|<null>|<null>", "5679|Confirmed|<null>|<null>",
        "5680|Self-confirmed|03/05/2024 12:00:00|100"}},
      {"UPDATE TASK_GUID SET IS_APPLIED=1 WHERE ID = :TASK_GUID_ID",
       {{"TASK_GUID_ID", Text("{G1}")}},
       {},
       1},
      {"UPDATE TASK_GUID SET IS_APPLIED=1 WHERE TASK_TABLE = 'SCHEDULE' AND TASK_TYPE = "
       "'Confirm' AND TASK_TABLE_ID = :TASK_TABLE_ID",
       {{"TASK_TABLE_ID", Text("5678")}},
       {},
       1},
      // Message credits: a purchase is found by its negated number, then appended.
      {"SELECT * FROM MSGCTR_USAGE WHERE ID = :MSGCTR_ID", {{"MSGCTR_ID", Text("-17")}}, {}},
      {"INSERT INTO MSGCTR_USAGE (ID, USAGE_DATE, USAGE_AMOUNT, USAGE_PURPOSE, USAGE_NOTE, "
       "S_ADDR_ID) VALUES (:ID, :USAGE_DATE, :USAGE_AMOUNT, 'PURCHASE', :USAGE_NOTE, 0)",
       {{"ID", drv::Value::FromInt64(-17)},
        {"USAGE_DATE", Text("2024-03-01 12:30:00")},
        {"USAGE_AMOUNT", Text("500")},
        {"USAGE_NOTE", Text("Spring bundle")}},
       {},
       1},
      {"SELECT ID, USAGE_DATE, USAGE_AMOUNT, USAGE_NOTE FROM MSGCTR_USAGE WHERE ID = :MSGCTR_ID",
       {{"MSGCTR_ID", Text("-17")}},
       {"-17|03/01/2024 12:30:00|500|Spring bundle"}},
      // Standing-order sweep and template lookup.
      {"select UNIQKEY from SCHEDULE where (APPT_DATE between :start_date and :end_date) and "
       "(PATNO > 0) and (ENC_TEMPLATE is not null)",
       {{"start_date", At(2024, 3, 6)}, {"end_date", At(2024, 3, 8)}},
       {"5678", "5679"}},
      {"SELECT PATNO, ENC_TEMPLATE, CODE1 FROM SCHEDULE WHERE UNIQKEY=5678",
       {},
       {"1234|Annual Physical|AP"}},
      {"SELECT NOTE_ID FROM PHYSTMPL WHERE UPPER(FRM_NM)= :ENC_TEMPLATE",
       {{"ENC_TEMPLATE", Text("ANNUAL PHYSICAL")}},
       {"40"}},
      {"SELECT NOTE_ID FROM ENC_NOTE WHERE (PATNO=-100) AND UPPER(ENC_FORM_TEMPLATE)= "
       ":ENC_TEMPLATE",
       {{"ENC_TEMPLATE", Text("AP")}},
       {"41"}},
      {"SELECT NOTE_ID FROM ENC_NOTE WHERE (PATNO=-100) AND UPPER(ENC_FORM_TEMPLATE)='AP'",
       {},
       {"41"}},
      {"SELECT ADDR_ID, LOC_ID FROM SCHEDULE where DATE1>=:TODAY AND PATNO=1234 ORDER BY DATE1",
       {{"TODAY", drv::Value::FromDate(zel::TDateTime::FromParts(2024, 3, 7))}},
       {"55|3", "56|4"}},
      {"SELECT ID, WORKFLOW_TABLE, WORKFLOW_NOTE, WORKFLOW_ID, ADD_TO_CHECK_LIST, DEPARTMENT_ID, "
       "DXCODE, ICD10_CODE, CPTCODES, TASK_DESCRIPTION, URL_ADDRESS FROM TEMPLATE_WORKFLOW LEFT "
       "OUTER JOIN URL_LIST ON (URL_LIST.URL_LIST_ID=TEMPLATE_WORKFLOW.WORKFLOW_ID)  WHERE "
       "TEMPLATE_TABLE='PHYSICAL' AND TEMPLATE_ID=40 AND WORKFLOW_TABLE='Resource'" +
           standingTail,
       {},
       {"1|Resource|Diet sheet|12|2|100|<null>|<null>|<null>|Hand "
        "out|https://handouts.example/diet.pdf"}},
      {"SELECT ID, WORKFLOW_TABLE, WORKFLOW_NOTE, WORKFLOW_ID, ADD_TO_CHECK_LIST, DEPARTMENT_ID, "
       "DXCODE, ICD10_CODE, CPTCODES, TASK_DESCRIPTION FROM TEMPLATE_WORKFLOW WHERE "
       "TEMPLATE_TABLE='PHYSICAL' AND TEMPLATE_ID=40 AND WORKFLOW_TABLE='Survey'" +
           standingTail,
       {},
       {"2|Survey|PHQ-9|9|2|100|F32.9|<null>|<null>|Mood"}},
      {"SELECT ID, WORKFLOW_TABLE, WORKFLOW_NOTE, WORKFLOW_ID, ADD_TO_CHECK_LIST, DEPARTMENT_ID, "
       "DXCODE, ICD10_CODE, CPTCODES, TASK_DESCRIPTION, '' AS APPT_COUNT, '' AS APPT_FREQUENCY "
       "FROM TEMPLATE_WORKFLOW WHERE TEMPLATE_TABLE='PHYSICAL' AND TEMPLATE_ID=40 AND "
       "WORKFLOW_TABLE='Followup'" +
           standingTail,
       {},
       {"3|Followup|Recheck|<null>|2|100|<null>|<null>|<null>|Blood pressure||"}},
      // The due date is the database's date plus WORKFLOW_ID days: compared with the engine's
      // own date arithmetic around the statement.
      {"SELECT ID, WORKFLOW_TABLE, DAYS FROM (SELECT ID, WORKFLOW_TABLE, WORKFLOW_NOTE, " +
           dueDate +
           " AS DUE_DATE, ADD_TO_CHECK_LIST, DEPARTMENT_ID, DXCODE, ICD10_CODE, CPTCODES, "
           "TASK_DESCRIPTION FROM TEMPLATE_WORKFLOW WHERE TEMPLATE_TABLE='PHYSICAL' AND "
           "TEMPLATE_ID=40 AND WORKFLOW_TABLE IN (SELECT CAT_NAME FROM VX_CATEGORIES WHERE "
           "CAT_GROUP_ID=15 AND STATUS=2)" +
           standingTail + ") Q, (SELECT " +
           (db.IsFirebird() ? "DATEDIFF(DAY, CURRENT_DATE, Q2.DUE_DATE)"
                            : "DATEDIFF(Q2.DUE_DATE, CURRENT_DATE)") +
           " AS DAYS FROM (SELECT " + dueDate +
           " AS DUE_DATE FROM TEMPLATE_WORKFLOW WHERE ID = 4) Q2) D",
       {},
       {"4|Vaccines|14"}},
      // Workflow categories and code tables.
      {"SELECT CAT_NAME, GROUP_HARDWIRED FROM VX_CATEGORIES WHERE CAT_GROUP_ID=15",
       {},
       {"Vaccines|100", "Labs|200"}},
      {"SELECT CAT_NAME, CAT_DESCRIPTION FROM VX_CATEGORIES WHERE CAT_GROUP_ID=15",
       {},
       {"Vaccines|TVaccineHandler", "Labs|TLabHandler"}},
      {"SELECT CODE_ID, DESCRIPT, STAFFNOTE, SORTCODE, REF_SID, REF_ID, DATEFIELD FROM "
       "CODE_TABLE WHERE GROUP_ID=85 AND ARCHIVE_FLAG=0 ORDER BY SORTCODE",
       {},
       {"1|once|<null>|1|<null>|0|<null>", "2|weekly|<null>|2|<null>|7|<null>"}},
      // Checklist records: an entry whose item is gone still loads.
      {"select cle.*, clc.patno, cli.department_id, cli.task_name, cli.task_description, "
       "cli.workflow_table, cli.workflow_note, cli.workflow_id, cli.dxcodes, cli.icd10_codes, "
       "cli.cptcodes, ea.enc_table, ea.enc_id from check_list_entry cle LEFT join "
       "check_list_item cli on (cli.cli_id=cle.cli_id) inner join check_list_cases clc on "
       "(clc.case_id=cle.case_id) left outer join enc_attach ea on (ea.attach_table='Checklist' "
       "and ea.attach_id=clc.case_id) where CLE.CLE_ID=900",
       {},
       {"900|300|77|2|<null>|<null>|03/05/2024|<null>|<null>|1234|100|Handout: Diet "
        "sheet|<null>|Resource|Diet sheet|12|<null>|<null>|<null>|SCHEDULE|5678"}},
      {"select cle.cle_id, cli.cli_id, ea.enc_id from check_list_entry cle LEFT join "
       "check_list_item cli on (cli.cli_id=cle.cli_id) inner join check_list_cases clc on "
       "(clc.case_id=cle.case_id) left outer join enc_attach ea on (ea.attach_table='Checklist' "
       "and ea.attach_id=clc.case_id) where CLE.CLE_ID=901",
       {},
       {"901|<null>|5678"}},
      {"SELECT CLE_ID FROM (select cle.*, clc.patno, cli.department_id, cli.task_name, "
       "cli.task_description, cli.workflow_table, cli.workflow_note, cli.workflow_id, "
       "cli.dxcodes, cli.cptcodes from check_list_entry cle inner join check_list_item cli on "
       "(cli.cli_id=cle.cli_id) inner join check_list_cases clc on (clc.case_id=cle.case_id) "
       "where CLC.CASE_ID=77) Q",
       {},
       {"900"}},
      {"SELECT CLI.CLI_ID FROM CHECK_LIST_ITEM CLI INNER JOIN CHECK_LIST_ENTRY CLE ON "
       "(CLE.CLI_ID=CLI.CLI_ID) INNER JOIN CHECK_LIST_CASES CLC ON (CLC.CASE_ID=CLE.CASE_ID) "
       "WHERE (CLC.PATNO=1234) AND (CLI.WORKFLOW_TABLE='Resource') AND ((CLI.WORKFLOW_ID=12) OR "
       "(CLI.WORKFLOW_ID=0)) AND (CLE.STATUS IN (2,4,7))",
       {},
       {"300"}},
      {"SELECT CLI.CLI_ID FROM CHECK_LIST_ITEM CLI WHERE (CLI.WORKFLOW_TABLE='Resource') AND "
       "(CLI.WORKFLOW_ID=12) AND EXISTS (SELECT CLE.CLE_ID FROM CHECK_LIST_ENTRY CLE WHERE "
       "(CLE.CLI_ID=CLI.CLI_ID) AND (CLE.STATUS IN (2,4,7)))",
       {},
       {"300"}},
      {"SELECT CLE.CLE_ID FROM CHECK_LIST_ENTRY CLE WHERE CLE.CLI_ID IN (300,300)", {}, {"900"}},
      {"UPDATE CHECK_LIST_ENTRY SET STATUS=7,COMPLETED_BY_STAFFID=5 WHERE CLE_ID=900", {}, {}, 1},
      {"UPDATE CHECK_LIST_ENTRY SET STATUS=3,COMPLETED_BY_STAFFID=5,END_TIME='2024-03-05 "
       "11:00:00.000' WHERE CLE_ID=900",
       {},
       {},
       1},
      {"UPDATE CHECK_LIST_ENTRY SET STATUS=2 WHERE CLE_ID=900", {}, {}, 1},
      {"UPDATE CHECK_LIST_ITEM SET TASK_NAME='Handout: Diet sheet',TASK_DESCRIPTION='Hand "
       "out',WORKFLOW_NOTE='Diet sheet' WHERE CLI_ID=300",
       {},
       {},
       1},
      {"update check_list_item set department_id=100 where cli_id=300", {}, {}, 1},
      {"SELECT CASE_ID FROM (SELECT * FROM CHECK_LIST_CASES WHERE PATNO=1234 AND "
       "VISIT_DATE='2024-03-05 00:00:00.000') Q",
       {},
       {"77"}},
      {"SELECT CASE_ID FROM (SELECT * FROM CHECK_LIST_CASES WHERE PATNO=1234 AND "
       "VISIT_DATE='2024-03-05 10:00:00.000') Q",
       {},
       {}},
      {"SELECT CASE_ID FROM (SELECT * FROM CHECK_LIST_CASES WHERE CASE_ID = -1) Q", {}, {}},
      {"SELECT CLI_ID FROM (SELECT * FROM CHECK_LIST_ITEM WHERE CLI_ID=0) Q", {}, {}},
      {"SELECT CLE_ID FROM (SELECT * FROM CHECK_LIST_ENTRY WHERE CLE_ID=0) Q", {}, {}},
      {"SELECT MSG_ID FROM (SELECT * FROM ESMG_ORG_MSG WHERE MSG_ID=0) Q", {}, {}},
      {"SELECT MSG_ID FROM (SELECT * FROM ESMG_DELIVERY WHERE MSG_ID=0) Q", {}, {}},
      {"INSERT INTO ESMG_ORG_MSG (DATE1, CALL_TIME, ADDR_ID, STATE, PAT_ID, PRIVACY_LEVEL, "
       "SUBJECT, TEXT) VALUES (:D, :T, 55, 0, 1234, 'A', 'Please complete the attached survey', "
       ":BODY) RETURNING MSG_ID",
       {{"D", drv::Value::FromDate(zel::TDateTime::FromParts(2024, 3, 5))},
        {"T", drv::Value::FromTime(zel::TDateTime::FromTime(10, 15))},
        {"BODY", Text("As part of your health care...")}},
       {"1"}},
      {"INSERT INTO ESMG_DELIVERY (MSG_ID, ADDR_ID, RESPONSE_REQ, ISREAD, IS_EXTERNAL) VALUES "
       "(1, 100, 0, 0, 0) RETURNING DELIVERY_ID",
       {},
       {"1"}},
      {"delete from check_list_entry where cle_id=901", {}, {}, 1},
      {"delete from check_list_item where cli_id=999", {}, {}, 0},
      // Workflow attachments.
      {"SELECT ID FROM (SELECT * FROM ENC_ATTACH WHERE ENC_TABLE='SCHEDULE' AND ENC_ID=5678 AND "
       "ATTACH_TABLE='Checklist') Q",
       {},
       {"1"}},
      {"SELECT ATTACH_ID FROM ENC_ATTACH WHERE ENC_TABLE='SCHEDULE' AND ENC_ID=5678 AND "
       "ATTACH_TABLE='Template'",
       {},
       {"40"}},
      {"SELECT ENC_TABLE, ENC_ID FROM ENC_ATTACH WHERE ATTACH_TABLE='Checklist' AND ATTACH_ID=77",
       {},
       {"SCHEDULE|5678"}},
      {"update CHARTNOTES set ATTACH_EXISTS = (SELECT CASE WHEN COUNT(ID) > 0 THEN 1 ELSE 0 END  "
       "FROM ENC_ATTACH WHERE ENC_TABLE = 'CHARTNOTES' AND ENC_ID = 501) where note_id = 501",
       {},
       {},
       1},
      {"update REFERALLETTER set ATTACH_EXISTS = (SELECT CASE WHEN COUNT(ID) > 0 THEN 1 ELSE 0 "
       "END  FROM ENC_ATTACH WHERE ENC_TABLE = 'REFERALLETTER' AND ENC_ID = 601) where LETTERNO "
       "= 601",
       {},
       {},
       1},
      {"SELECT (SELECT ATTACH_EXISTS FROM CHARTNOTES WHERE NOTE_ID = 501), ATTACH_EXISTS FROM "
       "REFERALLETTER WHERE LETTERNO = 601",
       {},
       {"1|0"}},
      {"UPDATE ENC_ATTACH SET ENC_TABLE='CHARTNOTES' , ENC_ID=502 WHERE ENC_TABLE='CHARTNOTES' "
       "AND ENC_ID=501",
       {},
       {},
       1},
      {"DELETE FROM ENC_ATTACH WHERE ENC_TABLE='CHARTNOTES' AND ENC_ID=502 AND "
       "ATTACH_TABLE='Checklist' AND ATTACH_ID=78",
       {},
       {},
       1},
      {"DELETE FROM ENC_ATTACH WHERE ATTACH_TABLE='Checklist' AND ATTACH_ID=78", {}, {}, 0},
      // Portal correspondents and subscriptions.
      {"SELECT CORRESPONDENT_ID FROM CORRESPONDENT WHERE (CORRESPONDENT_ID = :ID) AND "
       "(AUTH_STATUS <> :STATUS)",
       {{"ID", Text("IC_PORTAL")}, {"STATUS", Text("INACTIVE")}},
       {"IC_PORTAL"}},
      {"SELECT CORRESPONDENT_ID FROM CORRESPONDENT WHERE (CORRESPONDENT_ID = :ID) AND "
       "(AUTH_STATUS <> :STATUS)",
       {{"ID", Text("INTELICHRT")}, {"STATUS", Text("INACTIVE")}},
       {}},
      {"SELECT CORRESPONDENT_ID FROM CORRESPONDENT WHERE (CORRESPONDENT_ID = :ID) AND "
       "(AUTH_STATUS <> :STATUS)",
       {{"ID", Text("TALLYSCRIB")}, {"STATUS", Text("INACTIVE")}},
       {}},
      {"SELECT RT_LOGIN_ID, RT_PWORD, LOGIN_URL FROM CORRESPONDENT WHERE "
       "CORRESPONDENT_ID='VX_Portal'",
       {},
       {"portal|pw|https://portal.practice.example/"}},
      {"SELECT LOGIN_URL, LOGIN_ID, PWORD FROM (SELECT * FROM CORRESPONDENT WHERE "
       "CORRESPONDENT_ID='TALLYSCRIB') Q",
       {},
       {"<null>|<null>|<null>"}},
      {"SELECT PREF_VALUE FROM PORTAL_PREF WHERE PREF_KEY='TALLYSCRIB.REGISTER'",
       {},
       {"/api/subscriptions"}},
      {"SELECT REG_NUMBER FROM (SELECT * FROM USER_REGISTERED) Q", {}, {"901"}},
      // Document repository.
      {"SELECT ID, DOCUMENT_NAME, PAYLOAD FROM (select * from document_repo where (is_reviewed = "
       "0) and (is_inbound=1) and (correspondent_id='LAB') and (trans_type='ORU')) Q",
       {},
       {"1|in.hl7|MSH|^~"}},
      {"UPDATE DOCUMENT_REPO set IS_REVIEWED=1, REVIEWER_ID=55, REVIEWED_DATE='2024-03-05 "
       "12:00:00.000', REVIEWED_STATUS='Filed' WHERE ID=1",
       {},
       {},
       1},
      {"SELECT IS_REVIEWED, REVIEWER_ID, REVIEWED_DATE, REVIEWED_STATUS FROM (select * from "
       "document_repo where id=1) Q",
       {},
       {"1|55|03/05/2024 12:00:00|Filed"}},
      {"SELECT TRANS_TYPE, RULE FROM TRANSACTION_RULES WHERE IS_ACTIVE = 1 ORDER BY TRANS_TYPE "
       "ASC;",
       {},
       {"ADT|ADT^A08", "ORU|ORU^R01"}},
      // Version check of the desktop data module.
      {"SELECT VERSION_ID FROM USER_REGISTERED", {}, {"9.2.1"}},
      {"SELECT max(ID) as ID FROM changelog;", {}, {"55"}},
  };
  // Appended after the per-key updates, so the order holds. In the due-date case DAYS comes from
  // the same expression on row 4, giving its WORKFLOW_ID of 14 on any day, and Labs (STATUS 1) is
  // filtered out. CODE_TABLE's first two rows never set ARCHIVE_FLAG, so they match only through a
  // default of 0. Entry 901 points at the missing item 999, so the LEFT join yields <null>.
  // CHARTNOTES 501 has an attachment and REFERALLETTER 601 none, hence '1|0'. TALLYSCRIB's NULL
  // AUTH_STATUS makes '<> :STATUS' unknown, so it is not returned.
  cases.insert(cases.end(), more.begin(), more.end());

  // The metadata check compares trimmed texts. Firebird cannot type a parameter inside TRIM(), so
  // the values are written into the statement here.
  const std::string versionCheck =
      "SELECT ID, VX_VERSION_ID, METADATA_START_NUM, METADATA_END_NUM FROM "
      "VX_METADATA_VERSION_CONTROL MVC\nWHERE\n  MVC.VX_VERSION_ID = '%V'\n  AND\n  (\n    "
      "TRIM('%M') >= TRIM(MVC.METADATA_START_NUM) and ((TRIM(MVC.METADATA_END_NUM) = '') or "
      "TRIM(MVC.METADATA_END_NUM) is null)\n    or\n    TRIM('%M') BETWEEN "
      "TRIM(MVC.METADATA_START_NUM) AND TRIM(MVC.METADATA_END_NUM)\n  );";
  // Replaces every %V and %M in the template; %M appears twice, so both comparisons get the same
  // value, and the template already puts each placeholder inside quotes.
  auto version = [&](const std::string& v, const std::string& m) {
    std::string sql = std::regex_replace(versionCheck, std::regex("%V"), v);
    return std::regex_replace(sql, std::regex("%M"), m);
  };
  // METADATA_END_NUM '' trims to empty, so row 1 is open-ended and '120' >= '100' matches; the
  // comparisons are between texts, not numbers.
  cases.push_back({version("9.2.1", "120"), {}, {"1|9.2.1|100|"}});
  // '55' lies between '50' and '60', so the closed range of row 2 matches.
  cases.push_back({version("9.2.1_mysql", "55"), {}, {"2|9.2.1_mysql|50|60"}});
  // '70' is above '60' and row 2 has an end, while row 1 carries another version id, so nothing
  // matches.
  cases.push_back({version("9.2.1_mysql", "70"), {}, {}});

  // Catalog checks name tables and columns in upper case.
  if (db.IsFirebird()) {
    // Firebird's catalogue holds table and column names in upper case, as the literals here do;
    // one matching field gives "1".
    cases.push_back(
        {"SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE "
         "RDB$RELATION_NAME='MSGCTR_BROADCAST' AND RDB$FIELD_NAME='RECIPIENT_COUNT'",
         {},
         {"1"}});
    // The table name is bound as a parameter here; the expected 3 is the number of CHANGELOG
    // fields the Firebird schema defines, one more than the ID and DESCRIPTION the seed names.
    cases.push_back(
        {"SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME= "
         ":tableName;",
         {{"tableName", Text("CHANGELOG")}},
         {"3"}});
  } else {
    // SHOW COLUMNS gives Field, Type, Null, Key, Default and Extra, so the expected row describes
    // an int(11) column that allows NULL, has no key and has a NULL default.
    cases.push_back({"SHOW COLUMNS FROM MSGCTR_BROADCAST LIKE 'RECIPIENT_COUNT'",
                     {},
                     {"RECIPIENT_COUNT|int(11)|YES||<null>|"}});
    // The table name comes back in lower case, 'changelog', although the pattern is written in
    // upper case.
    cases.push_back({"SHOW TABLES LIKE 'CHANGELOG'", {}, {"changelog"}});
  }
  return cases;
}

// Each run has a database of its own, so the generated ids in the expected rows start at 1; the
// seeds go in first, then every case in list order.
TEST_P(PracticeSchemaTest, ServiceStatementsRunAndFindTheirRows) {
  auto db = CreateDatabase("practice");
  auto conn = db->Connect();
  // Some seed rows give explicit keys (SCHEDULE 5678 to 5680, case 77, item 300, entries 900 and
  // 901) while others take generated ones, such as ENC_ATTACH rows 1 to 3 and DOCUMENT_REPO row 1,
  // which the expected rows name.
  for (const char* seed : kPracticeSeed) {
    SCOPED_TRACE(seed);
    ExecStatement(*conn, seed);
  }
  // The cases share one connection and one database, so a case that fails to change its rows can
  // make later ones fail too.
  for (const StatementCase& c : PracticeStatements(*db)) {
    SCOPED_TRACE(c.sql);
    // An exception from one statement is recorded as a failure and the loop goes on with the next
    // case.
    try {
      // Change path, e.g. moving the CHARTNOTES attachment from 501 to 502 changes 1 row, deleting
      // it 1, and the repeated delete 0 because the row is gone.
      if (c.affected >= 0) {
        EXPECT_EQ(ExecStatement(*conn, c.sql, c.params), c.affected);
      } else {
        // INSERT ... RETURNING also takes this path, its returned key counting as a row:
        // ESMG_ORG_MSG and ESMG_DELIVERY each return 1 as the first rows of their tables.
        std::vector<std::string> rows = TextRows(*conn, c.sql, c.params);
        std::vector<std::string> expected = c.rows;
        // Both sides are sorted, so row order is never checked here, even for statements with
        // ORDER BY.
        std::sort(rows.begin(), rows.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(rows, expected);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Instantiates the suite once per engine.
INSTANTIATE_TEST_SUITE_P(Engines, PracticeSchemaTest, vxtest::AllEngines(),
                         vxtest::EngineParamName);

}  // namespace
}  // namespace vxtest::schema
