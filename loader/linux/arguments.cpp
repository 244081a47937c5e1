/*
 * Turns the command line into options, and converts USB identities and places between text and
 * their structs. The parse walks the argument vector with one index, which also moves past a value
 * that stands in an argument of its own, and the first mistake ends it with a message for the
 * user. The text parsers hand back nothing at all rather than a partly read result. The built-in
 * identities start the list of every parse and are named again in the help text.
 */
#include "arguments.h"

#include <cstdio>

#include "bare_chip_identities.h"  // generated from the list in CMakeLists.txt
#include "ezusb_download.h"
#include "library/meter_identity.h"

namespace lrd::loader {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A number of at most `maxDigits` digits in base 16 or 10: no sign, no prefix, nothing after.
std::optional<unsigned> ParseNumber(const std::string& text, int base, size_t maxDigits) {
  // The digit limit also rules out overflow: the callers allow four hex digits (at most 0xFFFF) or
  // three decimal ones (at most 999). An empty piece, such as the vendor in ":8613", is refused
  // here too.
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (base == 16 ? !IsHex(c) : !(c >= '0' && c <= '9')) return std::nullopt;
    // In ASCII the digits sort below the letters, so one comparison is enough after the check
    // above. Setting bit 0x20 folds upper case to lower: 'B' (0x42) becomes 'b' (0x62), and less
    // 'a' (0x61) plus 10 that is 11.
    unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * base + digit;
  }
  return value;
}

// The value of "--name value" or "--name=value"; false when it is missing.
bool TakeValue(const std::vector<std::string>& args, size_t& i, const std::string& name, std::string& value) {
  const std::string& arg = args[i];
  // Comparing one character more than the name takes in the '='. "--port=" yields an empty value
  // and still returns true, so it is the value's own parser that refuses it.
  if (arg.size() > name.size() && arg.compare(0, name.size() + 1, name + "=") == 0) {
    value = arg.substr(name.size() + 1);
    return true;
  }
  if (i + 1 >= args.size()) return false;
  // Moving the caller's index keeps its loop from reading the value as an option. The next
  // argument is taken whatever it looks like: "--port --list" tries "--list" as a place, which
  // ParseLocation refuses.
  value = args[++i];
  return true;
}

}  // namespace

// Splits at the first colon; a second one would land in the product part and fail there as a
// non-digit. Leading zeros may be left out, so "4b4:8613" gives vendor 0x04b4.
std::optional<UsbIdentity> ParseIdentity(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto vendor = ParseNumber(text.substr(0, colon), 16, 4);
  auto product = ParseNumber(text.substr(colon + 1), 16, 4);
  if (!vendor || !product) return std::nullopt;
  return UsbIdentity{static_cast<uint16_t>(*vendor), static_cast<uint16_t>(*product)};
}

std::optional<UsbLocation> ParseLocation(const std::string& text) {
  size_t dash = text.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto bus = ParseNumber(text.substr(0, dash), 10, 3);
  // Three digits reach 999, so the range must be checked before the cast to eight bits, where 256
  // would turn into 0.
  if (!bus || *bus < 1 || *bus > 255) return std::nullopt;
  UsbLocation location;
  location.bus = static_cast<uint8_t>(*bus);
  size_t start = dash + 1;
  // Each pass reads the piece up to the next dot, or to the end. For "1-3.2" it takes port 3, then
  // port 2, and stops as no dot is left. A trailing dot, as in "1-3.", leaves an empty last piece,
  // which is refused.
  while (true) {
    size_t dot = text.find('.', start);
    auto port = ParseNumber(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start), 10, 3);
    if (!port || *port < 1 || *port > 255) return std::nullopt;
    location.ports.push_back(static_cast<uint8_t>(*port));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (location.ports.size() > 7) return std::nullopt;  // USB allows no deeper tree
  return location;
}

std::string ToString(const UsbIdentity& identity) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", identity.vendorId, identity.productId);
  return text;
}

