// The meter's own processor as the bench models it: it takes command lines from its
// serial port and answers each with one line; "ERR" is its refusal.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lrdsim::detail {

class Processor {
 public:
  // One complete line, without its CR LF. Returns the reply line without CR LF, or
  // nothing when the processor does not answer (switched off, silent).
  std::optional<std::string> Handle(const std::string& line);

  bool powered = true;
  bool silent = false;
  std::map<std::string, std::string> scripted;
  std::vector<std::string> received;
};

}  // namespace lrdsim::detail
