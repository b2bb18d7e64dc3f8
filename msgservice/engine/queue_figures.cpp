#include "msgservice/engine/queue_figures.h"

#include <algorithm>
#include <string>

#include "msgservice/engine/message_kinds.h"
#include "zelkit/data/zel_query.h"

namespace vx {

namespace {

// The due records of a queue table, with the moment the oldest of them became due. A NULL
// START_DATE, or one before CREATED_DATE, leaves CREATED_DATE as that moment.
std::string DueRecordsStatement(const std::string& table, const std::string& groupBy) {
  const std::string group = groupBy.empty() ? "" : groupBy + ", ";
  std::string sql = "SELECT " + group +
                    "COUNT(*) AS WAITING, MIN(CASE WHEN (START_DATE IS NULL) OR (START_DATE < "
                    "CREATED_DATE) THEN CREATED_DATE ELSE START_DATE END) AS DUE_SINCE FROM " +
                    table +
                    " WHERE (STAGE=0) AND ((START_DATE IS NULL) OR (START_DATE < :CURRENT_DATE))";
  if (!groupBy.empty()) sql += " GROUP BY " + groupBy;
  return sql;
}

// Adds the rows of an open statement of DueRecordsStatement to the figures of their kinds.
template <typename KindOfRow>
void AddRows(zel::TZelQuery& query, zel::TDateTime now, std::vector<TQueueFigures>& figures,
             const KindOfRow& kindOfRow) {
  for (; !query.Eof(); query.Next()) {
    const TMessageKind kind = kindOfRow(query);
    const int64_t waiting = query.FieldByName("WAITING").AsLargeInt();
    if (waiting == 0) continue;
    const zel::TField& dueSince = query.FieldByName("DUE_SINCE");
    // A clock behind the database's dates makes no message due in the future.
    const double age =
        dueSince.IsNull() ? 0.0 : std::max(0.0, zel::InSeconds(now - dueSince.AsDateTime()));
    for (TQueueFigures& entry : figures) {
      if (entry.Kind != kind) continue;
      entry.Waiting += waiting;
      entry.OldestAgeSeconds = std::max(entry.OldestAgeSeconds, age);
    }
  }
}

}  // namespace

std::vector<TQueueFigures> MeasureQueues(zel::TDateTime now) {
  std::vector<TQueueFigures> figures;
  for (const TMessageKind kind : kSentMessageKinds) figures.push_back({kind, 0, 0});

  auto query = zel::CreateQuery(false);
  // Asked on every dispatch visit, like the dispatch's own poll.
  query->SetKeepPrepared(true);
  query->SetSQL(DueRecordsStatement("MSGCTR_ARCHIVE", "CONTACT_MODE"));
  query->ParamByName("CURRENT_DATE").SetAsDateTime(now);
  query->Open();
  AddRows(*query, now, figures, [](zel::TZelQuery& row) {
    return KindOfContactMode(row.FieldByName("CONTACT_MODE").AsString());
  });
  query->Close();

  if (zel::TableExists("MSGCTR_BROADCAST")) {
    auto broadcasts = zel::CreateQuery(false);
    broadcasts->SetKeepPrepared(true);
    broadcasts->SetSQL(DueRecordsStatement("MSGCTR_BROADCAST", ""));
    broadcasts->ParamByName("CURRENT_DATE").SetAsDateTime(now);
    broadcasts->Open();
    AddRows(*broadcasts, now, figures, [](zel::TZelQuery&) { return TMessageKind::kBroadcast; });
    broadcasts->Close();
  }
  return figures;
}

}  // namespace vx
