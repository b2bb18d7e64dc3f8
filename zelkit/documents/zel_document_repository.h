#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelkit/core/date_time.h"

// The document repository (unit zelDocumentRepository): documents a practice exchanges with its
// correspondents, kept as rows of DOCUMENT_REPO in the practice's document database, with their
// bytes as a BLOB payload.
//
// Every operation runs its statements on the process-wide repository connection set by
// SetConnection (the tenant list sets it whenever it connects a client's document database).
// Single-threaded use only: the thread that runs the service cycle.
namespace zel {

class TZel_Connection;
class TDocumentRepositoryList;

// The bytes of a payload (the in-memory stream of a document).
using TPayloadStream = std::string;

// One DOCUMENT_REPO row. A new document has no payload, ID 0 and CreationDate = local now.
class TZelDocument {
 public:
  TZelDocument();
  ~TZelDocument();
  TZelDocument(const TZelDocument&) = delete;
  TZelDocument& operator=(const TZelDocument&) = delete;

  // Makes `anIBConnection` the connection every repository operation uses (not owned; nullptr
  // clears it). The caller keeps it alive while it is set.
  static void SetConnection(TZel_Connection* anIBConnection);
  // The repository connection, or nullptr when none is set.
  static TZel_Connection* Connection();

  // The document with key `aRecordID`, loaded with a copy of its payload; nullptr when no row has
  // that key. Raises driver::DriverError for database failures and zel::Exception when no
  // repository connection is set.
  static std::unique_ptr<TZelDocument> DocumentByID(int32_t aRecordID);
  // The unreviewed documents of one direction, in the order the database returns them; an empty
  // correspondent or transaction type does not filter. Raises as DocumentByID.
  static std::unique_ptr<TDocumentRepositoryList> UnreviewedDocuments(
      const std::string& ACorrespondentID, const std::string& ATransactionType, bool AnIsInbound);

  // Inserts the row (ID <= 0 or no row with that key) or updates it, then sets ID from the row:
  // a new row gets the key the database assigned. Empty texts and zero dates are written as
  // NULL; a document without payload writes a NULL payload. A failed write leaves ID unchanged
  // and raises driver::DriverError.
  void Save();
  // Marks the row reviewed by `AddrID` now (and sets IsReviewed, ReviewerID, ReviewedDate of this
  // object); writes REVIEWED_STATUS only when `AReviewedStatus` is not empty (the in-memory
  // ReviewedStatus stays as it was). Raises driver::DriverError.
  void Archive(int32_t AddrID, const std::string& AReviewedStatus);

  // Stores the file AFolder + AFileName (the folder ends with a separator) as a new document and
  // returns its ID; with `shouldDeleteFile` the file is deleted after the row was stored. A file
  // that cannot be deleted is logged at error level and the ID still returned (the document is
  // stored). Any other failure (a missing file, a folder, a database error) is raised as
  // zel::Exception with the same message before anything is stored, and the file is kept.
  static int32_t SaveFile(const std::string& AFolder, const std::string& AFileName,
                          const std::string& AFileType, const std::string& ACorrespondentID,
                          const std::string& ATransType, bool AnIsInBound, bool shouldDeleteFile);
  // Stores the text (as Windows-1252 bytes) as a new document named AFileName; returns its ID.
  // Failures pass through unchanged.
  static int32_t SaveText(const std::string& AString, const std::string& AFileName,
                          const std::string& AFileType, const std::string& ACorrespondentID,
                          const std::string& ATransType, bool AnIsInBound);
  // The transaction type of the file by the active TRANSACTION_RULES: the TRANS_TYPE of the one
  // rule whose RULE text occurs in the file's text (case-sensitive), "NONE" when no rule or two
  // rules match, when no rule is active, or when the file does not exist (the database is then
  // not read). Failures raise zel::Exception "TZelDocument.GetTransTypeFromContents: " + cause.
  static std::string GetTransTypeFromContents(const std::string& AFilePath);

