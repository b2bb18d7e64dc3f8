// Document repository records on a real practice database (built from db/*.sql) on both
// engines: binary payloads, insert and update, listing, archiving, files and classification.

#include "zelkit/documents/zel_document_repository.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/log_capture.h"
#include "tests/support/schema_database.h"
#include "tests/support/test_databases.h"
#include "zelkit/data/zel_conn.h"

namespace vxtest::documents {
namespace {

namespace fs = std::filesystem;
namespace drv = zel::driver;
using zel::TZelDocument;

// Builds 300 rounds of all 256 byte values, each round shifted by its number (round 1 starts at 1
// and wraps to 0), so the 76,800 bytes hold every value, including zero bytes. A payload cut at a
// NUL or changed by a text conversion therefore fails the comparison.
std::string AllBytes() {
  std::string bytes;
  for (int round = 0; round < 300; ++round) {
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>((b + round) & 0xFF);
  }
  return bytes;
}

// Binary mode stops any newline conversion. Truncation matters because the rule test rewrites the
// same file with contents of different lengths, and a longer earlier message must not leave a tail
// behind.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Each test gets a fresh practice database from the schema files in its own temporary folder. The
// repository reaches it through connection_, handed to TZelDocument as its shared static
// connection. direct_ is a second, separate driver connection used only to check the stored rows.
class DocumentRepositoryTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (std::string why = Unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    practice_ =
        std::make_unique<SchemaDatabase>(GetParam(), folder_.path(), "practice", Schema::Practice);
    // The zel connection is set up on the practice before it is registered as the repository's
    // connection, so every TZelDocument call in the test body finds it ready.
    practice_->ApplyTo(connection_);
    TZelDocument::SetConnection(&connection_);
    direct_ = practice_->Connect();
  }
  void TearDown() override {
    // The static pointer is cleared before connection_ is disconnected and destroyed, so no later
    // test finds TZelDocument pointing at a dead fixture member.
    TZelDocument::SetConnection(nullptr);
    connection_.Disconnect();
    direct_.reset();
  }

  // Every row of a statement as "|"-joined text, read past the repository's own connection.
  std::vector<std::string> Rows(const std::string& sql) { return TextRows(*direct_, sql); }

  TempDir folder_;
  std::unique_ptr<SchemaDatabase> practice_;
  zel::TZel_Connection connection_;
  std::unique_ptr<drv::IConnection> direct_;
};

TEST_P(DocumentRepositoryTest, SaveInsertsThenUpdatesAndLoadsEveryColumnBack) {
  TZelDocument document;
  document.SetDocumentName("scan.pdf");
  document.SetFileType("PDF");
  document.SetCorrespondentID("C1");
  document.SetTransactionType("ORU");
  document.SetBatchID(0);
  document.SetIsInBound(true);
  document.SetReviewerID(7);
  document.SetReviewedStatus("Pending");
  document.SetPayLoad(std::make_unique<zel::TPayloadStream>(AllBytes()));
  // Carries 123 milliseconds, and the round trip is compared in milliseconds, so both engines must
  // keep sub-second precision in the creation date.
  const zel::TDateTime created = zel::TDateTime::FromParts(2024, 3, 5, 7, 8, 9, 123);
  document.SetCreationDate(created);
  document.Save();
  // The first Save inserts a row and assigns the key; a positive ID is the sign of that insert.
  ASSERT_GT(document.ID(), 0);
  const int32_t id = document.ID();
  // Empty texts and a zero date are stored as NULL, not as empty values.
  EXPECT_EQ(Rows("SELECT MESSAGE_ID, REVIEWED_DATE, BATCH_ID FROM DOCUMENT_REPO WHERE ID = " +
                 std::to_string(id)),
            std::vector<std::string>{"<null>|<null>|0"});

  auto loaded = TZelDocument::DocumentByID(id);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->ID(), id);
  EXPECT_EQ(loaded->DocumentName(), "scan.pdf");
  EXPECT_EQ(loaded->FileType(), "PDF");
  EXPECT_EQ(loaded->CorrespondentID(), "C1");
  EXPECT_EQ(loaded->TransactionType(), "ORU");
  EXPECT_EQ(loaded->MessageID(), "");
  EXPECT_TRUE(loaded->IsInBound());
  EXPECT_FALSE(loaded->IsReviewed());
  EXPECT_EQ(loaded->ReviewerID(), 7);
  EXPECT_EQ(loaded->ReviewedStatus(), "Pending");
  EXPECT_EQ(loaded->CreationDate().TotalMilliseconds(), created.TotalMilliseconds());
  EXPECT_EQ(loaded->ReviewedDate().Value(), 0);
  ASSERT_NE(loaded->PayLoad(), nullptr);
  // Compared with operator== inside EXPECT_TRUE so that a failure prints the short message instead
  // of 76,800 bytes.
  EXPECT_TRUE(*loaded->PayLoad() == AllBytes()) << "the payload did not come back byte for byte";

