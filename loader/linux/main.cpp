// lrdload: the bare chip's firmware from user space on Linux (lrdload --help).
#include <iostream>

#include "libusb_bus.h"
#include "loader_tool.h"

int main(int argc, char** argv) {
  lrd::loader::LibusbBus bus;
  return lrd::loader::RunLoader(std::vector<std::string>(argv + 1, argv + argc), bus, std::cout, std::cerr);
}
