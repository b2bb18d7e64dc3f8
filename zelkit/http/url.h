#pragma once

#include <string>
#include <vector>

// The URL builder of the HTTP request object (unit HttpLib): scheme, domain, port and directory
// kept as plain fields that a caller sets, and the text made from them.
namespace zel {

enum class TProtocols { HTTP, HTTPS };

// A URL as four public fields. Not thread-safe; ToString changes FDomain.
class TUrl {
 public:
  // Protocol HTTP, every other field empty or 0.
  TUrl() = default;
  explicit TUrl(TProtocols protocol) : FProtocol(protocol) {}

  // True when FDomain is not empty.
  bool isFullyDefined() const;

  // The URL as text: "http://" or "https://" by FProtocol, unless FDomain begins with a scheme of
  // its own ("https" or "http", letter case as written), which then wins and is removed from
  // FDomain for good (every "https://" or "http://" in it). Then FDomain, ":" and FPort when FPort
  // is not 0, "/" and FDirectory; every "//" of that part collapsed to "/" until none is left. An
  // empty directory gives an address ending in "/".
  std::string ToString();

  // Appends "?" and the items of `Params` ("name=value" lines) joined with "&" to FDirectory, with
  // every double-quote character removed. A second call appends a second "?" part.
  void AppendQueryParams(const std::vector<std::string>& Params);

  TProtocols FProtocol = TProtocols::HTTP;
  // The host, optionally followed by a path; may begin with "https://" or "http://".
  std::string FDomain;
  // 0 means none.
  int FPort = 0;
  // The path below the domain, optionally followed by a query.
  std::string FDirectory;
};

}  // namespace zel
