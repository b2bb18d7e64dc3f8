#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "msgservice/common/messaging_metrics.h"
#include "msgservice/common/wait_totals.h"
#include "msgservice/engine/appointment_confirmation.h"
#include "msgservice/engine/exchanger_context.h"
#include "msgservice/engine/message_credits.h"
#include "msgservice/engine/send_windows.h"
#include "msgservice/engine/standing_order_sweep.h"
#include "msgservice/engine/status_reports.h"
#include "msgservice/engine/vendor_client.h"
#include "msgservice/engine/vendor_hosts.h"
#include "msgservice/engine/vendor_transport.h"
#include "msgservice/portal/tallyscribe_access.h"
#include "zelkit/core/date_time.h"
#include "zelkit/core/string_method.h"

namespace zel {
class TDataSet;
class TEventLoop;
class THttpClient;
class TServiceTimer;
}  // namespace zel

// The messaging engine (unit DataExchangerBLI): everything the service does with the messaging
// vendor for the client being processed.
namespace vx {

class TAcceptanceJournal;
class TDeferredRecords;
class TKeptAcceptances;

// The messaging engine's class. Its work is done per client: the service cycle makes the client's
// medical connection current (zel::SetLocalDBConnection), creates an exchanger, calls the
// operations it wants and disposes of the exchanger. Every query runs on localDBConnection.
//
// The class is a facade: it keeps the operations under the names the service and its tests call,
// and hands each to the unit of its concern, which it owns:
//   TExchangerContext         exchanger_context.h   the clock, stop request, metrics and run memory
//                                                   the units share
//   TVendorClient             vendor_client.h       posts, report requests, the HTTP client, the
//                                                   hosts that stopped answering, the wait totals
//   order builders            order_documents.cpp   record -> vendor order document, then a post
//   queue walk                queue_walk.h          one walk for the archive and the broadcasts,
//                                                   with their rules (message_dispatch.cpp,
//                                                   broadcast_dispatch.cpp, journal_replay.cpp)
//   TStatusReports            status_reports.h      the report run and its four fetchers
//   TAppointmentConfirmation  appointment_confirmation.h
//                                                   the confirmation status of the appointments
//   TMessageCredits           message_credits.h     the portal's purchases into MSGCTR_USAGE
//   TStandingOrderSweep       standing_order_sweep.h
//                                                   standing orders of the coming appointments
// The pure operations (the cleaners, the tag scan, the contact-mode predicates, the send-window
// arithmetic) are static members here (contact_cleaning.cpp, recipient_list.cpp, tag_scan.cpp,
// send_windows.cpp); the exchanger's own driver lives in exchanger_driver.cpp.
//
// Not thread-safe: one exchanger is used by the thread that runs the service cycle, and two posts
// never run at the same time. What the engine's exchangers share (the host state, the wait totals,
// the kept acceptances, the unanswered records, the journal) is thread-safe and owned by the
// engine, which hands it over through the setters below.
class TDataExchangerBLI {
 public:
  // An exchanger of its own: the host's clock and the transport settings of the site configuration
  // as the file says now (ReadVendorTransportSettings; nothing logged). The engine's exchangers
  // take the settings the engine read at start instead.
  TDataExchangerBLI();
  // An exchanger with the given transport settings and clock (null: the host's clock).
  TDataExchangerBLI(TVendorTransportSettings transport, std::shared_ptr<zel::IClock> clock);
  virtual ~TDataExchangerBLI();
  TDataExchangerBLI(const TDataExchangerBLI&) = delete;
  TDataExchangerBLI& operator=(const TDataExchangerBLI&) = delete;

  const TVendorTransportSettings& TransportSettings() const { return FTransport; }
  const zel::IClock& Clock() const { return FContext.Clock(); }

  // What the queue runs ask before each new record: true once the service is stopping. A run
  // finishes the record in hand (a post in flight is completed and recorded) and returns. Empty:
  // never stopping.
  void SetStopRequested(std::function<bool()> stopRequested);
  bool StopRequested() const { return FContext.StopRequested(); }

