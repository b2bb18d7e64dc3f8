// The standing orders of an appointment, through TChecklistTask::AttachPatientStandingOrders as
// the messaging engine calls it, on real practice databases of both engines.

#include <map>
#include <string>
#include <vector>

#include "msgservice/checklist/checklist_task.h"
#include "tests/checklist/checklist_fixture.h"

namespace vxtest::checklist {
namespace {

using vx::TChecklistTask;

// Seeds appointments, templates and workflow steps with plain SQL, so each test controls exactly
// what the standing-order lookup can see. The instantiation at the end runs every test once per
// engine that AllEngines yields.
class StandingOrdersTest : public ChecklistTest {
 protected:
  // Appointment `key` of patient `patno` on `date1` with provider and location.
  void AddAppointment(int key, int patno, const std::string& templateName,
                      const std::string& visitCode, TDateTime date1, int provider = 41,
                      int location = 3) {
    // The provider and location are not only this appointment's. The checklist case takes them
    // from the patient's first appointment on or after today, so an earlier-dated appointment of
    // the same patient can supply them instead.
    db().Exec(
        "INSERT INTO SCHEDULE (UNIQKEY, PATNO, ENC_TEMPLATE, CODE1, DATE1, ADDR_ID, LOC_ID) "
        "VALUES (:K, :P, :T, :C, :D, :A, :L)",
        P({{"K", Int(key)},
           {"P", Int(patno)},
           {"T", Text(templateName)},
           {"C", Text(visitCode)},
           {"D", Date(date1)},
           {"A", Int(provider)},
           {"L", Int(location)}}));
  }
  // ADD_TO_CHECK_LIST 2 and department 100 mark a step that becomes a task in these tests. A
  // non-empty `codes` such as "S" fills the three code columns as "S-dx", "S-icd" and "S-cpt", so
  // an expectation shows which column each lands in. Empty `codes` leaves all three empty.
  void AddStep(int id, const std::string& templateTable, int templateID,
               const std::string& workflowTable, const std::string& note, int workflowID,
               int addToCheckList, int department, const std::string& description,
               const std::string& codes = "") {
    db().Exec(
        "INSERT INTO TEMPLATE_WORKFLOW (ID, TEMPLATE_TABLE, TEMPLATE_ID, WORKFLOW_TABLE, "
        "WORKFLOW_NOTE, WORKFLOW_ID, ADD_TO_CHECK_LIST, DEPARTMENT_ID, DXCODE, ICD10_CODE, "
        "CPTCODES, TASK_DESCRIPTION) VALUES (:I, :TT, :TI, :WT, :WN, :WI, :A, :D, :DX, :ICD, "
        ":CPT, :DESC)",
        P({{"I", Int(id)},
           {"TT", Text(templateTable)},
           {"TI", Int(templateID)},
           {"WT", Text(workflowTable)},
           {"WN", Text(note)},
           {"WI", Int(workflowID)},
           {"A", Int(addToCheckList)},
           {"D", Int(department)},
           {"DX", Text(codes.empty() ? "" : codes + "-dx")},
           {"ICD", Text(codes.empty() ? "" : codes + "-icd")},
           {"CPT", Text(codes.empty() ? "" : codes + "-cpt")},
           {"DESC", Text(description)}}));
  }
  // Rows go into category group 15, and the department text goes into GROUP_HARDWIRED. In the knee
  // template, the status 2 category yields a task and the status 1 category does not.
  void AddCategory(int id, const std::string& name, const std::string& department, int status) {
    db().Exec(
        "INSERT INTO VX_CATEGORIES (CAT_ID, CAT_GROUP_ID, CAT_NAME, CAT_DESCRIPTION, "
        "GROUP_HARDWIRED, STATUS) VALUES (:I, 15, :N, 'TNoHandler', :D, :S)",
        P({{"I", Int(id)}, {"N", Text(name)}, {"D", Text(department)}, {"S", Int(status)}}));
  }
  // Template 501 "Knee Follow-Up" (PHYSICAL) with one standing order of each kind, steps that are
  // not standing orders, and a step of another template.
  void AddKneeTemplate() {
    // The appointment asks for "KNEE follow-up", so this row is found only by a name match that
    // ignores letter case.
    db().Exec("INSERT INTO PHYSTMPL (NOTE_ID, FRM_NM) VALUES (501, 'Knee Follow-Up')");
    // The Resource steps point at this row through their WORKFLOW_ID 31.
    db().Exec("INSERT INTO URL_LIST (URL_LIST_ID, URL_ADDRESS) VALUES (31, 'https://h.example/k')");
    AddCategory(1, "Vaccines", "12", 2);
    AddCategory(2, "Billing", "5", 1);
    // Step IDs set the order of the items, and the expectations read them by CLI_ID.
    AddStep(1, "PHYSICAL", 501, "Resource", "Knee exercises", 31, 2, 100, "Print both pages");
    AddStep(2, "PHYSICAL", 501, "Survey", "Pain score", 8, 2, 100, "Before the visit", "S");
    AddStep(3, "PHYSICAL", 501, "Followup", "Review in 6 weeks", 0, 2, 100, "Bring X-rays");
    AddStep(4, "PHYSICAL", 501, "Vaccines", "Flu shot", 14, 2, 100, "Seasonal", "V");
    // Steps 5 to 8 must not become tasks: not marked 2, another department, a category with status
    // 1, and another template.
    AddStep(5, "PHYSICAL", 501, "Resource", "Not a standing order", 31, 1, 100, "x");
    AddStep(6, "PHYSICAL", 501, "Survey", "Other department", 8, 2, 50, "x");
    AddStep(7, "PHYSICAL", 501, "Billing", "Category not for standing orders", 3, 2, 100, "x");
    AddStep(8, "PHYSICAL", 502, "Resource", "Other template", 31, 2, 100, "x");
  }

