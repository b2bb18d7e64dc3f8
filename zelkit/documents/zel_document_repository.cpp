/*
 * Implements documents stored as DOCUMENT_REPO rows. Each database call first gets the
 * process-wide repository connection through RequiredConnection and runs its own query on it.
 * Reads build the SELECT text and copy each row into a new TZelDocument through LoadDocument. Save
 * writes a document through an edited or appended dataset row, and Archive runs one UPDATE
 * statement. SaveFile and SaveText fill a fresh document and call Save. The payload is held as raw
 * bytes and converted between Windows-1252 and UTF-8 only when it is read or set as text.
 */
#include "zelkit/documents/zel_document_repository.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/repository_connection.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel {
namespace {

// The repository connection; raises when none is set.
TZel_Connection* RequiredConnection() {
  // Every repository operation calls this before it builds a query, so a missing connection fails
  // with a named exception instead of a null dereference.
  TZel_Connection* connection = RepositoryConnection();
  if (connection == nullptr) {
    throw Exception("TZelDocument: the document repository has no connection");
  }
  return connection;
}

std::string ReadFileBytes(const std::string& path) {
  // A folder opens as a stream of nothing: it would be read as an empty document.
  std::error_code ec;
  // A failed status check sets `ec`, which skips the folder test; opening the stream then decides,
  // and a missing path ends at "Cannot open file".
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    throw Exception("Cannot read \"" + path + "\": it is not a file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Exception("Cannot open file \"" + path + "\"");
  std::ostringstream bytes;
  // An empty file gives an empty string, not an error; only a read failure (`bad`) raises.
  bytes << in.rdbuf();
  if (in.bad()) throw Exception("Cannot read file \"" + path + "\"");
  return bytes.str();
}

void SetTextOrNull(TField& field, const std::string& value) {
  // An empty text is written as NULL, never as an empty string.
  if (value.empty()) {
    field.Clear();
  } else {
    field.SetAsString(value);
  }
}

void SetDateOrNull(TField& field, TDateTime value) {
  // A zero date value stands for "no date" and is written as NULL.
  if (value.Value() == 0) {
    field.Clear();
  } else {
    field.SetAsDateTime(value);
  }
}

std::unique_ptr<TZelDocument> LoadDocument(TSqlQuery& query) {
  auto document = std::make_unique<TZelDocument>();
  document->SetID(query.FieldByName("ID").AsInteger());
  document->SetDocumentName(query.FieldByName("DOCUMENT_NAME").AsString());
  document->SetFileType(query.FieldByName("FILE_TYPE").AsString());
  document->SetCorrespondentID(query.FieldByName("CORRESPONDENT_ID").AsString());
  document->SetTransactionType(query.FieldByName("TRANS_TYPE").AsString());
  document->SetBatchID(query.FieldByName("BATCH_ID").AsInteger());
  document->SetMessageID(query.FieldByName("MESSAGE_ID").AsString());
  document->SetCreationDate(query.FieldByName("CREATION_DATE").AsDateTime());
  // Only the value 1 loads as true; any other value loads as false.
  document->SetIsInBound(query.FieldByName("IS_INBOUND").AsInteger() == 1);
  document->SetIsReviewed(query.FieldByName("IS_REVIEWED").AsInteger() == 1);
  document->SetReviewerID(query.FieldByName("REVIEWER_ID").AsInteger());
  document->SetReviewedDate(query.FieldByName("REVIEWED_DATE").AsDateTime());
  document->SetReviewedStatus(query.FieldByName("REVIEWED_STATUS").AsString());
  // Every loaded document gets a payload object, so saving a loaded document writes bytes, not
  // NULL.
  document->SetPayLoad(
      std::make_unique<TPayloadStream>(query.FieldByName("PAYLOAD").Value().AsBytes()));
  return document;
}

}  // namespace

TZelDocument::TZelDocument() : creationDate_(TDateTime::Now()) {}

TZelDocument::~TZelDocument() = default;

void TZelDocument::SetConnection(TZel_Connection* anIBConnection) {
  SetRepositoryConnection(anIBConnection);
}

TZel_Connection* TZelDocument::Connection() { return RepositoryConnection(); }

void TZelDocument::SetPayLoad(std::unique_ptr<TPayloadStream> value) {
  if (value.get() != payLoad_.get()) payLoad_ = std::move(value);
}

void TZelDocument::SetPayLoadFileContents(const std::string& filePath) {
  payLoad_ = std::make_unique<TPayloadStream>(ReadFileBytes(filePath));
}

std::string TZelDocument::PayLoadString() const {
  return payLoad_ ? Cp1252ToUtf8(*payLoad_) : std::string();
}

void TZelDocument::SetPayLoadString(const std::string& value) {
  payLoad_ = std::make_unique<TPayloadStream>(Utf8ToCp1252(value));
}