  // Where the operations report their figures (order posts, web requests, delivery reports,
  // confirmations, credits), counted for practice `vxId` (its VX_ID in the master; 0 when the
  // practice does not matter to the figures reported). Null: NullMessagingMetrics(), the default.
  void SetMetrics(std::shared_ptr<IMessagingMetrics> metrics, int32_t vxId);
  IMessagingMetrics& Metrics() const { return FContext.Metrics(); }
  int32_t VxId() const { return FContext.VxId(); }

  // The journal of acceptances (acceptance_journal.h) the queue runs write each acceptance to
  // before its record; null (the default): acceptances are only kept in memory when their record
  // cannot be written. Shared by the engine's exchangers.
  void SetAcceptanceJournal(std::shared_ptr<TAcceptanceJournal> journal);
  TAcceptanceJournal* AcceptanceJournal() const { return FContext.Journal(); }

  // The accepted orders whose record could not be written (kept_acceptances.h) and the records
  // whose last request got no answer (deferred_walk.h): what the queue and report runs remember
  // from one run to the next. Shared by the engine's exchangers (the engine owns them); each
  // exchanger has its own until it is given the engine's. Null: a store of the exchanger's own.
  void SetRunMemory(std::shared_ptr<TKeptAcceptances> kept,
                    std::shared_ptr<TDeferredRecords> deferred);
  TKeptAcceptances& KeptAcceptances() const { return FContext.Kept(); }
  TDeferredRecords& DeferredRecords() const { return FContext.Deferred(); }

  // What the vendor clients of the engine's exchangers share: their wait totals and the FTP_APP
  // value whose cut was announced last. Null (the default): a state of the exchanger's own.
  void SetVendorShared(std::shared_ptr<TVendorClientShared> shared);

  // ---- Vendor transport -------------------------------------------------------------------

  // The vendor HTTP client, created when there is none: its time-out is the transport's default
  // (180000 ms) or CORRESPONDENT.FTP_APP of the "BLI" row when that is larger, at most
  // kVendorMaxTimeoutMs (a larger FTP_APP is cut to it, with a WARNING); an FTP_APP that is
  // not a number (or a failing query) is logged as "TDataExchangerBLI.WebRequest: " + message and
  // the default kept. TLS 1.0 to 1.3; certificates verified unless AllowUntrustedCerts. Never
  // raises for the time-out; raises what the HTTP client's construction raises. The client
  // belongs to the exchanger until ReleaseWebRequest: its later posts and report requests use it
  // again (its connection and its time-out).
  zel::THttpClient& WebRequest();
  // Disposes of the vendor HTTP client, when there is one. A post or report request that got no
  // answer ends with it.
  void ReleaseWebRequest();
  // True while a vendor HTTP client exists (between WebRequest and ReleaseWebRequest).
  bool HasWebRequest() const { return FVendor.HasWebRequest(); }

  // Posts `OrderXml` as an order of type `MsgType` ("VT", "ET", "EB", "MT") to LOGIN_URL +
  // MsgType + "New.aspx" with the account of the CORRESPONDENT row with DEFAULT_MSG=1, read by the
  // exchanger's first request and kept for its others (a change is seen by the next exchanger).
  // Both out parameters are emptied on entry. On return `VendorMessageID` holds the vendor's
  // <transactionID> or <OrderID>, empty when it gave none, or "BLI timeout" when an "EB" post
  // timed out; `ErrorText` holds the vendor's <Error> and <Exception> texts (at most
  // kErrorMessageWidth characters). Raises zel::Exception "PostMessage:" + cause on every other
  // failure (database, connection, TLS, time-out of other types); an HTTP status other than 2xx
  // raises EVendorHttpStatus with that message. A completed post adds to PostWaitStatistics. An
  // answered post leaves the HTTP client to the exchanger's next request; any other releases it.
  void PostMessage(const std::string& MsgType, const std::string& OrderXml, std::string& ErrorText,
                   std::string& VendorMessageID);
  // Asks LOGIN_URL + MsgType + "Report.aspx" for the report of order `TransID` ("OrderID" for a
  // type whose second letter is "B", else "Unqid"). `Response` is emptied on entry and receives
  // the whole answer body. Raises zel::Exception "PostReportRequest:" + cause on failure (no
  // time-out exemption; an HTTP status other than 2xx raises EVendorHttpStatus, a request that
  // got no answer at all EVendorNoAnswer). A completed request adds to ReportWaitStatistics.
  void PostReportRequest(const std::string& MsgType, const std::string& TransID,
                         std::string& Response);
  // The text after the first occurrence of `OpenTag` in `Text` (compared without regard to
  // letter case) up to the next "<" or the end of the text, trimmed of blanks and control
  // characters; empty when the tag is absent. A text scan, never an XML parse: no entity is
  // decoded.
  static std::string GetTagValue(const std::string& Text, const std::string& OpenTag);

