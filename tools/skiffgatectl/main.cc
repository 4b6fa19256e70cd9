/*
 * Passes the arguments after the program name to ctl::Main and exits with its result.
 */
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tools/skiffgatectl/ctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::exit(skiffgate::ctl::Main(args, std::cin, std::cout, std::cerr));
}
