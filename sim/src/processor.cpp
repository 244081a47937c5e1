#include "processor.h"

#include <algorithm>
#include <cctype>

namespace lrdsim::detail {

namespace {
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}
}  // namespace

std::optional<std::string> Processor::Handle(const std::string& line) {
  if (!powered) return std::nullopt;
  received.push_back(line);
  if (silent) return std::nullopt;
  if (auto it = scripted.find(line); it != scripted.end()) return it->second;

  const std::string command = Upper(line);
  if (command == "PWR") return std::string("1");
  if (command == "PWR1") return std::string("1");
  if (command == "PWR0") {
    powered = false;
    return std::string("0");
  }
  if (command == "VER") return std::string("LRD2 1.00");
  return std::string("ERR");
}

}  // namespace lrdsim::detail
