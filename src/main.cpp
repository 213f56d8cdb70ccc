/*
 * Passes the arguments after the program name, with the standard streams, to the entry point.
 */
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "app/entry.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  return haldrix::app::Entry(argc > 0 ? argv[0] : "haldrix-gateway", args, std::cout, std::cerr);
}
