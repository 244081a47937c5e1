// The meter's own processor as the bench models it: it takes command lines from its
// serial port and answers each with one line; "ERR" is its refusal.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lrdsim/bench.h"

namespace lrdsim::detail {

class Processor {
 public:
  struct Reply {
    std::string line;                  // without CR LF
    std::optional<uint32_t> delayMs;   // when the answer takes longer than usual
  };

  // One complete line, without its CR LF. Nothing comes back when the processor does
  // not answer (switched off, silent, a zero that never ends).
  std::optional<Reply> Handle(const std::string& line);

  // The settings dump, as the meter sends it (without CR LF).
  std::string Dump() const;

  bool powered = true;
  bool stateChanged = false;  // a command changed what the host should read again
  bool silent = false;
  MeterSettings settings;
  ZeroBehaviour zero;
  std::string serialNumber;
  std::map<std::string, std::string> scripted;
  std::vector<std::string> received;
};

}  // namespace lrdsim::detail