std::unique_ptr<TZelDocument> TZelDocument::DocumentByID(int32_t aRecordID) {
  auto query = CreateQuery(false, RequiredConnection());
  // The key is an integer, so it is appended without quoting.
  query->SetSQL("select * from document_repo where id=" + std::to_string(aRecordID));
  query->Open();
  if (query->IsEmpty()) return nullptr;
  query->First();
  return LoadDocument(*query);
}

std::unique_ptr<TDocumentRepositoryList> TZelDocument::UnreviewedDocuments(
    const std::string& ACorrespondentID, const std::string& ATransactionType, bool AnIsInbound) {
  auto query = CreateQuery(false, RequiredConnection());
  // The direction filter is always present. For example, correspondent "ABC", an empty type and
  // inbound give "... (is_inbound=1) and (correspondent_id=" + quoted ABC + ")", with no type
  // condition.
  std::string sql = "select * from document_repo where (is_reviewed = 0) and (is_inbound=" +
                    std::string(AnIsInbound ? "1" : "0") + ")";
  if (!ACorrespondentID.empty())
    sql += " and (correspondent_id=" + SQLQuote(ACorrespondentID) + ")";
  if (!ATransactionType.empty()) sql += " and (trans_type=" + SQLQuote(ATransactionType) + ")";
  query->SetSQL(sql);
  query->Open();
  auto list = std::make_unique<TDocumentRepositoryList>();
  query->First();
  while (!query->Eof()) {
    list->Add(LoadDocument(*query));
    query->Next();
  }
  return list;
}

void TZelDocument::Save() {
  auto query = CreateQuery(true, RequiredConnection());
  query->SetSQL("SELECT * FROM DOCUMENT_REPO WHERE ID=" + std::to_string(id_));
  // With DML refresh on, the ID read back after Post can be the key the database assigned to an
  // appended row.
  query->SetDMLRefresh(true);
  query->Open();
  // The ID field is no longer required, so an appended row can be posted without a key.
  query->FieldByName("ID").SetRequired(false);
  // id_ 0 always appends, even if a row with key 0 exists. id_ 7 with no row 7 also appends, and
  // the new row gets a database key, not 7.
  if (query->IsEmpty() || id_ <= 0) {
    query->Append();
  } else {
    query->Edit();
  }
  SetTextOrNull(query->FieldByName("DOCUMENT_NAME"), documentName_);
  SetTextOrNull(query->FieldByName("FILE_TYPE"), fileType_);
  SetTextOrNull(query->FieldByName("CORRESPONDENT_ID"), correspondentID_);
  SetTextOrNull(query->FieldByName("TRANS_TYPE"), transactionType_);
  // Integer columns are always written, even when 0, unlike texts and dates.
  query->FieldByName("BATCH_ID").SetAsInteger(batchID_);
  SetTextOrNull(query->FieldByName("MESSAGE_ID"), messageID_);
  if (payLoad_) {
    query->FieldByName("PAYLOAD").SetAsBytes(*payLoad_);
  } else {
    // A document that never had a payload stores none.
    query->FieldByName("PAYLOAD").Clear();
  }
  SetDateOrNull(query->FieldByName("CREATION_DATE"), creationDate_);
  query->FieldByName("IS_INBOUND").SetAsInteger(isInBound_ ? 1 : 0);
  query->FieldByName("IS_REVIEWED").SetAsInteger(isReviewed_ ? 1 : 0);
  query->FieldByName("REVIEWER_ID").SetAsInteger(reviewerID_);
  SetDateOrNull(query->FieldByName("REVIEWED_DATE"), reviewedDate_);
  SetTextOrNull(query->FieldByName("REVIEWED_STATUS"), reviewedStatus_);
  query->Post();
  // id_ changes only after Post succeeds, so a failed write leaves it as it was.
  id_ = query->FieldByName("ID").AsInteger();
}

void TZelDocument::Archive(int32_t AddrID, const std::string& AReviewedStatus) {
  // The in-memory review fields are set before the statement runs, so they stay changed even if
  // ExecSQL raises.
  isReviewed_ = true;
  reviewerID_ = AddrID;
  reviewedDate_ = TDateTime::Now();
  auto query = CreateQuery(true, RequiredConnection());
  std::string sql =
      "UPDATE DOCUMENT_REPO set IS_REVIEWED=1, REVIEWER_ID=" + std::to_string(AddrID) +
      ", REVIEWED_DATE=" + SQLDateTime(reviewedDate_);
  // With an empty status, the REVIEWED_STATUS column keeps its stored value.
  if (!AReviewedStatus.empty()) sql += ", REVIEWED_STATUS=" + SQLQuote(AReviewedStatus);
  sql += " WHERE ID=" + std::to_string(id_);
  query->SetSQL(sql);
  query->ExecSQL();
}

