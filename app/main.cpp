#include <iostream>

#include "zelkit/core/process.h"
#include "zelkit/core/version.h"

int main(int argc, char** argv) {
  zel::SetProcessArguments(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--version") {
    std::cout << "VX_Msg_Service " << zel::kProductVersion << "\n";
    return 0;
  }
  return 0;
}
