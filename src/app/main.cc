/*
 * Hands the arguments after the program's name to Main and exits with its result.
 */
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::exit(skiffgate::app::Main(args, std::cerr));
}