  // A second save updates the same row.
  loaded->SetDocumentName("renamed.pdf");
  loaded->SetMessageID("M-1");
  // The ID is already set, so this Save must update the row; a COUNT(*) of 1 below proves no
  // second row was inserted.
  loaded->Save();
  EXPECT_EQ(loaded->ID(), id);
  EXPECT_EQ(Rows("SELECT COUNT(*), MAX(DOCUMENT_NAME), MAX(MESSAGE_ID) FROM DOCUMENT_REPO"),
            std::vector<std::string>{"1|renamed.pdf|M-1"});

  // A document that never had a payload stores none and loads an empty one.
  TZelDocument empty;
  empty.Save();
  auto emptyLoaded = TZelDocument::DocumentByID(empty.ID());
  ASSERT_NE(emptyLoaded, nullptr);
  EXPECT_EQ(emptyLoaded->PayLoadString(), "");
  EXPECT_EQ(TZelDocument::DocumentByID(id + 1000), nullptr);
}

TEST_P(DocumentRepositoryTest, UnreviewedDocumentsFilterAndArchiveMarksReviewed) {
  struct Row {
    const char* correspondent;
    const char* transType;
    bool inbound;
  };
  // Three of the rows are inbound; two are inbound from C1, and only one of those is ORU. "O'Bri"
  // carries a quote, so the filter must cope with one in the value.
  const std::vector<Row> rows = {
      {"C1", "ORU", true}, {"C1", "ADT", true}, {"O'Bri", "ORU", true}, {"C1", "ORU", false}};
  std::vector<int32_t> ids;
  for (const Row& r : rows) {
    ids.push_back(
        TZelDocument::SaveText("text", "doc.txt", "TXT", r.correspondent, r.transType, r.inbound));
  }
  const auto count = [](const std::string& correspondent, const std::string& type, bool inbound) {
    return TZelDocument::UnreviewedDocuments(correspondent, type, inbound)->Count();
  };
  // An empty correspondent or type means no filter on that column, so these counts follow directly
  // from the four rows above.
  EXPECT_EQ(count("", "", true), 3);
  EXPECT_EQ(count("", "", false), 1);
  EXPECT_EQ(count("C1", "", true), 2);
  EXPECT_EQ(count("C1", "ORU", true), 1);
  EXPECT_EQ(count("O'Bri", "", true), 1);
  EXPECT_EQ(count("C", "", true), 0);  // the whole stored text, not a prefix

  auto list = TZelDocument::UnreviewedDocuments("O'Bri", "", true);
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->Items(0).CorrespondentID(), "O'Bri");
  EXPECT_EQ(list->Items(0).PayLoadString(), "text");

  // The document is saved with "Pending" first so that the archive below can be seen to keep or
  // replace that status.
  auto document = TZelDocument::DocumentByID(ids[0]);
  document->SetReviewedStatus("Pending");
  document->Save();
  const zel::TDateTime before = zel::TDateTime::Now();
  // With an empty status, Archive marks the row reviewed with reviewer 55 and leaves
  // REVIEWED_STATUS as "Pending".
  document->Archive(55, "");
  EXPECT_TRUE(document->IsReviewed());
  EXPECT_EQ(document->ReviewerID(), 55);
  EXPECT_GE(document->ReviewedDate(), before);
  EXPECT_EQ(Rows("SELECT IS_REVIEWED, REVIEWER_ID, REVIEWED_STATUS FROM DOCUMENT_REPO WHERE ID = " +
                 std::to_string(ids[0])),
            std::vector<std::string>{"1|55|Pending"});
  // With a status given, the row gets "Filed" and reviewer 56, while the in-memory ReviewedStatus
  // still reads "Pending", as the next check expects.
  document->Archive(56, "Filed");
  EXPECT_EQ(document->ReviewedStatus(), "Pending");
  EXPECT_EQ(Rows("SELECT REVIEWER_ID, REVIEWED_STATUS FROM DOCUMENT_REPO WHERE ID = " +
                 std::to_string(ids[0])),
            std::vector<std::string>{"56|Filed"});
  auto reread = TZelDocument::DocumentByID(ids[0]);
  // Compared in whole seconds, so a stored time with less precision than the clock's still passes.
  EXPECT_GE(reread->ReviewedDate().TotalMilliseconds() / 1000, before.TotalMilliseconds() / 1000);
  // ids[0] was the inbound C1 ORU row; archiving it takes the unreviewed inbound C1 count from 2
  // down to 1.
  EXPECT_EQ(count("C1", "", true), 1);
}

