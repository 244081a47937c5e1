// hex2table <input.hex> <symbol> [<output.c>]: an Intel HEX file as a driver image table.
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "hex2table.h"

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: hex2table <input.hex> <symbol> [<output.c>]\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "hex2table: cannot open " << argv[1] << "\n";
    return 1;
  }
  try {
    std::string text = hex2table::EmitTable(hex2table::ParseIntelHex(in), argv[2], argv[1]);
    if (argc == 4) {
      std::ofstream out(argv[3]);
      out << text;
      if (!out) throw std::runtime_error(std::string("cannot write ") + argv[3]);
    } else {
      std::cout << text;
    }
  } catch (const std::exception &e) {
    std::cerr << "hex2table: " << argv[1] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