  // ---- Hosts that stopped answering -------------------------------------------------------
  //
  // A request that got no answer from its host (IsHostFailure: connect, TLS, time-out, dropped
  // answer) marks the host down in Hosts() and logs a WARNING; an answer with any HTTP status
  // clears the mark. While a host is down, the queue runs, the report run and the credit check
  // of every practice leave their records as they are instead of asking it.

  // The host state shared by the engine's exchangers (TransportSettings().Hosts), or the
  // exchanger's own when the settings gave none.
  TVendorHosts& Hosts() const { return FVendor.Hosts(); }
  // True when the host of `url` is down. The first time per exchanger and host, logs a WARNING
  // that `what` (say "DispatchUnsentMessages") leaves this practice's records waiting for it.
  bool HostDown(const std::string& url, const std::string& what);
  // HostDown for the LOGIN_URL of the default vendor account (CORRESPONDENT with DEFAULT_MSG=1,
  // read on the first call of this exchanger). False when the account has no address. Raises on
  // a query failure.
  bool VendorHostDown(const std::string& what);
  // Requests of this exchanger that got no answer from their host: a request that raised while
  // this count went up failed for want of an answer.
  int HostFailures() const { return FVendor.HostFailures(); }

  // The totals of completed order posts and report requests this exchanger adds to: the engine's
  // (SetVendorShared), zero when the engine was made and never reset; else the exchanger's own.
  TWaitTotals PostWaitStatistics() const { return FVendor.PostWaits(); }
  TWaitTotals ReportWaitStatistics() const { return FVendor.ReportWaits(); }

  // ---- Vendor order documents -------------------------------------------------------------
  //
  // Each builder reads the record `Query` is positioned on, builds the vendor's order document
  // and posts it with PostMessage. Both out parameters are emptied on entry and then carry what
  // PostMessage gave.

  // "VT" from an MSGCTR_ARCHIVE row. The send window is worked out first; its failure raises out
  // of the builder. Any later failure gives ErrorText "Communication Error" and an error line,
  // never an exception.
  void DispatchTelephoneMessage(zel::TDataSet& Query, std::string& ErrorText,
                                std::string& VendorMessageID);
  // "ET" from an MSGCTR_ARCHIVE row. A failure gives ErrorText "Communication Error" and an error
  // line, never an exception.
  void DispatchEmailMessage(zel::TDataSet& Query, std::string& ErrorText,
                            std::string& VendorMessageID);
  // "EB" from an MSGCTR_BROADCAST row, which must be writable: CleanEmailList writes its
  // RECIPIENT_COUNT and possibly its ERROR_MESSAGE. A time-out gives VendorMessageID
  // "BLI timeout"; every other failure raises zel::Exception "DispatchEmailBroadcast:" + cause
  // (EVendorHttpStatus when the vendor answered with an HTTP error status).
  void DispatchEmailBroadcast(zel::TDataSet& Query, std::string& ErrorText,
                              std::string& VendorMessageID);
  // "MT" from an MSGCTR_ARCHIVE row. As DispatchTelephoneMessage.
  void DispatchTextMessage(zel::TDataSet& Query, std::string& ErrorText,
                           std::string& VendorMessageID);

  // ---- Contact and content cleaning -------------------------------------------------------