TEST_P(DocumentRepositoryTest, SaveFileAndSaveText) {
  const std::string folder = folder_.path().string() + "/";
  WriteFile(folder + "in.bin", AllBytes());
  const int32_t id = TZelDocument::SaveFile(folder, "in.bin", "BIN", "C2", "ORU", true, true);
  EXPECT_FALSE(fs::exists(folder + "in.bin"));
  auto stored = TZelDocument::DocumentByID(id);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->DocumentName(), "in.bin");
  EXPECT_TRUE(*stored->PayLoad() == AllBytes());

  WriteFile(folder + "kept.txt", "kept");
  const int32_t keptID = TZelDocument::SaveFile(folder, "kept.txt", "TXT", "C2", "", false, false);
  EXPECT_TRUE(fs::exists(folder + "kept.txt"));
  EXPECT_EQ(TZelDocument::DocumentByID(keptID)->TransactionType(), "");

  EXPECT_THROW(TZelDocument::SaveFile(folder, "missing.txt", "TXT", "C2", "", false, true),
               zel::Exception);

  // A database failure keeps the file.
  connection_.Disconnect();
  direct_->Prepare("DROP TABLE DOCUMENT_REPO")->Execute(nullptr, {});
  WriteFile(folder + "again.txt", "again");
  EXPECT_THROW(TZelDocument::SaveFile(folder, "again.txt", "TXT", "C2", "", false, true),
               zel::Exception);
  EXPECT_TRUE(fs::exists(folder + "again.txt"));
}

// Makes a file impossible to delete, even for root, until the object ends.
class TUndeletableFile {
 public:
  // Sets the immutable attribute through the file-flag ioctls. This works only where the
  // filesystem supports the attribute and the process may set it; otherwise set_ stays false. The
  // comma expression adds the bit and writes the flags only after reading them succeeded.
  explicit TUndeletableFile(const std::string& path) : path_(path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    set_ = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) ::close(fd);
  }
  // Clears just the immutable bit and keeps the other flags, so the temporary folder can be
  // removed when the fixture ends.
  ~TUndeletableFile() {
    if (!set_) return;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  bool Set() const { return set_; }

 private:
  std::string path_;
  bool set_ = false;
};

TEST_P(DocumentRepositoryTest, SaveFileGivesTheKeyOfAStoredDocumentAndRefusesAFolder) {
  const std::string folder = folder_.path().string() + "/";
  const auto stored = [&] { return Rows("SELECT COUNT(*) FROM DOCUMENT_REPO").at(0); };
  zel::capture::TLogCaptureScope capture;

  // Stored, but the file cannot be deleted afterwards: the caller still gets the key (a retry
  // would store the document twice) and the failure is logged.
  WriteFile(folder + "locked.txt", "locked");
  {
    TUndeletableFile locked(folder + "locked.txt");
    if (!locked.Set()) GTEST_SKIP() << "files cannot be made undeletable here";
    const int32_t id = TZelDocument::SaveFile(folder, "locked.txt", "TXT", "C3", "", true, true);
    EXPECT_GT(id, 0);
    EXPECT_EQ(stored(), "1");
    EXPECT_EQ(TZelDocument::DocumentByID(id)->PayLoadString(), "locked");
    EXPECT_TRUE(fs::exists(folder + "locked.txt"));
    // Exactly one error line is logged, naming the stored key and the file path.
    EXPECT_EQ(capture.Log().CountStartingWith("ERROR", "TZelDocument.SaveFile: document " +
                                                           std::to_string(id) +
                                                           " stored, but the file \"" + folder +
                                                           "locked.txt\" could not be "
                                                           "deleted: "),
              1);
  }

  // A folder named as the file: refused before anything is stored, and the folder is kept.
  fs::create_directories(folder + "inbox/batch");
  try {
    TZelDocument::SaveFile(folder, "inbox", "TXT", "C3", "", true, true);
    ADD_FAILURE() << "a folder was stored as a document";
  } catch (const zel::Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot read \"" + folder + "inbox\": it is not a file");
  }
  EXPECT_EQ(stored(), "1");
  EXPECT_TRUE(fs::is_directory(folder + "inbox/batch"));
}

