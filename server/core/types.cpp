#include "types.h"

namespace lrd::server {

WString W(const char* ascii) {
  WString out;
  for (; *ascii; ++ascii) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*ascii)));
  return out;
}

WString W(const std::string& ascii) { return W(ascii.c_str()); }

std::string Narrow(const WString& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  return out;
}

namespace {
std::string Describe(const WString& source, const WString& description) {
  return Narrow(source) + ": " + Narrow(description);
}
}  // namespace

RuntimeError::RuntimeError(int32_t n, WString s, WString d)
    : std::runtime_error(Describe(s, d)), number(n), source(std::move(s)), description(std::move(d)) {}

RuntimeError TypeMismatch() { return {13, W(kServerName), W("Type mismatch")}; }
RuntimeError Overflow() { return {6, W(kServerName), W("Overflow")}; }
RuntimeError ObjectNotSet() { return {91, W(kServerName), W("Object variable or With block variable not set")}; }
RuntimeError InvalidProcedureCall() { return {5, W(kServerName), W("Invalid procedure call or argument")}; }
RuntimeError FileNotFound(const char* file) {
  return {53, W(kServerName), W("File not found: ") + W(file)};
}
RuntimeError EntryPointNotFound(const char* entry, const char* file) {
  return {453, W(kServerName), W("Can't find DLL entry point ") + W(entry) + W(" in ") + W(file)};
}

}  // namespace lrd::server
