// A command-line flag set with the conventions users of our commands expect: one or two
// leading dashes, the value after "=" or as the next argument, switches that take a truth
// value only after "=", and parsing that stops at the first argument that is not a flag.
// Diagnostics and the flag listing go to the set's output stream; a parse failure comes back
// as an error value, never as an exit.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::cmd {

// "flag: help requested": -h, -help, --h or --help was given.
const Error& ErrHelp();

class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), out_(output) {}

  // A text flag: "-name value" or "-name=value".
  void String(const std::string& name, std::string* target, std::string def, std::string help);
  // A switch: "-name" turns it on, "-name=false" (or 0, f, F, FALSE, False) off.
  void Bool(const std::string& name, bool* target, bool def, std::string help);
  // A text flag that may be given several times; each value is appended.
  void StringList(const std::string& name, std::vector<std::string>* target, std::string help);

  // Parses args (the arguments after the command word). Returns the arguments left after
  // the flags. On a bad flag it writes the message and the listing to the output and returns
  // the message as the error; on a help flag it writes the listing and returns ErrHelp().
  Result<std::vector<std::string>> Parse(std::span<const std::string> args);

  // "Usage of <name>:" and one entry per flag in alphabetical order.
  void PrintUsage() const;

 private:
  enum class Kind { kString, kBool, kList };
  struct Flag {
    Kind kind;
    std::string help;
    std::string def;  // default as text, for the listing
    std::function<bool(const std::string&)> set;
  };

  Error Fail(const std::string& msg) const;

  std::string name_;
  std::ostream& out_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the listing wants
};

}  // namespace qv::cmd
