#pragma once

// Reading Prometheus' text exposition in tests: each sample by its series ("name{label="v",...}",
// labels in the order written) and each metric's type.

#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace vxtest::metrics {

struct TExposition {
  std::map<std::string, double> Samples;     // series -> value
  std::map<std::string, std::string> Types;  // metric name -> "counter", "gauge", "histogram"

  // The value of `series`; nullopt when the exposition has no such series.
  std::optional<double> Value(const std::string& series) const {
    const auto it = Samples.find(series);
    return it == Samples.end() ? std::nullopt : std::optional<double>(it->second);
  }
};

inline TExposition ParseExposition(const std::string& text) {
  TExposition exposition;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream fields(line.substr(7));
      std::string name, type;
      fields >> name >> type;
      exposition.Types[name] = type;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last blank (label values written by the service hold none).
    const size_t blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    exposition.Samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return exposition;
}

}  // namespace vxtest::metrics
