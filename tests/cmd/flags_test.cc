/*
 * Tests the command-line parser: flags are bound to caller-owned variables, Parse fills these and
 * returns the arguments it did not consume, and a failure yields an error while the text for the
 * user goes to the stream given to the FlagSet. Most tests register the same set of flags through
 * Define and compare against one expected listing. A separate test covers a flag that may be
 * repeated to build a list.
 */
#include "cmd/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qv::cmd {
namespace {

struct UpFlags {
  std::string server, auth_key, hostname, config;
  bool netstack = false, verbose = false;
};

// Binds each flag to a field of f, so f must outlive the Parse call. The order here is not
// alphabetical, which lets the listing show that it sorts by name.
void Define(FlagSet& fs, UpFlags& f) {
  fs.String("server", &f.server, "", "coordinator URL");
  fs.String("auth-key", &f.auth_key, "", "server auth key");
  fs.String("hostname", &f.hostname, "", "name shown to other clients");
  fs.String("config", &f.config, R"(C:\ProgramData\QuorVane\client.json)", "config file");
  fs.Bool("netstack", &f.netstack, false, "userspace TCP/IP stack");
  fs.Bool("verbose", &f.verbose, false, "verbose tunnel logs");
}

// Empty string defaults and false switches show no default, and switches carry no type word. The
// config default is printed quoted with its backslashes escaped: C:\ProgramData appears as
// "C:\\ProgramData", which takes four backslashes in this literal.
const char kUpListing[] =
    "Usage of up:\n"
    "  -auth-key string\n"
    "    \tserver auth key\n"
    "  -config string\n"
    "    \tconfig file (default \"C:\\\\ProgramData\\\\QuorVane\\\\client.json\")\n"
    "  -hostname string\n"
    "    \tname shown to other clients\n"
    "  -netstack\n"
    "    \tuserspace TCP/IP stack\n"
    "  -server string\n"
    "    \tcoordinator URL\n"
    "  -verbose\n"
    "    \tverbose tunnel logs\n";

TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string server, hostname;
    bool netstack, verbose;
    std::vector<std::string> rest;
  };
  // Each row gives the arguments, then the expected server, hostname, netstack, verbose and
  // unconsumed rest. When a flag repeats, the last value wins: -netstack=1 followed by -netstack=0
  // ends as false.
  const Case cases[] = {
      {{}, "", "", false, false, {}},
      {{"-server", "http://a"}, "http://a", "", false, false, {}},
      {{"--server", "http://a"}, "http://a", "", false, false, {}},
      {{"--server=http://a=b"}, "http://a=b", "", false, false, {}},
      {{"-server="}, "", "", false, false, {}},
      {{"--server", "-x"}, "-x", "", false, false, {}},  // a value may begin with a dash
      {{"--netstack", "--verbose"}, "", "", true, true, {}},
      // A switch never consumes the next argument; "false" ends the parsing.
      {{"--netstack", "false", "--verbose"}, "", "", true, false, {"false", "--verbose"}},
      {{"-netstack=false", "-verbose=T"}, "", "", false, true, {}},
      {{"-netstack=1", "-netstack=0"}, "", "", false, false, {}},
      // Parsing stops at the first non-flag, at a lone "-" and after "--".
      {{"extra", "--server", "http://a"}, "", "", false, false, {"extra", "--server", "http://a"}},
      {{"-hostname", "h", "-", "--netstack"}, "", "h", false, false, {"-", "--netstack"}},
      {{"--", "--netstack"}, "", "", false, false, {"--netstack"}},
      {{"-server", "a", "-server", "b"}, "b", "", false, false, {}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::ostringstream out;
    FlagSet fs("up", out);
    // Fresh flags and variables for each case, so no value carries over from the previous row.
    UpFlags f;
    Define(fs, f);
    auto rest = fs.Parse(c.args);
    ASSERT_TRUE(rest.has_value()) << rest.error().Text();
    EXPECT_EQ(*rest, c.rest);
    EXPECT_EQ(f.server, c.server);
    EXPECT_EQ(f.hostname, c.hostname);
    EXPECT_EQ(f.netstack, c.netstack);
    EXPECT_EQ(f.verbose, c.verbose);
    // No row sets -config, so the registered default must still be there after parsing.
    EXPECT_EQ(f.config, R"(C:\ProgramData\QuorVane\client.json)");
    EXPECT_EQ(out.str(), "");
  }
}

TEST(FlagSetTest, FailuresPrintMessageThenListing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The message names the flag with a single dash however it was typed, so --nope is reported as
  // -nope. An empty value after = is an error for a switch, though a string flag accepts it.
  const Case cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"--server"}, "flag needs an argument: -server"},
      {{"-netstack=maybe"}, "invalid boolean value \"maybe\" for -netstack: parse error"},
      {{"-netstack="}, "invalid boolean value \"\" for -netstack: parse error"},
      {{"---server"}, "bad flag syntax: ---server"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::ostringstream out;
    FlagSet fs("up", out);
    UpFlags f;
    Define(fs, f);
    auto rest = fs.Parse(c.args);
    ASSERT_FALSE(rest.has_value());
    EXPECT_EQ(rest.error().Text(), c.message);
    // The message goes to the stream before the listing and is also returned. A caller that prints
    // the returned error as well shows it twice, around the listing.
    EXPECT_EQ(out.str(), c.message + "\n" + kUpListing);
  }
}

TEST(FlagSetTest, HelpPrintsListingOnly) {
  for (const char* h : {"-h", "--h", "-help", "--help", "-help=x"}) {
    SCOPED_TRACE(h);
    std::ostringstream out;
    FlagSet fs("up", out);
    UpFlags f;
    Define(fs, f);
    // The unknown --nope comes after the help flag and must not be reported: parsing ends at the
    // help request, even when that follows a valid flag.
    std::vector<std::string> args = {"--server", "a", h, "--nope"};
    auto rest = fs.Parse(args);
    ASSERT_FALSE(rest.has_value());
    EXPECT_TRUE(rest.error().Is(ErrHelp()));
    EXPECT_EQ(rest.error().Text(), "flag: help requested");
    EXPECT_EQ(out.str(), kUpListing);
  }
}

TEST(FlagSetTest, RepeatedListFlagCollectsEveryValue) {
  std::ostringstream out;
  FlagSet fs("devserver", out);
  std::vector<std::string> keys;
  fs.StringList("auth-key", &keys, "accepted auth key");
  std::vector<std::string> args = {"-auth-key", "a", "--auth-key=b"};
  ASSERT_TRUE(fs.Parse(args).has_value());
  // Both spellings append to the same list, in the order given, where a plain string flag would
  // keep only "b".
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  fs.PrintUsage();
  // A list flag is shown with the type word "value" instead of "string".
  EXPECT_EQ(out.str(), "Usage of devserver:\n  -auth-key value\n    \taccepted auth key\n");
}

}  // namespace
}  // namespace qv::cmd
