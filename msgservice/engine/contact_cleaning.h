#pragma once

#include <string>
#include <string_view>

#include "msgservice/common/blank_trim.h"
#include "zelkit/logging/zel_log_file.h"

// Helpers of the contact and content cleaners. The cleaners themselves are members of
// TDataExchangerBLI (data_exchanger_bli.h) and live in contact_cleaning.cpp (text) and
// recipient_list.cpp (the broadcast's recipient list, which is read from and written to its row).
namespace vx {

// Writes "Enter: " + name at trace level on construction and "Exit: " + name when the scope ends.
// `name` must outlive the scope (a literal).
class TCleanerTrace {
 public:
  explicit TCleanerTrace(const char* name) : FName(name) {
    zel::ZelLogFile().WriteTrace(std::string("Enter: ") + FName);
  }
  ~TCleanerTrace() { zel::ZelLogFile().WriteTrace(std::string("Exit: ") + FName); }
  TCleanerTrace(const TCleanerTrace&) = delete;
  TCleanerTrace& operator=(const TCleanerTrace&) = delete;

 private:
  const char* FName;
};

}  // namespace vx
