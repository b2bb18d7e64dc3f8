#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vxtest {

// Sets the process time zone (TZ) for the life of the object and restores the previous one.
class TScopedTimeZone {
 public:
  explicit TScopedTimeZone(const std::string& zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    Set(zone);
  }
  ~TScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TScopedTimeZone(const TScopedTimeZone&) = delete;
  TScopedTimeZone& operator=(const TScopedTimeZone&) = delete;

  void Set(const std::string& zone) {
    setenv("TZ", zone.c_str(), 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace vxtest