std::string ToString(const UsbLocation& location) {
  std::string text = std::to_string(location.bus);
  for (size_t i = 0; i < location.ports.size(); ++i) {
    text += i == 0 ? '-' : '.';
    text += std::to_string(location.ports[i]);
  }
  return text;
}

// The list is built at the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<UsbIdentity>& BuiltInIdentities() {
  static const std::vector<UsbIdentity> identities = {LRDLOAD_BARE_CHIP_IDENTITIES};
  return identities;
}

Parsed ParseArguments(const std::vector<std::string>& args) {
  Parsed parsed;
  Options& o = parsed.options;
  o.identities = BuiltInIdentities();
  // Returns a copy of `parsed` with `ok` still false. Options read before the mistake stay in it,
  // so a caller must look at `ok` first.
  auto fail = [&](std::string error) {
    parsed.error = std::move(error);
    return parsed;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string value;
    // The loop goes on after --help, so a bad argument behind it still makes the parse fail.
    if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--list") {
      o.list = true;
    } else if (arg == "--device" || arg.rfind("--device=", 0) == 0) {
      if (!TakeValue(args, i, "--device", value)) return fail("--device needs VID:PID");
      auto identity = ParseIdentity(value);
      if (!identity) return fail("--device " + value + ": not VID:PID in hexadecimal (e.g. 04b4:8613)");
      // An identity that is built in or was given before is not added again, so the list has no
      // repeats from the command line.
      bool known = false;
      for (const UsbIdentity& k : o.identities) known = known || k == *identity;
      if (!known) o.identities.push_back(*identity);
    } else if (arg == "--port" || arg.rfind("--port=", 0) == 0) {
      if (!TakeValue(args, i, "--port", value)) return fail("--port needs BUS-PORT[.PORT...]");
      if (o.port) return fail("--port given twice: the loader loads one place or every chip");
      o.port = ParseLocation(value);
      if (!o.port) return fail("--port " + value + ": not BUS-PORT[.PORT...] (e.g. 1-3 or 1-3.2)");
    } else if (!arg.empty() && arg[0] == '-') {
      return fail("unknown option " + arg);
    } else {
      return fail("unexpected argument " + arg);
    }
  }
  parsed.ok = true;
  return parsed;
}

std::string Usage() {
  std::string known;
  for (const UsbIdentity& identity : BuiltInIdentities()) known += (known.empty() ? "" : ", ") + ToString(identity);
  char meter[16];
  std::snprintf(meter, sizeof meter, "%04x:%04x", LRD_METER_VENDOR_ID, LRD_METER_PRODUCT_ID);
  return "Usage: lrdload [--port BUS-PORT[.PORT...]] [--device VID:PID]... [--list]\n"
         "\n"
         "Loads the meter firmware into bare Lumorand2 chips (EZ-USB without firmware) on the\n"
         "USB: holds the chip's 8051, writes the loader image and the main image with vendor\n"
         "requests 0xA0 and 0xA3 and lets it run. The chip then leaves the bus and comes back\n"
         "as a meter (" + std::string(meter) + ") about 1.5 s later.\n"
         "\n"
         "A bare chip is a device with one of the identities " + known + "\n"
         "or one given with --device. Without --port every bare chip found is loaded.\n"
         "\n"
         "  --port BUS-PORT[.PORT...]  load only the chip at this place, as the kernel names\n"
         "                             the device (1-3: bus 1, port 3; 1-3.2: behind a hub);\n"
         "                             the udev rule passes the chip that appeared\n"
         "  --device VID:PID           also take a device with this identity (hexadecimal);\n"
         "                             may be repeated\n"
         "  --list                     list the bare chips found, load nothing\n"
         "  --help                     show this text\n"
         "\n"
         "Each transfer is given at most " + std::to_string(LOADER_TRANSFER_TIMEOUT_MS) +
         " ms. Exit status: 0 when every chip took the whole\n"
         "firmware, 1 when no bare chip was found or a chip could not be opened or refused a\n"
         "transfer, 2 for bad arguments.\n";
}

}  // namespace lrd::loader
