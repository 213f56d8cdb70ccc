#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/signals.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that only the gateway's own wait sees them.
  haldrix::app::PrepareStopSignals();
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  return haldrix::app::Entry(argc > 0 ? argv[0] : "haldrix-gateway", args, std::cout, std::cerr);
}
