// hex2table <input.hex> <symbol> [<output.c>]: an Intel HEX file as a driver image table.
// hex2table --images <main.hex> <loader.hex> <limit> <tables.c> <counts.h>: both images as
// the driver's FirmwareImages, after checking that every record ends below <limit>; prints
// the size of each.
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "hex2table.h"

namespace {

std::vector<ImageRecord> Read(const char *path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  try {
    return hex2table::ParseIntelHex(in);
  } catch (const std::exception &e) {
    throw std::runtime_error(std::string(path) + ": " + e.what());
  }
}

void Write(const char *path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error(std::string("cannot write ") + path);
}

int Images(char **argv) {
  std::vector<ImageRecord> main_image = Read(argv[2]);
  std::vector<ImageRecord> loader_image = Read(argv[3]);
  size_t used = 0;
  unsigned long limit = std::stoul(argv[4], &used, 0);
  if (argv[4][used] != '\0' || limit == 0 || limit > 0x10000)
    throw std::runtime_error(std::string("bad limit ") + argv[4]);
  std::cout << hex2table::SizeReport("main image", main_image, static_cast<unsigned>(limit))
            << hex2table::SizeReport("loader image", loader_image, static_cast<unsigned>(limit));
  hex2table::CheckLimit(main_image, static_cast<unsigned>(limit), "main image");
  hex2table::CheckLimit(loader_image, static_cast<unsigned>(limit), "loader image");
  Write(argv[5], hex2table::EmitImages(main_image, loader_image));
  Write(argv[6], hex2table::EmitCounts(main_image, loader_image));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    if (argc == 7 && std::string(argv[1]) == "--images") return Images(argv);
    if (argc != 3 && argc != 4) {
      std::cerr << "usage: hex2table <input.hex> <symbol> [<output.c>]\n"
                   "       hex2table --images <main.hex> <loader.hex> <limit> <tables.c> <counts.h>\n";
      return 2;
    }
    std::string text = hex2table::EmitTable(Read(argv[1]), argv[2], argv[1]);
    if (argc == 4)
      Write(argv[3], text);
    else
      std::cout << text;
  } catch (const std::exception &e) {
    std::cerr << "hex2table: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
