#pragma once

// The Firebird driver's common ground on the engine's OO API (Firebird/Interface.h): the master
// interface, status vectors raised as DriverError, released interfaces and the date encoding.
// Internal to zelkit/data/driver: the driver's session, transaction, statement and connection
// files share it; nothing outside the driver includes it.

#include <firebird/Interface.h>
#include <ibase.h>

#include <memory>
#include <string>

#include "zelkit/data/driver/driver.h"

namespace zel::driver::firebird {

namespace fb = Firebird;

// The provider name every Firebird connection and error carries.
inline const std::string kProvider(kProviderInterBase);

// Character set numbers of the engine.
inline constexpr int kCharsetNone = 0;
inline constexpr int kCharsetOctets = 1;
inline constexpr int kCharsetUnicodeFss = 3;
inline constexpr int kCharsetUtf8 = 4;

// The process's master interface.
fb::IMaster* Master();

// One status object for the duration of one call sequence.
class Status {
 public:
  Status() : raw_(Master()->getStatus()), wrapper_(raw_) {}
  ~Status() { raw_->dispose(); }
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  fb::CheckStatusWrapper* operator&() { return &wrapper_; }
  bool Failed() const { return (wrapper_.getState() & fb::IStatus::STATE_ERRORS) != 0; }
  // Raises DriverError from the status vector when the last call failed.
  void Check() {
    if (Failed()) Raise();
  }
  [[noreturn]] void Raise();
  void Clear() { wrapper_.init(); }

 private:
  fb::IStatus* raw_;
  fb::CheckStatusWrapper wrapper_;
};

// Raises DriverError(kProvider, message, 0): a failure the driver finds itself.
[[noreturn]] void Fail(const std::string& message);

// Releases a reference-counted Firebird interface on scope exit.
template <typename T>
struct Releaser {
  void operator()(T* p) const {
    if (p == nullptr) return;
    if constexpr (requires { p->release(); }) {
      p->release();
    } else {
      p->dispose();  // disposable (not reference-counted) interfaces such as IXpbBuilder
    }
  }
};
template <typename T>
using FbPtr = std::unique_ptr<T, Releaser<T>>;

// An engine date and time (1/10000 s) as a TDateTime (milliseconds), and back.
TDateTime DecodeTimestamp(ISC_DATE date, ISC_TIME time);
ISC_TIMESTAMP EncodeTimestamp(TDateTime v);

// The most bytes one character of `charset` takes.
int BytesPerChar(unsigned charset);

}  // namespace zel::driver::firebird