// The UTF-8 input "Café €" is stored as Windows-1252, where é is 0xE9 and € is 0x80. PayLoadString
// and PayLoadFileContents convert it back to UTF-8.
TEST_P(DocumentRepositoryTest, TextPayloadsUseWindows1252) {
  const int32_t id =
      TZelDocument::SaveText("Caf\xC3\xA9 \xE2\x82\xAC", "t.txt", "TXT", "C3", "", false);
  auto document = TZelDocument::DocumentByID(id);
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(*document->PayLoad(), "Caf\xE9 \x80");
  EXPECT_EQ(document->PayLoadString(), "Caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(document->PayLoadFileContents(), document->PayLoadString());
}

TEST_P(DocumentRepositoryTest, GetTransTypeFromContentsNeedsExactlyOneRule) {
  // Active rules are ORU on "OBX|" and ADT on "EVN|", plus two SIU rules. The ORM rule is
  // inactive, so it must never match.
  for (const char* insert : {"INSERT INTO TRANSACTION_RULES (TRANS_TYPE, RULE, IS_ACTIVE) VALUES "
                             "('ORU', 'OBX|', 1)",
                             "INSERT INTO TRANSACTION_RULES (TRANS_TYPE, RULE, IS_ACTIVE) VALUES "
                             "('ADT', 'EVN|', 1)",
                             "INSERT INTO TRANSACTION_RULES (TRANS_TYPE, RULE, IS_ACTIVE) VALUES "
                             "('ORM', 'ORC|', 0)",
                             "INSERT INTO TRANSACTION_RULES (TRANS_TYPE, RULE, IS_ACTIVE) VALUES "
                             "('SIU', 'SCH|', 1)",
                             "INSERT INTO TRANSACTION_RULES (TRANS_TYPE, RULE, IS_ACTIVE) VALUES "
                             "('SIU', 'AIS|', 1)"}) {
    direct_->Prepare(insert)->Execute(nullptr, {});
  }
  const std::string folder = folder_.path().string() + "/";
  // A type is returned only when exactly one active rule's text occurs in the file, matching
  // case-sensitively. Two hits give "NONE" even when both rules name the same type, as SCH plus
  // AIS shows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MSH|...\rOBX|1|", "ORU"},
      {"MSH|...\rEVN|A01", "ADT"},
      {"OBX|1|\rEVN|A01", "NONE"},  // two types
      {"ORC|NW", "NONE"},           // only an inactive rule
      {"obx|1|", "NONE"},           // case-sensitive
      {"SCH|1\rAIS|1", "NONE"},     // two rules of one type count as two
      {"SCH|1", "SIU"},
      {"nothing", "NONE"},
  };
  for (const auto& [contents, expected] : cases) {
    WriteFile(folder + "msg.hl7", contents);
    EXPECT_EQ(TZelDocument::GetTransTypeFromContents(folder + "msg.hl7"), expected) << contents;
  }

  // A missing file reads no rules: it works even without a repository connection.
  TZelDocument::SetConnection(nullptr);
  EXPECT_EQ(TZelDocument::GetTransTypeFromContents(folder + "missing.hl7"), "NONE");
  try {
    TZelDocument::GetTransTypeFromContents(folder + "msg.hl7");
    ADD_FAILURE() << "no exception without a repository connection";
  } catch (const zel::Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("TZelDocument.GetTransTypeFromContents: ", 0), 0u);
  }
  EXPECT_THROW(TZelDocument::DocumentByID(1), zel::Exception);
}

INSTANTIATE_TEST_SUITE_P(Engines, DocumentRepositoryTest, AllEngines(), EngineParamName);

// The list holds documents by unique_ptr. SetItems hands back the one it replaces, and any index
// outside 0..Count()-1 throws, including -1 and 1 on a one-item list.
TEST(DocumentRepositoryListTest, OwnsItsDocumentsAndHandsBackReplacedOnes) {
  zel::TDocumentRepositoryList list;
  auto first = std::make_unique<TZelDocument>();
  first->SetDocumentName("first");
  list.Add(std::move(first));
  auto second = std::make_unique<TZelDocument>();
  second->SetDocumentName("second");
  auto replaced = list.SetItems(0, std::move(second));
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->DocumentName(), "first");
  EXPECT_EQ(list.Items(0).DocumentName(), "second");
  EXPECT_EQ(list.Count(), 1);
  EXPECT_THROW(list.Items(1), zel::Exception);
  EXPECT_THROW(list.SetItems(-1, nullptr), zel::Exception);
}

// A new document has no payload (nullptr, read as "") but already has a non-zero creation date. A
// failed SetPayLoadFileContents leaves the previous payload in place.
TEST(DocumentPayloadTest, SettingAPayloadReplacesTheOldOne) {
  TZelDocument document;
  EXPECT_EQ(document.PayLoad(), nullptr);
  EXPECT_EQ(document.PayLoadString(), "");
  EXPECT_GT(document.CreationDate().Value(), 0);
  document.SetPayLoadString("abc");
  EXPECT_EQ(*document.PayLoad(), "abc");
  document.SetPayLoad(std::make_unique<zel::TPayloadStream>("xyz"));
  EXPECT_EQ(document.PayLoadString(), "xyz");
  EXPECT_THROW(document.SetPayLoadFileContents("/nonexistent/file"), zel::Exception);
  EXPECT_EQ(document.PayLoadString(), "xyz");
}

}  // namespace
}  // namespace vxtest::documents