  // Everything the standing orders write, as text rows, for comparing two states.
  std::vector<std::string> Snapshot() {
    // Each row is prefixed with its query, so two equal snapshots mean equal contents table by
    // table.
    std::vector<std::string> rows;
    for (const char* sql :
         {"SELECT * FROM ENC_ATTACH ORDER BY ID", "SELECT * FROM CHECK_LIST_CASES ORDER BY CASE_ID",
          "SELECT * FROM CHECK_LIST_ITEM ORDER BY CLI_ID",
          "SELECT * FROM CHECK_LIST_ENTRY ORDER BY CLE_ID", "SELECT * FROM ESMG_ORG_MSG",
          "SELECT * FROM ESMG_DELIVERY", "SELECT EVENT_ID, EVENT_MESSAGE FROM VXEVENT"}) {
      for (const auto& row : db().Rows(sql)) rows.push_back(sql + std::string(": ") + row);
    }
    return rows;
  }
  // True when this call wrote the standing orders; false when it wrote nothing.
  bool Attach(int scheduleID) {
    return TChecklistTask::AttachPatientStandingOrders(scheduleID, clock());
  }
};

TEST_P(StandingOrdersTest, TemplateStepsBecomeOneCaseOfTasksOnce) {
  AddKneeTemplate();
  // Earlier than today, so it is passed over for provider 99 and location 9.
  AddAppointment(4000, 1234, "", "", TDateTime::FromParts(2026, 2, 20), 99, 9);  // past
  // Today's appointment is the patient's first from today on, so it supplies provider 40 and
  // location 2 to the case.
  AddAppointment(4001, 1234, "", "", TDateTime::FromParts(2026, 3, 2), 40, 2);   // today
  // This is the appointment processed. It is matched to template 501 by name even though the
  // letter case differs.
  AddAppointment(5678, 1234, "KNEE follow-up", "FU", TDateTime::FromParts(2026, 3, 9), 41, 3);
  // The tag is a minute offset. The host's 09:30:15 plus 60 minutes gives the 10:30:15 seen in
  // ATTACH_DATE and DATE_CREATED.
  db().Connection().SetTag(60);  // the practice runs an hour ahead of the host
  // User 77 shows up as ADDR_ID of the template link and as the first field of the event.
  vx::SetCurrentUserID(77);

  EXPECT_TRUE(Attach(5678));

  // All qualifying steps go into a single case.
  const auto cases = db().Rows("SELECT CASE_ID FROM CHECK_LIST_CASES");
  ASSERT_EQ(cases.size(), 1u);
  const std::string caseID = cases[0];
  // The template link is made by the acting user, the case link by the appointment's provider
  // (the patient's first appointment from today on), both at the practice's time.
  EXPECT_EQ(db().Rows("SELECT ADDR_ID, ATTACH_DATE, ENC_TABLE, ENC_ID, ATTACH_TABLE, ATTACH_ID "
                      "FROM ENC_ATTACH ORDER BY ID"),
            (std::vector<std::string>{"77|03/02/2026 10:30:15|SCHEDULE|5678|Template|501",
                                      "40|03/02/2026 10:30:15|SCHEDULE|5678|Checklist|" + caseID}));
  // VISIT_DATE and LOC_ID come from appointment 4001, not from 5678's own date and location 3.
  EXPECT_EQ(db().Rows("SELECT PATNO, DESCRIPTION, VISIT_DATE, LOC_ID FROM CHECK_LIST_CASES"),
            std::vector<std::string>{"1234|Checklist tasks for SCHEDULE 5678|03/02/2026|2"});
  // Each item has status 27. The workflow table sets the name prefix: Resource gives "Handout: ",
  // Survey gives "Survey: " and Followup gives "Sched f/u: ". The category step keeps its bare
  // note and stores WORKFLOW_ID 0 instead of 14.
  EXPECT_EQ(
      db().Rows("SELECT DEPARTMENT_ID, STATUS, TASK_NAME, TASK_DESCRIPTION, WORKFLOW_TABLE, "
                "WORKFLOW_ID, WORKFLOW_NOTE, DXCODES, ICD10_CODES, CPTCODES FROM CHECK_LIST_ITEM "
                "ORDER BY CLI_ID"),
      (std::vector<std::string>{
          "100|27|Handout: Knee exercises|Print both pages|Resource|31|Knee exercises|||",
          "100|27|Survey: Pain score|Before the visit|Survey|8|Pain score|S-dx|S-icd|S-cpt",
          "100|27|Sched f/u: Review in 6 weeks|||Bring X-rays|Followup|0|Review in 6 weeks|||",
          "100|27|Flu shot|Seasonal|Vaccines|0|Flu shot|V-dx|V-icd|V-cpt"}));
  // Due dates: the host's date, except the category step: the database's date plus its 14 days.
  const std::string created = caseID + "|2|40|03/02/2026 10:30:15|";
  // Entries have status 2 and are created by provider 40 at practice time. Their end time and
  // completing staff stay null. Only the category step's deadline is taken from ServerDate(14);
  // the others fall on the host's date.
  EXPECT_EQ(
      db().Rows("SELECT CLE.CASE_ID, CLE.STATUS, CLE.CREATED_BY_STAFFID, CLE.DATE_CREATED, "
                "CLE.DATE_REVIEW_DEADLINE, CLE.END_TIME, CLE.COMPLETED_BY_STAFFID FROM "
                "CHECK_LIST_ENTRY CLE JOIN CHECK_LIST_ITEM CLI ON CLI.CLI_ID=CLE.CLI_ID "
                "ORDER BY CLI.CLI_ID"),
      (std::vector<std::string>{
          created + "03/02/2026|<null>|<null>", created + "03/02/2026|<null>|<null>",
          created + "03/02/2026|<null>|<null>", created + db().ServerDate(14) + "|<null>|<null>"}));
  // One event is posted per attach, carrying the acting user and the patient.
  EXPECT_EQ(ChecklistEvents(), std::vector<std::string>{"77|PATNO=1234"});
  // The survey item still exists, but with no correspondent rows nothing is sent to the patient.
  EXPECT_EQ(db().Count("ESMG_ORG_MSG"), 0);  // no portal correspondent: no survey channel
  // This trace line is written only when a template was found; the empty-template test checks its
  // absence.
  EXPECT_TRUE(log().Has("TRACE", "Template ID is greater than 0"));

  // The appointment is processed once: a second call finds the template link and writes nothing.
  const auto before = Snapshot();
  // The existing Template link is what stops the second call, which returns false. The snapshot
  // shows it wrote no other table either.
  EXPECT_FALSE(Attach(5678));
  EXPECT_EQ(Snapshot(), before);
}

// A template is looked up by the appointment's template name first. Only when that fails is the
// visit code (CODE1) tried as a template name.
TEST_P(StandingOrdersTest, TemplateIsFoundByNameThenByVisitCode) {
  struct TCase {
    const char* name;
    const char* templateName;
    const char* visitCode;
    int expectedTemplate;
  };
  // PHYSTMPL 11 'Knee Follow-Up'; ENC_NOTE templates (PATNO -100) 21 'Annual Visit' and
  // 22 "Contrôle d'Été"; ENC_NOTE 23 "Contrôle d'Été" is a patient's note, not a template.
  const std::vector<TCase> cases = {
      {"physical by name, other letter case", "kNEE FOLLOW-UP", "", 11},
      {"encounter note by name", "annual visit", "XX", 21},
      {"encounter note by visit code with apostrophe and accents", "No such template",
       "contrôle d'été", 22},
      {"nothing matches: template 0", "No such template", "NOPE", 0},
  };
  // PHYSTMPL 11 stands for the PHYSICAL template table; the ENC_NOTE rows below stand for the
  // ENC_NOTE table.
  db().Exec("INSERT INTO PHYSTMPL (NOTE_ID, FRM_NM) VALUES (11, 'Knee Follow-Up')");
  // Inserted first with the same text as template 22 but with a real patient number. A lookup that
  // ignored PATNO -100 could pick note 23 instead of 22.
  db().Exec("INSERT INTO ENC_NOTE (NOTE_ID, PATNO, ENC_FORM_TEMPLATE) VALUES (23, 555, :T)",
            P({{"T", Text("Contrôle d'Été")}}));
  db().Exec(
      "INSERT INTO ENC_NOTE (NOTE_ID, PATNO, ENC_FORM_TEMPLATE) VALUES (21, -100, 'Annual Visit')");
  db().Exec("INSERT INTO ENC_NOTE (NOTE_ID, PATNO, ENC_FORM_TEMPLATE) VALUES (22, -100, :T)",
            P({{"T", Text("Contrôle d'Été")}}));
  AddStep(1, "PHYSICAL", 11, "Resource", "Knee sheet", 0, 2, 100, "");
  AddStep(2, "ENC_NOTE", 21, "Resource", "Annual sheet", 0, 2, 100, "");
  AddStep(3, "ENC_NOTE", 22, "Resource", "Übungen für's Knie – Teil 2", 0, 2, 100, "l'été");
  // Template ID 11 under ENC_NOTE must not join PHYSICAL template 11, so that template gets only
  // step 1.
  AddStep(4, "ENC_NOTE", 11, "Resource", "Wrong table", 0, 2, 100, "");
  // Each value is "name|description" as the task query at the end of the loop returns it.
  const std::map<int, std::string> expectedTask = {
      {11, "Handout: Knee sheet|"},
      {21, "Handout: Annual sheet|"},
      {22, "Handout: Übungen für's Knie – Teil 2|l'été"},
  };

  // Each case gets its own appointment key and patient 900+key, so the per-patient task query sees
  // only that case's rows.
  int key = 100;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++key;
    AddAppointment(key, 900 + key, c.templateName, c.visitCode, TDateTime::FromParts(2026, 3, 9));
    EXPECT_TRUE(Attach(key));
    // The template link is always written, with 0 when nothing matched.
    EXPECT_EQ(db().Rows("SELECT ATTACH_ID FROM ENC_ATTACH WHERE ATTACH_TABLE='Template' AND "
                        "ENC_ID=" +
                        std::to_string(key)),
              std::vector<std::string>{std::to_string(c.expectedTemplate)});
    std::vector<std::string> tasks;
    // Template 0 expects no tasks. The case itself is still created, as the next test shows.
    if (c.expectedTemplate != 0) tasks.push_back(expectedTask.at(c.expectedTemplate));
    EXPECT_EQ(db().Rows("SELECT CLI.TASK_NAME, CLI.TASK_DESCRIPTION FROM CHECK_LIST_ITEM CLI "
                        "JOIN CHECK_LIST_ENTRY CLE ON CLE.CLI_ID=CLI.CLI_ID JOIN CHECK_LIST_CASES "
                        "CLC ON CLC.CASE_ID=CLE.CASE_ID WHERE CLC.PATNO=" +
                        std::to_string(900 + key)),
              tasks);
  }
}

TEST_P(StandingOrdersTest, TemplateWithoutStepsStillGetsAnEmptyCase) {
  // "Unknown" matches no template. The appointment still gets Template link 0, an empty case and
  // its Checklist link.
  AddAppointment(77, 1234, "Unknown", "", TDateTime::FromParts(2026, 3, 9));
  EXPECT_TRUE(Attach(77));
  EXPECT_EQ(db().Rows("SELECT ATTACH_TABLE, ATTACH_ID FROM ENC_ATTACH ORDER BY ID"),
            (std::vector<std::string>{"Template|0", "Checklist|" + db().Rows("SELECT CASE_ID FROM "
                                                                             "CHECK_LIST_CASES")
                                                                       .at(0)}));
  EXPECT_EQ(db().Count("CHECK_LIST_ITEM"), 0);
  // No acting user is set here, so the event's first field is 0.
  EXPECT_EQ(ChecklistEvents(), std::vector<std::string>{"0|PATNO=1234"});
  // This trace line needs a template ID above 0.
  EXPECT_FALSE(log().Has("TRACE", "Template ID is greater than 0"));
}

TEST_P(StandingOrdersTest, AppointmentsThatCannotHaveStandingOrdersWriteNothing) {
  db().Exec("INSERT INTO PHYSTMPL (NOTE_ID, FRM_NM) VALUES (11, 'Knee')");
  AddStep(1, "PHYSICAL", 11, "Resource", "Sheet", 0, 2, 100, "");
  // A NULL PATNO gives no patient, so the call returns false before any link is written.
  db().Exec("INSERT INTO SCHEDULE (UNIQKEY, PATNO, ENC_TEMPLATE) VALUES (2, NULL, 'Knee')");
  AddAppointment(3, 0, "Knee", "", TDateTime::FromParts(2026, 3, 9));
  // A NULL template name together with an empty visit code leaves nothing to look up.
  db().Exec("INSERT INTO SCHEDULE (UNIQKEY, PATNO, ENC_TEMPLATE, CODE1) VALUES (4, 12, NULL, '')");
  AddAppointment(5, 12, "Knee", "", TDateTime::FromParts(2026, 3, 9));
  // Appointment 5 already carries a template link, even one with key 0.
  db().Exec(
      "INSERT INTO ENC_ATTACH (ENC_TABLE, ENC_ID, ATTACH_TABLE, ATTACH_ID) VALUES "
      "('SCHEDULE', 5, 'Template', 0)");
  const auto before = db().Rows("SELECT * FROM ENC_ATTACH");
  // Key 1 has no SCHEDULE row at all.
  for (int key : {1 /* no such appointment */, 2 /* no patient */, 3 /* patient 0 */,
                  4 /* neither template nor visit code */, 5 /* already attached */}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(Attach(key));
  }
  EXPECT_EQ(db().Rows("SELECT * FROM ENC_ATTACH"), before);
  // Summing the four counts checks that no case, item, entry or event appeared for any of the five
  // keys.
  EXPECT_EQ(db().Count("CHECK_LIST_CASES") + db().Count("CHECK_LIST_ITEM") +
                db().Count("CHECK_LIST_ENTRY") + db().Count("VXEVENT"),
            0);
}

TEST_P(StandingOrdersTest, TextsAsLongAsTheTemplateColumnsAreStoredWhole) {
  std::string note, description;
  // 1000 characters, every tenth a two-byte é, checks that multi-byte text is stored whole, not
  // cut at a byte limit.
  for (int i = 0; i < 1000; ++i) note += i % 10 == 0 ? "é" : "n";
  // 2000 characters with an apostrophe every 100, so any quoting of the text has to survive at
  // full length.
  for (int i = 0; i < 2000; ++i) description += i % 100 == 0 ? "'" : "d";
  db().Exec("INSERT INTO PHYSTMPL (NOTE_ID, FRM_NM) VALUES (11, 'Long')");
  AddStep(1, "PHYSICAL", 11, "Followup", note, 0, 2, 100, description);
  AddStep(2, "PHYSICAL", 11, "Resource", note, 0, 2, 100, description);
  AddAppointment(9, 1234, "Long", "", TDateTime::FromParts(2026, 3, 9));
  EXPECT_TRUE(Attach(9));
  // Both names exceed the note's length by their prefix and are still expected unshortened.
  EXPECT_EQ(db().Rows("SELECT TASK_NAME, TASK_DESCRIPTION, WORKFLOW_NOTE FROM CHECK_LIST_ITEM "
                      "ORDER BY CLI_ID"),
            (std::vector<std::string>{"Handout: " + note + "|" + description + "|" + note,
                                      "Sched f/u: " + note + "|||" + description + "|" + note}));
}

TEST_P(StandingOrdersTest, AFailureLeavesNothingOfTheAppointmentAndTheNextCallCreatesItOnce) {
  db().Exec("INSERT INTO PHYSTMPL (NOTE_ID, FRM_NM) VALUES (11, 'Knee')");
  AddStep(1, "PHYSICAL", 11, "Resource", "Sheet", 0, 2, 100, "");
  AddStep(2, "PHYSICAL", 11, "Followup", "Review", 0, 2, 100, "");
  AddAppointment(9, 1234, "Knee", "", TDateTime::FromParts(2026, 3, 9), 41, 3);
  // The second item cannot be stored: the failure comes after the template link, the case, its
  // link and the first item and entry were written.
  db().Exec(
      "ALTER TABLE CHECK_LIST_ITEM ADD CONSTRAINT CHK_TEST_FAULT CHECK "
      "(TASK_NAME <> 'Sched f/u: Review')");
  // The error reaches the caller rather than being turned into a false return.
  EXPECT_ANY_THROW(Attach(9));
  // Nothing remains, no event was posted, and the connection is usable for the next client.
  EXPECT_EQ(db().Count("ENC_ATTACH") + db().Count("CHECK_LIST_CASES") +
                db().Count("CHECK_LIST_ITEM") + db().Count("CHECK_LIST_ENTRY") +
                db().Count("VXEVENT"),
            0);

  // With the constraint dropped and no template link left behind, the next call processes the
  // appointment from scratch.
  db().Exec("ALTER TABLE CHECK_LIST_ITEM DROP CONSTRAINT CHK_TEST_FAULT");
  EXPECT_TRUE(Attach(9));
  EXPECT_EQ(db().Rows("SELECT ATTACH_TABLE FROM ENC_ATTACH ORDER BY ID"),
            (std::vector<std::string>{"Template", "Checklist"}));
  EXPECT_EQ(db().Count("CHECK_LIST_CASES"), 1);
  EXPECT_EQ(db().Rows("SELECT TASK_NAME FROM CHECK_LIST_ITEM ORDER BY CLI_ID"),
            (std::vector<std::string>{"Handout: Sheet", "Sched f/u: Review"}));
  EXPECT_EQ(db().Count("CHECK_LIST_ENTRY"), 2);
  EXPECT_EQ(ChecklistEvents(), std::vector<std::string>{"0|PATNO=1234"});
  // Once committed, the template link again blocks a repeat.
  EXPECT_FALSE(Attach(9));
}

// Each test runs once per engine, named by EngineParamName.
INSTANTIATE_TEST_SUITE_P(Engines, StandingOrdersTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::checklist