  int32_t ID() const { return id_; }
  void SetID(int32_t value) { id_ = value; }
  const std::string& DocumentName() const { return documentName_; }
  void SetDocumentName(const std::string& value) { documentName_ = value; }
  const std::string& FileType() const { return fileType_; }
  void SetFileType(const std::string& value) { fileType_ = value; }
  const std::string& CorrespondentID() const { return correspondentID_; }
  void SetCorrespondentID(const std::string& value) { correspondentID_ = value; }
  const std::string& TransactionType() const { return transactionType_; }
  void SetTransactionType(const std::string& value) { transactionType_ = value; }
  int32_t BatchID() const { return batchID_; }
  void SetBatchID(int32_t value) { batchID_ = value; }
  const std::string& MessageID() const { return messageID_; }
  void SetMessageID(const std::string& value) { messageID_ = value; }
  TDateTime CreationDate() const { return creationDate_; }
  void SetCreationDate(TDateTime value) { creationDate_ = value; }
  bool IsInBound() const { return isInBound_; }
  void SetIsInBound(bool value) { isInBound_ = value; }
  bool IsReviewed() const { return isReviewed_; }
  void SetIsReviewed(bool value) { isReviewed_ = value; }
  int32_t ReviewerID() const { return reviewerID_; }
  void SetReviewerID(int32_t value) { reviewerID_ = value; }
  TDateTime ReviewedDate() const { return reviewedDate_; }
  void SetReviewedDate(TDateTime value) { reviewedDate_ = value; }
  const std::string& ReviewedStatus() const { return reviewedStatus_; }
  void SetReviewedStatus(const std::string& value) { reviewedStatus_ = value; }

  // The payload, owned by the document; nullptr when it has none.
  const TPayloadStream* PayLoad() const { return payLoad_.get(); }
  // Hands the document a payload; the one it held before is released.
  void SetPayLoad(std::unique_ptr<TPayloadStream> value);
  // The payload's bytes read as Windows-1252, as UTF-8 text; empty without payload.
  std::string PayLoadFileContents() const { return PayLoadString(); }
  // Replaces the payload with the bytes of the file at `filePath`. Raises zel::Exception naming
  // the file when it cannot be read or is not a file (a folder); the payload is then unchanged.
  void SetPayLoadFileContents(const std::string& filePath);
  // The payload's bytes read as Windows-1252, as UTF-8 text; empty without payload.
  std::string PayLoadString() const;
  // Replaces the payload with the UTF-8 text encoded as Windows-1252 (characters that code page
  // cannot hold become "?").
  void SetPayLoadString(const std::string& value);

 private:
  int32_t id_ = 0;
  std::string documentName_;
  std::string fileType_;
  std::string correspondentID_;
  std::string transactionType_;
  int32_t batchID_ = 0;
  std::string messageID_;
  std::unique_ptr<TPayloadStream> payLoad_;
  TDateTime creationDate_;
  bool isInBound_ = false;
  bool isReviewed_ = false;
  int32_t reviewerID_ = 0;
  TDateTime reviewedDate_;
  std::string reviewedStatus_;
};

// A list that owns its documents; destroying it destroys them from the last to the first.
class TDocumentRepositoryList {
 public:
  TDocumentRepositoryList() = default;
  ~TDocumentRepositoryList();
  TDocumentRepositoryList(const TDocumentRepositoryList&) = delete;
  TDocumentRepositoryList& operator=(const TDocumentRepositoryList&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  // The document at `index`; raises zel::Exception for an index out of range.
  TZelDocument& Items(int index) const;
  // Puts `document` at `index` and hands the document that was there back to the caller (the
  // list does not release it). Raises zel::Exception for an index out of range.
  std::unique_ptr<TZelDocument> SetItems(int index, std::unique_ptr<TZelDocument> document);
  void Add(std::unique_ptr<TZelDocument> document);

 private:
  void CheckIndex(int index) const;

  std::vector<std::unique_ptr<TZelDocument>> items_;
};

}  // namespace zel
