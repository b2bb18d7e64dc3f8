/*
 * Filters a broadcast record's RECIPIENT_LIST, keeping the first line and each later line whose
 * text before its first comma passes CleanEmailAddress, and records the accepted count and
 * rejected lines on the record where those columns exist.
 */
#include "msgservice/engine/contact_cleaning.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "msgservice/engine/queue_record.h"
#include "zelkit/core/text.h"
#include "zelkit/data/data_set.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/logging/log_masking.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

std::string TDataExchangerBLI::CleanEmailList(zel::TDataSet& Query) {
  TCleanerTrace trace("CleanEmailList");
  const std::string intro =
      "This message cannot be sent to some of the intended recipients due to invalid email "
      "address formats: ";
  std::string rejected;  // the rejected lines, each after CR LF
  bool anyRejected = false;
  const std::vector<std::string> lines =
      zel::Split(Query.FieldByName("RECIPIENT_LIST").AsString(), "\r\n");

  // The first line is kept unchecked and never counted.
  std::string accepted = lines.empty() ? std::string() : lines.front();
  int count = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::vector<std::string> fields = zel::SplitAtChar(line, ',');
    const std::string first = fields.empty() ? std::string() : fields.front();
    if (!CleanEmailAddress(first).empty()) {
      accepted += "\r\n" + line;
      ++count;
    } else {
      rejected += "\r\n" + line;
      anyRejected = true;
    }
  }

  if (zel::ColumnExists("MSGCTR_BROADCAST", "RECIPIENT_COUNT")) {
    Query.Edit();
    Query.FieldByName("RECIPIENT_COUNT").SetAsInteger(count);
    Query.Post();
  }
  if (anyRejected) {
    // The log gets the rejected lines masked; ERROR_MESSAGE below gets them as they are, cut to
    // its width.
    zel::ZelLogFile().WriteError(intro + zel::MaskLength(rejected));
    if (zel::ColumnExists("MSGCTR_BROADCAST", "ERROR_MESSAGE")) {
      Query.Edit();
      Query.FieldByName("ERROR_MESSAGE").SetAsString(ErrorMessageText(intro + rejected));
      Query.Post();
    }
  }
  // With no accepted line, empty text is returned even though the first line exists; otherwise,
  // for lines H, bad, good, the result is H CR LF good.
  return count == 0 ? std::string() : accepted;
}

}  // namespace vx
