/*
 * Caches the engine's master interface and routes the status vector, timestamp conversions and
 * character widths through its util interface. Status::Raise turns a failed call's status vector
 * into a DriverError. It gathers every error code, the engine's formatted message, the SQLCODE and
 * the SQLSTATE.
 */
#include "zelkit/data/driver/firebird_api.h"

#include <utility>
#include <vector>

#include "zelkit/core/text.h"

namespace zel::driver::firebird {

fb::IMaster* Master() {
  static fb::IMaster* master = fb::fb_get_master_interface();
  return master;
}

// The vector is a run of tagged arguments ended by isc_arg_end. Each isc_arg_gds code is kept in
// order, so codes.front() is the first error. An isc_arg_cstring takes two slots (length and
// pointer), and every other tag takes one.
[[noreturn]] void Status::Raise() {
  const intptr_t* v = wrapper_.getErrors();
  std::vector<int64_t> codes;
  for (const intptr_t* p = v; *p != isc_arg_end;) {
    const intptr_t kind = *p++;
    if (kind == isc_arg_gds) {
      codes.push_back(*p++);
    } else if (kind == isc_arg_cstring) {
      p += 2;
    } else {
      ++p;  // a string, number, SQLSTATE or other single argument
    }
  }
  char text[2048];
  Master()->getUtilInterface()->formatStatus(text, sizeof text, &wrapper_);
  // The vector is intptr_t-based: the same layout as ISC_STATUS on every supported platform.
  const auto* legacy = reinterpret_cast<const ISC_STATUS*>(v);
  const int sqlCode = isc_sqlcode(legacy);
  // Five SQLSTATE characters plus the terminator, zeroed so the string ends even if nothing is
  // written.
  char state[6] = {};
  fb_sqlstate(state, legacy);
  // With no gds code the error gets code 0, and the DriverError constructor then stores 0 as its
  // only entry in allCodes_.
  const int64_t first = codes.empty() ? 0 : codes.front();
  throw DriverError(kProvider, EnsureUtf8(text), first, sqlCode, state, std::move(codes));
}

[[noreturn]] void Fail(const std::string& message) { throw DriverError(kProvider, message, 0); }

TDateTime DecodeTimestamp(ISC_DATE date, ISC_TIME time) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, frac = 0;
  fb::IUtil* util = Master()->getUtilInterface();
  util->decodeDate(date, &y, &mo, &d);
  // frac counts 1/10000 s and is truncated to milliseconds, e.g. 12345 becomes 1234 ms.
  util->decodeTime(time, &h, &mi, &s, &frac);
  // Firebird keeps 1/10000 s; the system keeps milliseconds.
  return TDateTime::FromParts(static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d),
                              static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s),
                              static_cast<int>(frac / 10));
}

ISC_TIMESTAMP EncodeTimestamp(TDateTime v) {
  const TDateTime::Parts p = v.Decode();
  fb::IUtil* util = Master()->getUtilInterface();
  ISC_TIMESTAMP ts;
  ts.timestamp_date = util->encodeDate(p.year, p.month, p.day);
  // Milliseconds back to 1/10000 s, e.g. 250 ms becomes 2500.
  ts.timestamp_time = util->encodeTime(p.hour, p.minute, p.second, p.millisecond * 10);
  return ts;
}

// Any charset other than UTF8 and UNICODE_FSS, NONE and OCTETS included, counts as one byte per
// character.
int BytesPerChar(unsigned charset) {
  switch (charset) {
    case kCharsetUtf8:
      return 4;
    case kCharsetUnicodeFss:
      return 3;
    default:
      return 1;
  }
}

}  // namespace zel::driver::firebird