  // Exactly 11 digits beginning with "1" (a North American number with its country code), or
  // empty text when the value is not such a number (see contact_cleaning.cpp for the rules).
  static std::string CleanPhoneNumber(const std::string& Value);
  // The address trimmed, when it holds an "@" and a "."; else empty text.
  static std::string CleanEmailAddress(const std::string& Value);
  // The recipient list of the MSGCTR_BROADCAST record `Query` is positioned on, with the lines
  // whose first field is not an address left out (header line kept, lines as stored); empty text
  // when no line is left. Writes RECIPIENT_COUNT (when the column exists) and, when lines were
  // left out, logs them and writes them to ERROR_MESSAGE (at most kErrorMessageWidth characters,
  // when the column exists). Database failures are raised to the caller.
  static std::string CleanEmailList(zel::TDataSet& Query);
  // "&" replaced by "and", then trimmed of blanks and control characters.
  static std::string CleanTextMessage(const std::string& Value);
  static std::string CleanEmailSubject(const std::string& Value);
  // Whether a CONTACT_MODE word (compared exactly) is of that kind.
  static bool IsPhoneContactMode(const std::string& Mode);
  static bool IsEmailContactMode(const std::string& Mode);
  static bool IsTextContactMode(const std::string& Mode);

  // ---- Send windows and time zones --------------------------------------------------------

  // The client's current date-time: the host's local clock plus the Tag (minutes) of
  // localDBConnection (0 without a connection).
  zel::TDateTime GetAdjustedCurrentTime() const;
  // The client's time of day (TimeOfDayWithOffset of the Tag): may be above one day when the
  // offset carries it past midnight.
  zel::TDateTime GetClientTimeOfDay() const;
  // Day of the month of the N-th Sunday (N above 5 gives the last Sunday); 0 when N is 0 or less
  // or the month cannot be formed.
  static int NthSundayOfMonth(int Year, int Month, int N);
  // True when the client's current date-time lies strictly between 00:00 of the second Sunday of
  // March and 00:00 of the first Sunday of November of its year. Logs its reasoning at trace.
  bool IsUSDaylightSavingTime() const;
  // True when USER_REGISTERED.A_1 of the first row holds an "@". Raises on a query failure.
  static bool IsClientInCloud();
  // Minutes from UTC to the client's local time: USERPREFERENCE.TIME_OFFSET for a hosted client
  // (empty: 0; not an integer: raises), else the host time zone's current offset (0 when the
  // zone's state is unknown).
  int GetClientUtcOffset() const;
  // The vendor's stop and restart times (US Eastern "hh:nn", possibly past "24:00") for a text
  // (`IsText`) or telephone order, chosen by the client's UTC offset and US daylight saving time.
  // Both are always set. Raises what GetClientUtcOffset raises.
  void GetStopRestartTimes(bool IsText, std::string& StopTime, std::string& RestartTime) const;

  // ---- Unsent message dispatch -------------------------------------------------------------
  //
  // A queued record expires when 48 whole hours or more have passed since its CREATED_DATE and
  // since its START_DATE (a NULL START_DATE counts as long ago), in client time. After the vendor
  // returned an identifier, MESSAGE_ID, SENT_DATE and STAGE are written and committed at once; a
  // record whose write fails twice is kept in memory (kept_acceptances.h) and written, not posted
  // again, by the next run; with a journal of acceptances, also by the next process. ERROR_MESSAGE
  // writes are cut to kErrorMessageWidth characters.

  // With a journal of acceptances, every acceptance is journalled before its record is written
  // and each post waits until the journal is ready for it (TAcceptanceJournal::MakeReady): a
  // journal that cannot be written ends the run before the next post.

