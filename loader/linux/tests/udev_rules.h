// A checker of udev rules files, for machines whose udevadm has no "verify": each rule
// line becomes key/operator/value pairs, each key is checked against what udev knows of it
// (match or assignment, its {attribute}, its operators). It is stricter than udev where udev
// only warns: "=" used as a match, an operator udev would quietly replace, a missing comma,
// and backslashes in values (their escaping differs between udev versions).
#pragma once

#include <string>
#include <vector>

namespace lrd::loader::udev {

enum class Op { kMatch, kNoMatch, kAssign, kAdd, kRemove, kAssignFinal };

struct Pair {
  std::string key;        // "ATTR"
  std::string attribute;  // "idVendor", empty when the key has none
  Op op = Op::kMatch;
  std::string value;      // without its quotes
};

struct Rule {
  int line = 0;  // where it starts, from 1
  std::vector<Pair> pairs;
};

struct Checked {
  std::vector<Rule> rules;
  std::vector<std::string> errors;  // "line N: ..."
};

Checked CheckRules(const std::string& text);

}  // namespace lrd::loader::udev
