#include "udev_rules.h"

#include <cctype>
#include <initializer_list>
#include <set>

namespace lrd::loader::udev {
namespace {

enum class Attribute { kNone, kRequired, kOptional };

struct KeyRule {
  const char* name;
  Attribute attribute;
  bool matches;                     // may be compared with == and !=
  std::set<Op> assignments;         // the assignment operators udev takes without complaint
  std::set<std::string> attributes; // the only attributes allowed, when not empty
};

const std::set<Op> kSet = {Op::kAssign};
const std::set<Op> kFinal = {Op::kAssign, Op::kAssignFinal};
const std::set<Op> kList = {Op::kAssign, Op::kAdd, Op::kAssignFinal};
const std::set<Op> kListRemove = {Op::kAssign, Op::kAdd, Op::kRemove, Op::kAssignFinal};

// udev(7): what each key is and takes.
const KeyRule kKeys[] = {
    {"ACTION", Attribute::kNone, true, {}, {}},
    {"DEVPATH", Attribute::kNone, true, {}, {}},
    {"KERNEL", Attribute::kNone, true, {}, {}},
    {"KERNELS", Attribute::kNone, true, {}, {}},
    {"SUBSYSTEM", Attribute::kNone, true, {}, {}},
    {"SUBSYSTEMS", Attribute::kNone, true, {}, {}},
    {"DRIVER", Attribute::kNone, true, {}, {}},
    {"DRIVERS", Attribute::kNone, true, {}, {}},
    {"TAGS", Attribute::kNone, true, {}, {}},
    {"RESULT", Attribute::kNone, true, {}, {}},
    {"PROGRAM", Attribute::kNone, true, {}, {}},
    {"ATTRS", Attribute::kRequired, true, {}, {}},
    {"TEST", Attribute::kOptional, true, {}, {}},
    {"CONST", Attribute::kRequired, true, {}, {"arch", "virt"}},
    {"ATTR", Attribute::kRequired, true, kSet, {}},
    {"SYSCTL", Attribute::kRequired, true, kSet, {}},
    {"ENV", Attribute::kRequired, true, kList, {}},
    {"TAG", Attribute::kNone, true, kListRemove, {}},
    {"NAME", Attribute::kNone, true, kFinal, {}},
    {"SYMLINK", Attribute::kNone, true, kListRemove, {}},
    {"OWNER", Attribute::kNone, false, kFinal, {}},
    {"GROUP", Attribute::kNone, false, kFinal, {}},
    {"MODE", Attribute::kNone, false, kFinal, {}},
    {"SECLABEL", Attribute::kRequired, false, kList, {}},
    {"RUN", Attribute::kOptional, false, kList, {"program", "builtin"}},
    {"IMPORT", Attribute::kRequired, true, kSet, {"program", "builtin", "file", "db", "cmdline", "parent"}},
    {"OPTIONS", Attribute::kNone, false, kList, {}},
    {"LABEL", Attribute::kNone, false, kSet, {}},
    {"GOTO", Attribute::kNone, false, kSet, {}},
};

const KeyRule* FindKey(const std::string& name) {
  for (const KeyRule& k : kKeys)
    if (name == k.name) return &k;
  return nullptr;
}

bool IsMatch(Op op) { return op == Op::kMatch || op == Op::kNoMatch; }

// One logical line: the pairs, or the first thing wrong with it.
class LineParser {
 public:
  explicit LineParser(const std::string& text) : s_(text) {}

