#include "cmd/flags.h"

#include <optional>

namespace qv::cmd {

const Error& ErrHelp() {
  static const Error kErr = Error::Sentinel("flag: help requested");
  return kErr;
}

namespace {

std::optional<bool> ParseTruth(const std::string& s) {
  static const char* const kOn[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kOff[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* v : kOn) {
    if (s == v) return true;
  }
  for (const char* v : kOff) {
    if (s == v) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::String(const std::string& name, std::string* target, std::string def,
                     std::string help) {
  *target = def;
  flags_[name] = Flag{Kind::kString, std::move(help), std::move(def), [target](const auto& v) {
                        *target = v;
                        return true;
                      }};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string help) {
  *target = def;
  flags_[name] = Flag{Kind::kBool, std::move(help), def ? "true" : "", [target](const auto& v) {
                        auto b = ParseTruth(v);
                        if (!b) return false;
                        *target = *b;
                        return true;
                      }};
}

void FlagSet::StringList(const std::string& name, std::vector<std::string>* target,
                         std::string help) {
  flags_[name] = Flag{Kind::kList, std::move(help), "", [target](const auto& v) {
                        target->push_back(v);
                        return true;
                      }};
}

Error FlagSet::Fail(const std::string& msg) const {
  out_ << msg << "\n";
  PrintUsage();
  return Error(msg);
}

void FlagSet::PrintUsage() const {
  out_ << "Usage of " << name_ << ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Kind::kString) line += " string";
    if (f.kind == Kind::kList) line += " value";
    line += "\n    \t" + f.help;
    if (!f.def.empty()) {
      line += " (default " + (f.kind == Kind::kString ? Quote(f.def) : f.def) + ")";
    }
    out_ << line << "\n";
  }
}

Result<std::vector<std::string>> FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a non-flag or a lone "-"
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is itself consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(Fail("bad flag syntax: " + s));
    }
    ++i;
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        PrintUsage();
        return std::unexpected(ErrHelp());
      }
      return std::unexpected(Fail("flag provided but not defined: -" + name));
    }
    const Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      if (!has_value) value = "true";
      if (!f.set(value)) {
        return std::unexpected(
            Fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error"));
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return std::unexpected(Fail("flag needs an argument: -" + name));
    if (!f.set(value)) {
      return std::unexpected(
          Fail("invalid value " + Quote(value) + " for flag -" + name + ": parse error"));
    }
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace qv::cmd
