/*
 * Checks parseFlags against the behaviour of Go's flag package and against the exact usage text Go
 * would print. Each test builds an argv with Argv, calls parseFlags and compares the parsed
 * options, the leftover arguments, the exit status and the standard-error text. A successful parse
 * must ask for no exit and print nothing. Help must exit 0 with the version line before the usage,
 * and each error must exit 2 with one error line before the usage.
 */
#include "plugins/tolvex/config/options.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tolvex::plugin {
namespace {

using ::testing::ElementsAreArray;

// The exact usage text for the program "tolvex": options sorted by name, text options followed by
// "string", booleans by nothing, and each help line indented with four spaces and a tab.
constexpr char kUsage[] =
    "Usage of tolvex:\n"
    "  -agent-config string\n"
    "    \tagent config yml file\n"
    "  -cli\n"
    "    \trun the monitoring in cli mode\n"
    "  -debug\n"
    "    \tenable debug logging\n"
    "  -dev\n"
    "    \tenable dev runs\n"
    "  -metadata-config string\n"
    "    \tmetadata config json file\n"
    "  -zri-config string\n"
    "    \tzri config file\n";

// Prepends the program name as argv[0], which parseFlags skips as an option and which names the
// program in the usage text.
std::vector<std::string> Argv(std::vector<std::string> args) {
  args.insert(args.begin(), "tolvex");
  return args;
}

TEST(ParseFlagsTest, AcceptsGoFlagSyntax) {
  struct Case {
    std::vector<std::string> args;
    Options want;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, {}, {}},
      {{"-cli"}, {.cli = true}, {}},
      {{"--debug"}, {.debug = true}, {}},
      {{"-dev", "-dev=false"}, {}, {}},
      {{"-cli=T", "-debug=1", "--dev=TRUE"}, {.cli = true, .debug = true, .dev = true}, {}},
      {{"-cli=0"}, {}, {}},
      {{"-agent-config", "/etc/a.yml"}, {.agent_config = "/etc/a.yml"}, {}},
      {{"-agent-config=/etc/a.yml"}, {.agent_config = "/etc/a.yml"}, {}},
      {{"--zri-config=a=b"}, {.zri_config = "a=b"}, {}},
      {{"-agent-config="}, {}, {}},
      // A text option takes the next argument whatever it looks like.
      {{"-metadata-config", "-cli"}, {.metadata_config = "-cli"}, {}},
      // A boolean never takes the next argument: parsing stops at it.
      {{"-cli", "false"}, {.cli = true}, {"false"}},
      {{"-debug", "run", "-cli"}, {.debug = true}, {"run", "-cli"}},
      {{"--", "-cli"}, {}, {"-cli"}},
      {{"-", "-cli"}, {}, {"-", "-cli"}},
      {{"-zri-config", "a", "-zri-config", "b"}, {.zri_config = "b"}, {}},
  };
  // Every field is compared on its own so that a failing case names the field, and the label
  // prints the case's arguments.
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    FlagsResult r = parseFlags(Argv(c.args));
    EXPECT_FALSE(r.exit_status.has_value()) << label;
    EXPECT_EQ(r.output, "") << label;
    EXPECT_EQ(r.options.cli, c.want.cli) << label;
    EXPECT_EQ(r.options.debug, c.want.debug) << label;
    EXPECT_EQ(r.options.dev, c.want.dev) << label;
    EXPECT_EQ(r.options.zri_config, c.want.zri_config) << label;
    EXPECT_EQ(r.options.agent_config, c.want.agent_config) << label;
    EXPECT_EQ(r.options.metadata_config, c.want.metadata_config) << label;
    EXPECT_THAT(r.rest, ElementsAreArray(c.rest)) << label;
  }
}

// The version line comes first: the package build reads the version from it.
TEST(ParseFlagsTest, HelpPrintsTheVersionAndTheUsageAndExitsWithZero) {
  // Help wins even after another option and even when given a value, as in "-h=x".
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"-help"}, {"--help"}, {"-cli", "-h"}, {"-h=x"}}) {
    FlagsResult r = parseFlags(Argv(args));
    ASSERT_TRUE(r.exit_status.has_value()) << ::testing::PrintToString(args);
    EXPECT_EQ(*r.exit_status, 0);
    EXPECT_EQ(r.output, std::string("tolvex ") + kVersion + "\n" + kUsage);
  }
}

TEST(ParseFlagsTest, BadOptionsPrintTheErrorAndUsageAndExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-cli=maybe"}, "invalid boolean value \"maybe\" for -cli: parse error"},
      {{"-debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {{"-agent-config"}, "flag needs an argument: -agent-config"},
      {{"---cli"}, "bad flag syntax: ---cli"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  // The error line is followed directly by the usage, with no version line. Example: "--verbose=1"
  // is reported as -verbose, the name without its dashes or value.
  for (const auto& c : cases) {
    FlagsResult r = parseFlags(Argv(c.args));
    ASSERT_TRUE(r.exit_status.has_value()) << c.error;
    EXPECT_EQ(*r.exit_status, 2);
    EXPECT_EQ(r.output, c.error + "\n" + kUsage);
  }
}

TEST(ParseFlagsTest, BadBooleanValueIsQuotedAsGoQuotesIt) {
  struct Case {
    std::string value;
    std::string quoted;
  } cases[] = {
      {"\a", R"("\a")"},
      {"\b", R"("\b")"},
      {"\f", R"("\f")"},
      {"\v", R"("\v")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"say \"no\\\"", R"("say \"no\\\"")"},
      {"\xff", R"("\xff")"},           // not UTF-8
      {"h\xC3\xA9", "\"h\xC3\xA9\""},  // printable rune kept
      {"\xC2\xA0", R"("\u00a0")"},     // a space other than U+0020
  };
  // Each value goes into a single "-cli=" argument, so it reaches the boolean parser unsplit,
  // including the embedded NUL of the length-given string.
  for (const auto& c : cases) {
    FlagsResult r = parseFlags(Argv({"-cli=" + c.value}));
    ASSERT_TRUE(r.exit_status.has_value()) << c.quoted;
    EXPECT_EQ(r.output, "invalid boolean value " + c.quoted + " for -cli: parse error\n" + kUsage);
  }
}

TEST(ParseFlagsTest, UsageNamesTheProgramAsInvoked) {
  // The first 25 characters are exactly "Usage of /usr/bin/tolvex:", so the path appears in full
  // as given, not cut down to a base name.
  EXPECT_EQ(UsageText("/usr/bin/tolvex").substr(0, 25), "Usage of /usr/bin/tolvex:");
}

}  // namespace
}  // namespace tolvex::plugin
