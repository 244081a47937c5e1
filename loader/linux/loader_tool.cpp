/*
 * Carries one run of the loader from its arguments to its exit status. Bad arguments, a failed
 * listing or an empty choice of chips end the run early. Otherwise the chosen chips are either
 * printed or opened, loaded, judged and reported one after another. Trouble with one chip does not
 * stop the next, but it makes the whole run count as failed.
 */
#include "loader_tool.h"

#include <algorithm>

#include "download.h"

namespace lrd::loader {
namespace {

std::string Sought(const Options& options) {
  std::string text;
  for (const UsbIdentity& identity : options.identities) text += (text.empty() ? "" : ", ") + ToString(identity);
  if (options.port) text += " at " + ToString(*options.port);
  return text;
}

}  // namespace

// The port narrows the choice and does not replace the identity: a device at the given place with
// an unlisted identity is left alone.
std::vector<UsbCandidate> SelectChips(const std::vector<UsbCandidate>& devices, const Options& options) {
  std::vector<UsbCandidate> chips;
  for (const UsbCandidate& d : devices) {
    bool known = std::find(options.identities.begin(), options.identities.end(), d.identity) != options.identities.end();
    if (known && (!options.port || *options.port == d.location)) chips.push_back(d);
  }
  return chips;
}

int RunLoader(const std::vector<std::string>& args, UsbBus& bus, std::ostream& out, std::ostream& err) {
  Parsed parsed = ParseArguments(args);
  if (!parsed.ok) {
    err << "lrdload: " << parsed.error << "\n" << "Try 'lrdload --help'.\n";
    return kExitUsage;
  }
  const Options& options = parsed.options;
  if (options.help) {
    out << Usage();
    return kExitOk;
  }

  std::vector<UsbCandidate> devices;
  UsbStatus listed = bus.List(devices);
  if (listed != UsbStatus::kOk) {
    err << "lrdload: cannot list the USB devices: " << Describe(listed) << "\n";
    return kExitFailed;
  }
  std::vector<UsbCandidate> chips = SelectChips(devices, options);
  if (chips.empty()) {
    err << "lrdload: no bare chip found (looked for " << Sought(options) << ")\n";
    return kExitFailed;
  }
  // Comes after the check for an empty choice, so --list with no bare chip found exits with
  // kExitFailed.
  if (options.list) {
    for (const UsbCandidate& chip : chips) out << ToString(chip.location) << " " << ToString(chip.identity) << "\n";
    return kExitOk;
  }

  bool allLoaded = true;
  for (const UsbCandidate& chip : chips) {
    std::string place = ToString(chip.location);
    out << place << ": bare chip " << ToString(chip.identity) << "\n";
    UsbStatus why = UsbStatus::kOk;
    // The device is closed at the end of each pass, so no more than one chip is open at a time.
    std::unique_ptr<UsbDevice> device = bus.Open(chip, why);
    if (!device) {
      err << "lrdload: " << place << ": cannot open the chip: " << Describe(why) << "\n";
      allLoaded = false;
      continue;
    }
    DownloadOutcome outcome = Judge(RunDownload(*device));
    Report(place, outcome, out, err);
    allLoaded = allLoaded && outcome.Ok();
  }
  return allLoaded ? kExitOk : kExitFailed;
}

}  // namespace lrd::loader
