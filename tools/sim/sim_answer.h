#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vxsim {

// What a handler answers; the server turns it into the HTTP response.
struct TAnswer {
  int Status = 200;
  std::string Body;
  std::string ContentType = "text/xml; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> Headers;
};

}  // namespace vxsim