int32_t TZelDocument::SaveFile(const std::string& AFolder, const std::string& AFileName,
                               const std::string& AFileType, const std::string& ACorrespondentID,
                               const std::string& ATransType, bool AnIsInBound,
                               bool shouldDeleteFile) {
  try {
    auto document = std::make_unique<TZelDocument>();
    document->SetDocumentName(AFileName);
    document->SetFileType(AFileType);
    document->SetCorrespondentID(ACorrespondentID);
    document->SetTransactionType(ATransType);
    document->SetPayLoadFileContents(AFolder + AFileName);
    document->SetIsInBound(AnIsInBound);
    document->Save();
    // The key is taken before the file is deleted, so a delete failure cannot lose it.
    const int32_t id = document->ID();
    if (shouldDeleteFile) {
      // The document is stored: the caller must get its key, or a retry would store it twice.
      std::error_code ec;
      // remove returns false without an error code when the file is already gone; only a real
      // error code is logged, and it is not raised.
      if (!std::filesystem::remove(AFolder + AFileName, ec) && ec) {
        ZelLogFile().WriteError("TZelDocument.SaveFile: document " + std::to_string(id) +
                                " stored, but the file \"" + AFolder + AFileName +
                                "\" could not be deleted: " + ec.message());
      }
    }
    return id;
  } catch (const std::exception& e) {
    RaiseChained("", e);
  }
}

int32_t TZelDocument::SaveText(const std::string& AString, const std::string& AFileName,
                               const std::string& AFileType, const std::string& ACorrespondentID,
                               const std::string& ATransType, bool AnIsInBound) {
  auto document = std::make_unique<TZelDocument>();
  document->SetDocumentName(AFileName);
  document->SetFileType(AFileType);
  document->SetCorrespondentID(ACorrespondentID);
  document->SetTransactionType(ATransType);
  document->SetPayLoadString(AString);
  document->SetIsInBound(AnIsInBound);
  document->Save();
  return document->ID();
}

std::string TZelDocument::GetTransTypeFromContents(const std::string& AFilePath) {
  try {
    std::error_code ec;
    // An error while checking for the file counts as "not existing" and returns "NONE" without
    // reading the database.
    if (!std::filesystem::exists(AFilePath, ec)) return "NONE";
    struct Rule {
      std::string transType;
      std::string text;
    };
    std::vector<Rule> rules;
    {
      auto query = CreateQuery(false, RequiredConnection());
      query->SetSQL(
          "SELECT TRANS_TYPE, RULE FROM TRANSACTION_RULES WHERE IS_ACTIVE = 1 ORDER BY TRANS_TYPE "
          "ASC;");
      query->Open();
      query->First();
      while (!query->Eof()) {
        rules.push_back(
            {query->FieldByName("TRANS_TYPE").AsString(), query->FieldByName("RULE").AsString()});
        query->Next();
      }
    }
    if (rules.empty()) return "NONE";
    // The file's bytes are decoded as Windows-1252 into UTF-8 before the rule texts are searched
    // in them.
    const std::string contents = Cp1252ToUtf8(ReadFileBytes(AFilePath));
    std::vector<std::string> found;
    for (const Rule& rule : rules) {
      // An empty rule text identifies nothing.
      if (rule.text.empty() || contents.find(rule.text) == std::string::npos) continue;
      found.push_back(rule.transType);
      // A second match already decides "NONE", so the scan stops there. For example, rules A and B
      // both found give "NONE", while only A found gives "A".
      if (found.size() == 2) break;
    }
    return found.size() == 1 ? found.front() : "NONE";
  } catch (const std::exception& e) {
    RaiseChained("TZelDocument.GetTransTypeFromContents: ", e);
  }
}

// Popping from the back destroys the documents from the last to the first, an order that plain
// vector destruction does not promise.
TDocumentRepositoryList::~TDocumentRepositoryList() {
  while (!items_.empty()) items_.pop_back();
}

void TDocumentRepositoryList::CheckIndex(int index) const {
  // Valid indexes are 0 to Count()-1; with 3 documents, index 3 or -1 raises.
  if (index < 0 || index >= Count()) {
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  }
}

TZelDocument& TDocumentRepositoryList::Items(int index) const {
  CheckIndex(index);
  return *items_[static_cast<size_t>(index)];
}

std::unique_ptr<TZelDocument> TDocumentRepositoryList::SetItems(
    int index, std::unique_ptr<TZelDocument> document) {
  CheckIndex(index);
  // After the swap, the list owns the new document and `document` holds the old one, which goes
  // back to the caller.
  std::swap(items_[static_cast<size_t>(index)], document);
  return document;
}

void TDocumentRepositoryList::Add(std::unique_ptr<TZelDocument> document) {
  items_.push_back(std::move(document));
}

}  // namespace zel
