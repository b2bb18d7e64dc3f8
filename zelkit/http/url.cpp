/*
 * Builds a TUrl's text from its fields and extends its directory with a query; ToString also
 * rewrites FDomain when the domain carries a scheme of its own.
 */
#include "zelkit/http/url.h"

#include "zelkit/core/text.h"

namespace zel {

bool TUrl::isFullyDefined() const { return !FDomain.empty(); }

std::string TUrl::ToString() {
  std::string prefix = FProtocol == TProtocols::HTTPS ? "https://" : "http://";
  if (FDomain.rfind("https", 0) == 0) {
    prefix = "https://";
    FDomain = ReplaceAll(FDomain, "https://", "");
  } else if (FDomain.rfind("http", 0) == 0) {
    prefix = "http://";
    FDomain = ReplaceAll(FDomain, "http://", "");
  }
  std::string body = FDomain;
  if (FPort != 0) body += ":" + std::to_string(FPort);
  body += "/" + FDirectory;
  while (body.find("//") != std::string::npos) body = ReplaceAll(body, "//", "/");
  return prefix + body;
}

void TUrl::AppendQueryParams(const std::vector<std::string>& Params) {
  std::string joined;
  for (const std::string& item : Params) {
    if (!joined.empty()) joined += '&';
    joined += item;
  }
  FDirectory += "?" + ReplaceAll(joined, "\"", "");
}

}  // namespace zel
