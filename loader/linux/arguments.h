// The loader's command line, and the text forms of identities and places it reads and
// writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "usb_bus.h"

namespace lrd::loader {

struct Options {
  bool help = false;
  bool list = false;
  // The identities a bare chip may have: the built-in ones, then those given with --device.
  std::vector<UsbIdentity> identities;
  // Only the chip at this place, when given.
  std::optional<UsbLocation> port;
};

struct Parsed {
  bool ok = false;
  Options options;
  std::string error;  // when not ok: what was wrong, for the user
};

// `args` without the program name.
Parsed ParseArguments(const std::vector<std::string>& args);

// "0547:2131": four hex digits or fewer on each side.
std::optional<UsbIdentity> ParseIdentity(const std::string& text);
// "1-3", "1-3.2": bus and ports in decimal, 1 to 255, at most seven ports.
std::optional<UsbLocation> ParseLocation(const std::string& text);

std::string ToString(const UsbIdentity& identity);  // "0547:2131", lower case as sysfs shows it
std::string ToString(const UsbLocation& location);  // "1-3.2"

// The identities of a bare chip built into the loader (the same list the udev rules match).
const std::vector<UsbIdentity>& BuiltInIdentities();

std::string Usage();

}  // namespace lrd::loader
