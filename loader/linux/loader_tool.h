// The loader tool's run, apart from libusb: the command line, the choice of chips, the
// download on each and what is reported. main.cpp hands it the libusb bus; the tests hand
// it the bench.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "arguments.h"
#include "usb_bus.h"

namespace lrd::loader {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // no bare chip, a chip that could not be opened, a failed transfer
constexpr int kExitUsage = 2;   // bad arguments

// The bare chips among `devices`: an identity of `options`, at its port when one is given,
// in the bus's order.
std::vector<UsbCandidate> SelectChips(const std::vector<UsbCandidate>& devices, const Options& options);

// `args` without the program name. `bus` is not touched for --help or bad arguments.
int RunLoader(const std::vector<std::string>& args, UsbBus& bus, std::ostream& out, std::ostream& err);

}  // namespace lrd::loader