  // The broadcasts, then the single-recipient messages (`Purpose` empty: all purposes). A
  // failure of either is logged ("Failed To send broadcast messages: ", "Failed to send archive
  // messages: ") and does not stop the other. With a journal, the journal is made ready and its
  // acceptances of this database written first (WriteJournalledAcceptances); when that fails,
  // "No order is posted for this practice: " + cause is logged at ERROR and nothing is posted.
  // Never raises.
  void DispatchUnsentMessages(const std::string& Purpose);
  // Writes the journal's acceptances of the current client's database that its records do not
  // hold yet, each as WriteAcceptedOutcome does (an archive record's appointments get
  // "Attempting delivery"), and marks them written. An entry whose record holds a vendor id or has
  // left stage 0 is only marked written (with a WARNING when the record holds another id); one
  // whose record is gone is dropped with a WARNING; one given up or kept (KeptAcceptances) by this
  // process is left alone (the queue run writes a kept one when it comes to its record).
  // Nothing without a journal. Raises on a database failure or what WriteAcceptedOutcome raises.
  void WriteJournalledAcceptances();
  // The MSGCTR_ARCHIVE records at stage 0 whose START_DATE is NULL or past (client time), with
  // MESSAGE_PURPOSE = `Purpose` when it is not empty: expired ones go to stage 5; telephone and
  // text records with an unusable number and e-mail records with an unusable address or no
  // content are rejected (stage 5); the others are posted: an identifier gives stage 1, none
  // leaves stage 0 with the error text. The appointments get "Attempting delivery" or "Attempt,
  // failed". Stops after 20 accepted orders. Raises zel::Exception "DispatchUnsentMessages: " +
  // cause when the run ends on a failure; records already written keep their changes.
  void DispatchArchiveMessages(const std::string& Purpose);
  // The MSGCTR_BROADCAST records at stage 0 due now (nothing when the table does not exist):
  // expired ones go to stage 5 with MESSAGE_ID "0"; those without a usable recipient or without
  // content are rejected (stage 5); the others are posted: an identifier gives stage 1, a vendor
  // time-out stage 2 with MESSAGE_ID "0", none (or an HTTP error status) leaves stage 0 with the
  // error text appended. No cap. Raises zel::Exception "DispatchBroadcastMessages: " + cause when
  // a database failure or a failed post (other than a time-out or an HTTP status) ends the run.
  void DispatchBroadcastMessages();

  // ---- Appointment confirmation updates ---------------------------------------------------
  //
  // The appointments of a reminder are the GUID_ACTION rows of its task GUID whose TASK_TABLE is
  // "SCHEDULE" (an empty GUID has none). "Confirmed", "Self-confirmed" and "Left message" are
  // protected: delivery progress and "Left message" never replace them, nor a status equal to
  // the new one, nor a NULL status; "Confirmed" and "Self-confirmed" replace any status. Each
  // statement is committed on its own; a failure raises at the first failing statement and
  // leaves the earlier ones applied.

  // Delivery progress ("Attempting delivery", "Awaiting confirmation", "Attempt, failed") of the
  // reminder's appointments: CONFIRM_STATUS only. Raises zel::Exception
  // "SetAppointmentDeliveryStatus" + cause.
  void SetAppointmentDeliveryStatus(const std::string& TaskGuidID,
                                    const std::string& ConfirmStatus);
  // The outcome of a reminder ("Left message", "Self-confirmed") for its appointments, with
  // CONFIRM_DATE (client time) and CONFIRM_ADDR_ID 100, then the standing orders of each
  // appointment (a checklist failure is logged at ERROR and the next appointment goes on); last,
  // TASK_GUID.IS_APPLIED := 1 for the GUID (also when it has no appointment). Raises
  // zel::Exception "SetAppointmentConfirmationStatusForGuidID" + cause.
  void SetAppointmentConfirmationStatusForGuidID(const std::string& TaskGuidID,
                                                 const std::string& ConfirmStatus);
  // A status received for the appointment `ScheduleID`, written to it and to every other
  // appointment of the same "Confirm" reminders (each once, the given one first), each followed
  // by its standing orders (a checklist failure is logged at ERROR and the others go on); for
  // "Confirmed" and "Self-confirmed" the appointment's "Confirm" task GUIDs are marked applied.
  // Raises zel::Exception "SetAppointmentConfirmationStatus:" + cause.
  void SetAppointmentConfirmationStatus(int ScheduleID, const std::string& ConfirmStatus);

