/*
 * Brings a survey task to its patient in one of two ways: by registering it with the Tallyscribe
 * subscription service, or by inserting a secure portal message that carries the survey link.
 * TSurveySubscriptionScope stores a pointer to connection settings in a thread_local and restores
 * the previous pointer when it ends. SubscribeSurvey copies whatever that pointer names when it
 * builds its service access. The registration itself is deferred with RunAfterCommit.
 */
#include "msgservice/checklist/survey_notification.h"

#include <memory>
#include <string>

#include "msgservice/checklist/appointment_transaction.h"
#include "msgservice/checklist/checklist_task.h"
#include "msgservice/portal/portal_correspondents.h"
#include "msgservice/portal/tallyscribe_access.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

namespace {

// The settings of this thread's innermost TSurveySubscriptionScope; null outside one.
thread_local const TTallyscribeConnection* gSubscriptionConnection = nullptr;

const char* const kSurveySubject = "Please complete the attached survey";

std::string SurveyMessageBody(const std::string& portalURL) {
  // Lines of the body are separated by "\r", with the portal link on its own line.
  return "As part of your health care, you have been assigned a survey which can be taken at the "
         "following link: \r" +
         portalURL +
         "\r If you have an upcoming appointment, please complete before arrival so we can review "
         "your answers in advance and make the most effective use of our time together. Thank "
         "you!";
}

void SendSecureMessage(const TChecklistTask& Task, const std::string& portalURL) {
  int messageID = 0;
  {
    auto message = AppendChecklistRow("ESMG_ORG_MSG", "MSG_ID", "MSG_ID=0");
    message->FieldByName("DATE1").SetAsDateTime(Task.CreatedDate);
    message->FieldByName("CALL_TIME").SetAsDateTime(Task.CreatedDate);
    message->FieldByName("ADDR_ID").SetAsInteger(Task.CreatedBy);
    message->FieldByName("STATE").SetAsInteger(0);
    message->FieldByName("PAT_ID").SetAsInteger(Task.PATNO);
    message->FieldByName("PRIVACY_LEVEL").SetAsString("A");
    message->FieldByName("SUBJECT").SetAsString(kSurveySubject);
    message->FieldByName("TEXT").SetAsString(SurveyMessageBody(portalURL));
    message->Post();
    // MSG_ID is read after Post so that the delivery row can refer to the stored message's key.
    messageID = message->FieldByName("MSG_ID").AsInteger();
  }
  auto delivery = AppendChecklistRow("ESMG_DELIVERY", "DELIVERY_ID", "MSG_ID=0");
  delivery->FieldByName("MSG_ID").SetAsInteger(messageID);
  delivery->FieldByName("ADDR_ID").SetAsInteger(100);
  delivery->FieldByName("RESPONSE_REQ").SetAsInteger(0);
  delivery->FieldByName("ISREAD").SetAsInteger(0);
  delivery->FieldByName("IS_EXTERNAL").SetAsInteger(0);
  delivery->Post();
}

void SubscribeSurvey(const TChecklistTask& Task, const zel::IClock& Clock) {
  zel::IZelLogFile& log = zel::ZelLogFile();
  log.WriteTrace("Creating Tallyscribe");
  // Copies the innermost scope's settings, or default settings when no scope is active on this
  // thread.
  auto access = std::make_shared<TTallyscribeAccess>(Clock, gSubscriptionConnection != nullptr
                                                                ? *gSubscriptionConnection
                                                                : TTallyscribeConnection{});
  // Without configured connections, only an error line is logged and no registration is queued.
  if (!access->HasTallyscribeConnections()) {
    log.WriteError(
        "The practice does not have the required configuration needed to subscribe to "
        "Tallyscribe.Please contact VX Support.");
    return;
  }
  const int corvaneID = GetCorvaneID();
  log.WriteError("Getting CorvaneID for Tallyscribe.  CorvaneID is: " + std::to_string(corvaneID));
  // The service hears of the survey only once the entry it names is committed.
  RunAfterCommit([access, surveyID = Task.CLEID, name = Task.TaskName, patno = Task.PATNO,
                  user = Task.CreatedBy, corvaneID] {
    access->RegisterSurveySubscription(surveyID, name, patno, user, corvaneID);
  });
}

}  // namespace

TSurveySubscriptionScope::TSurveySubscriptionScope(const TTallyscribeConnection& Connection)
    : FPrevious(gSubscriptionConnection) {
  // The previous pointer is kept so that nested scopes restore the outer settings when they end.
  gSubscriptionConnection = &Connection;
}

TSurveySubscriptionScope::~TSurveySubscriptionScope() { gSubscriptionConnection = FPrevious; }

void NotifySurveyPatient(const TChecklistTask& Task, const zel::IClock& Clock) {
  // Only survey tasks of department 100 go further.
  if (Task.WorkflowTable != "Survey" || Task.TaskDept != 100) return;
  if (ICPortalIsActive()) {
    SubscribeSurvey(Task, Clock);
    return;
  }
  std::string url, loginID, password;
  if (InteliChartIsActive() && GetVXPortalLogin(url, loginID, password)) {
    SendSecureMessage(Task, url);
  }
}

}  // namespace vx