  bool Parse(std::vector<Pair>& pairs, std::string& error) {
    while (true) {
      Pair pair;
      if (!ParsePair(pair, error)) return false;
      pairs.push_back(pair);
      SkipSpace();
      if (i_ == s_.size()) return true;
      if (s_[i_] != ',') {
        error = "a comma is expected after " + pair.key;
        return false;
      }
      ++i_;
      SkipSpace();
      if (i_ == s_.size()) {
        error = "the rule ends with a comma";
        return false;
      }
    }
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  bool ParsePair(Pair& pair, std::string& error) {
    size_t start = i_;
    while (i_ < s_.size() && (std::isupper(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
    pair.key = s_.substr(start, i_ - start);
    if (pair.key.empty()) {
      error = "a key is expected at \"" + s_.substr(start, 12) + "\"";
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '{') {
      size_t close = s_.find('}', i_);
      if (close == std::string::npos) {
        error = pair.key + ": unbalanced braces";
        return false;
      }
      pair.attribute = s_.substr(i_ + 1, close - i_ - 1);
      if (pair.attribute.empty() || pair.attribute.find_first_of("\"{ ,") != std::string::npos) {
        error = pair.key + ": bad attribute {" + pair.attribute + "}";
        return false;
      }
      i_ = close + 1;
    }
    SkipSpace();
    if (!ParseOp(pair.op)) {
      error = pair.key + ": an operator is expected (==, !=, =, +=, -=, :=)";
      return false;
    }
    SkipSpace();
    if (i_ >= s_.size() || s_[i_] != '"') {
      error = pair.key + ": the value must be in double quotes";
      return false;
    }
    size_t close = s_.find('"', i_ + 1);
    if (close == std::string::npos) {
      error = pair.key + ": unbalanced quotes";
      return false;
    }
    pair.value = s_.substr(i_ + 1, close - i_ - 1);
    if (pair.value.find('\\') != std::string::npos) {
      error = pair.key + ": a backslash in the value";
      return false;
    }
    i_ = close + 1;
    return true;
  }

  bool ParseOp(Op& op) {
    auto two = [&](const char* text) { return s_.compare(i_, 2, text) == 0; };
    struct {
      const char* text;
      Op op;
    } const ops[] = {{"==", Op::kMatch}, {"!=", Op::kNoMatch}, {"+=", Op::kAdd}, {"-=", Op::kRemove},
                     {":=", Op::kAssignFinal}};
    for (const auto& o : ops) {
      if (two(o.text)) {
        op = o.op;
        i_ += 2;
        return true;
      }
    }
    if (i_ < s_.size() && s_[i_] == '=') {
      op = Op::kAssign;
      ++i_;
      return true;
    }
    return false;
  }

  const std::string& s_;
  size_t i_ = 0;
};

std::string CheckPair(const Pair& p) {
  const KeyRule* rule = FindKey(p.key);
  if (!rule) return "unknown key " + p.key;
  if (rule->attribute == Attribute::kNone && !p.attribute.empty()) return p.key + " takes no {attribute}";
  if (rule->attribute == Attribute::kRequired && p.attribute.empty()) return p.key + " needs an {attribute}";
  if (!p.attribute.empty() && !rule->attributes.empty() && !rule->attributes.count(p.attribute))
    return p.key + ": unknown {" + p.attribute + "}";
  if (IsMatch(p.op) ? !rule->matches : !rule->assignments.count(p.op)) {
    if (rule->assignments.empty()) return p.key + " is a match key: == or != only";
    if (!rule->matches && IsMatch(p.op)) return p.key + " is an assignment key and cannot be compared";
    return p.key + ": this assignment operator is not taken";
  }
  if (p.key == "MODE") {
    bool octal = (p.value.size() == 3 || p.value.size() == 4) &&
                 p.value.find_first_not_of("01234567") == std::string::npos;
    if (!octal) return "MODE \"" + p.value + "\" is not an octal mode";
  }
  if ((p.key == "OWNER" || p.key == "GROUP" || p.key == "RUN" || p.key == "LABEL" || p.key == "GOTO") &&
      p.value.empty())
    return p.key + " has an empty value";
  return "";
}

}  // namespace

Checked CheckRules(const std::string& text) {
  Checked checked;
  size_t pos = 0;
  int lineNumber = 0;
  while (pos < text.size()) {
    // A logical line: physical lines joined where one ends with a backslash.
    std::string logical;
    int start = lineNumber + 1;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string physical = text.substr(pos, end - pos);
      pos = end + 1;
      ++lineNumber;
      if (!physical.empty() && physical.back() == '\\') {
        logical += physical.substr(0, physical.size() - 1);
        continue;
      }
      logical += physical;
      break;
    }
    size_t first = logical.find_first_not_of(" \t");
    if (first == std::string::npos || logical[first] == '#') continue;
    size_t last = logical.find_last_not_of(" \t\r");
    std::string body = logical.substr(first, last - first + 1);

    auto fail = [&](const std::string& why) { checked.errors.push_back("line " + std::to_string(start) + ": " + why); };
    Rule rule;
    rule.line = start;
    std::string error;
    if (!LineParser(body).Parse(rule.pairs, error)) {
      fail(error);
      continue;
    }
    bool assigns = false;
    for (const Pair& p : rule.pairs) {
      std::string why = CheckPair(p);
      if (!why.empty()) {
        fail(why);
        error = why;
      }
      assigns = assigns || !IsMatch(p.op);
    }
    if (!error.empty()) continue;
    if (!assigns) {
      fail("the rule assigns nothing");
      continue;
    }
    checked.rules.push_back(rule);
  }
  return checked;
}

}  // namespace lrd::loader::udev