  // ---- Standing-order sweep ---------------------------------------------------------------

  // Attaches the standing orders (TChecklistTask::AttachPatientStandingOrders) of every
  // appointment with a patient and an encounter template from 00:00 tomorrow to 00:00 of the day
  // USERPREFERENCE.PATIENT_AUTOTASKS_SWEEP_DAYS days ahead (the database server's dates); 0 or
  // less sweeps nothing. One appointment's failure is logged and the sweep goes on; at the end
  // the first failure is raised as zel::Exception "AttachPatientStandingOrders:" + message. A
  // failing query raises at once with the same prefix. A stop request ends the sweep between
  // appointments.
  void AttachPatientStandingOrders();

  // ---- Delivery status reports -----------------------------------------------------------

  // Asks the vendor for the report of every accepted message of the current client (stage 1
  // with a MESSAGE_ID): broadcasts (when MSGCTR_BROADCAST exists) 2 hours or more after
  // SENT_DATE, e-mails 10 hours or more after it, calls and texts at every run; then moves each
  // record to its final stage: 2 (reported: "Sent", "Left message"), 3 ("Self-confirmed") or 5
  // (failed, with the error text and job id), or, after more than 24 whole hours without a final
  // answer (a NULL SENT_DATE counts as long ago), 5 with "No delivery report after 24 hours.".
  // An archive record is read again before it is written. ERROR_MESSAGE is cut to
  // kErrorMessageWidth characters. A report request the vendor answers with an HTTP error status
  // counts as a report without a status (the record's deadline still applies) and the run goes on.
  // After a stop request (StopRequested) no new record is started. A report request that gets no
  // answer at all (EVendorNoAnswer: time-out, refused or dropped connection) is logged at ERROR and
  // counts, for that record, as a report without a status (its deadline still applies); the run
  // goes on with the next records and raises the first such failure at its end, as zel::Exception
  // "FetchStatusReports:" + cause. The records whose last request went unanswered are asked for
  // after all the others of the next runs (kept in memory per database), so a record whose report
  // keeps failing never holds back the records after it. A request that got no answer from the
  // vendor host marks it down (VendorHostDown): the run ends before the next request, and while the
  // host is down the runs of every practice leave their records as they are (their deadlines wait
  // too). A database failure raises at once: the run ends at that record and records already
  // written keep their changes.
  void FetchStatusReports();
  // The fetchers: each asks for the report of the record `Query` is positioned on (its
  // MESSAGE_ID) and gives the status word (empty while there is no final answer) and, for the
  // single-recipient types, the error text and job id (read only with an error text; 0 when the
  // job id is not a 32-bit whole number, logged), and writes the matching delivery or
  // confirmation status into the reminder's appointments (TASK_GUID_ID). Each raises
  // zel::Exception with its own name + ":" + cause.
  //   telephone ("VT"): "Sent" + "Voice Mail" gives "Left message"; "Sent" + "Live" gives
  //   "Self-confirmed" when the key pressed holds a "1", else "Sent" when it holds a "2", else
  //   "Left message"; an error without a status gives "Attempt, failed".
  void FetchTelephoneStatusReport(zel::TDataSet& Query, int& JobID, std::string& ErrorText,
                                  std::string& ReportStatus);
  //   e-mail ("ET") and text ("MT"): "Sent", or no status; an error alone only marks the
  //   appointments "Attempt, failed".
  void FetchEmailStatusReport(zel::TDataSet& Query, int& JobID, std::string& ErrorText,
                              std::string& ReportStatus);
  void FetchTextStatusReport(zel::TDataSet& Query, int& JobID, std::string& ErrorText,
                             std::string& ReportStatus);
  //   broadcast ("EB"): "Sent", or no status; no appointment is touched.
  void FetchEmailBroadcastReport(zel::TDataSet& Query, std::string& ErrorText,
                                 std::string& ReportStatus);

  // ---- Message credits --------------------------------------------------------------------

