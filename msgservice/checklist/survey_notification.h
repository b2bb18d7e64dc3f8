#pragma once

#include "msgservice/portal/tallyscribe_access.h"
#include "zelkit/core/clock.h"

// How a survey standing order reaches the patient.
namespace vx {

class TChecklistTask;

// For a stored task (CLEID set) whose WorkflowTable is "Survey" and TaskDept 100, exactly one
// channel is used:
// - "IC_PORTAL" active: the survey is registered with the subscription service (survey CLEID,
//   name TaskName, patient PATNO, user CreatedBy, the practice's CorvaneID), after the commit of
//   the appointment transaction when there is one; a practice without complete subscription
//   credentials gets an error line instead. Failures of the post are logged, never raised.
// - else "INTELICHRT" active and the "VX_Portal" login complete: a secure message with the portal
//   link (ESMG_ORG_MSG) and its delivery (ESMG_DELIVERY) are inserted.
// - else nothing.
// Other tasks: nothing. Raises the query layer's exceptions of the look-ups and inserts.
void NotifySurveyPatient(const TChecklistTask& Task, const zel::IClock& Clock);

// While alive, survey subscriptions reach the service with `Connection`; outside every scope they
// use the strict defaults of TTallyscribeConnection (certificates verified, https only). The
// engine's standing orders always run inside a scope with the settings it read at start. Scopes
// nest; the innermost wins.
// Per thread: the innermost scope is the calling thread's own (a thread_local, set and cleared by
// the scope on the thread that runs one practice's work), so the cycle's workers each have
// theirs; a scope must end on the thread that made it.
class TSurveySubscriptionScope {
 public:
  explicit TSurveySubscriptionScope(const TTallyscribeConnection& Connection);
  ~TSurveySubscriptionScope();
  TSurveySubscriptionScope(const TSurveySubscriptionScope&) = delete;
  TSurveySubscriptionScope& operator=(const TSurveySubscriptionScope&) = delete;

 private:
  const TTallyscribeConnection* FPrevious;
};

}  // namespace vx