  // Asks the portal (TransportSettings().PortalURL + "message_credit_history.aspx?id=" + the
  // REG_NUMBER of the first USER_REGISTERED row) for the practice's purchases and writes each one
  // into MSGCTR_USAGE under the negated purchase number (ID -N; updated when the row exists),
  // with USAGE_PURPOSE "PURCHASE" and S_ADDR_ID = CurrentUserID(). PurchaseDate is read as
  // "mm/dd/yyyy hh:nn:ss" or ISO 8601 ("2024-03-01T10:15:00", optional fraction of a second);
  // an empty date or quantity is stored as NULL. A purchase whose number is below 0, or whose
  // date or quantity cannot be read, is logged at ERROR and skipped; the others are recorded.
  // Without a PortalURL or a registration number it logs a WARNING and asks nothing; while the
  // portal's host is down (HostDown) it asks nothing either. An answer
  // other than status 200, or one holding "<error>", is logged at ERROR and writes nothing.
  // Raises zel::Exception "CheckForNewMessageCredits:" + cause on a transport failure, an HTTP
  // status of 400 or above, a body that is not XML, or a database failure (purchases already
  // written stay). The HTTP client is released on every path.
  void CheckForNewMessageCredits();

  // ---- The exchanger's own driver ---------------------------------------------------------
  //
  // An exchanger can drive itself: InitService starts a timer on `loop` that repeats dispatch,
  // reports and credits on localDBConnection, first after one second and then every 30 seconds.
  // The service does not start it (its cycle calls the operations itself); its pause and continue
  // requests reach the driver through PauseService and RestartService. The driver's messages go
  // to the log callback given to InitService, not to the logger; without one they are dropped.
  // An exchanger without InitService has no timer and never ticks; destroying the exchanger
  // destroys its timer. Everything here runs on the loop's thread.

  // Stores the log callback (sending it "Initializing Message Service"), creates and enables the
  // timer with an interval of one second when there is none, clears the pause (RestartService)
  // and disconnects localDBConnection.
  void InitService(zel::TEventLoop& loop, zel::ZelStringMethod logMeth);
  // The driver finishes the tick in hand and then leaves its timer disabled.
  void PauseService();
  // Clears the pause and starts the counting afresh (TimerCount 0), so the next tick fetches
  // reports and credits. Re-enabling a timer that a pause left disabled is the caller's part.
  void RestartService();
  // One tick of the driver: connects localDBConnection when needed, dispatches unsent messages
  // (TimerCount goes up by one when that succeeded), fetches reports when TimerCount mod 10 is 1
  // and credits when TimerCount mod 1440 is 1, then sets the interval to 30 seconds, enables the
  // timer unless paused and disconnects. A step's failure is sent to the log callback as
  // "Message Send Failed N: " + message (N = 1 connect, 2 dispatch, 3 reports, 4 credits) and the
  // next step runs: nothing leaves a tick.
  void OnTimerEvent();
  // Connects or disconnects localDBConnection; when its state afterwards is not `Connected` (no
  // connection at all, say) the log callback gets "Failed to set DB connection to: TRUE" or
  // "... FALSE". A refused connect raises the database's error.
  void SetDBConnection(bool Connected);

  // Ticks that completed a dispatch since the last RestartService.
  int TimerCount() const { return FTimerCount; }
  bool IsPaused() const { return FIsPaused; }
  // The driver's timer; null until InitService.
  zel::TServiceTimer* Timer() const { return aTimer.get(); }

 private:
  // Sends `Message` to the log callback, when there is one.
  void DriverLog(const std::string& Message) const;

  TVendorTransportSettings FTransport;
  TTallyscribeConnection FSubscription;  // from FTransport: how survey subscriptions are posted
  TExchangerContext FContext;
  TVendorClient FVendor;
  TAppointmentConfirmation FConfirmation;
  TStatusReports FReports;
  TMessageCredits FCredits;
  TStandingOrderSweep FSweep;

  std::unique_ptr<zel::TServiceTimer> aTimer;  // the driver's timer, from InitService on
  int FTimerCount = 0;
  bool FIsPaused = false;
  zel::ZelStringMethod FLogMethod;
};

}  // namespace vx
