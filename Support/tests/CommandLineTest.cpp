#include "support/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// What a program taking --verbose, --models DIR and operands makes of its
// arguments, one word a step: "verbose", "models=DIR", "operand=X", or the
// problem that ends the reading.
std::string read(std::vector<std::string_view> given) {
  support::Arguments args(given);
  std::string seen;
  const auto say = [&seen](std::string_view what) { seen += (seen.empty() ? "" : " ") + std::string(what); };
  while (args.next()) {
    if (args.is_help()) {
      say("help");
    } else if (args.is("--verbose")) {
      say("verbose");
    } else if (args.is_with_value("--models")) {
      const auto folder = args.value();
      if (!folder) {
        say("[" + support::missing_value("--models") + "]");
        break;
      }
      say("models=" + std::string(*folder));
    } else if (args.is_operand()) {
      say("operand=" + std::string(args.current()));
    } else {
      say("[" + args.unknown() + "]");
      break;
    }
  }
  return seen;
}

TEST(Arguments, ReadsOptionsValuesAndOperandsAsEveryProgramDoes) {
  const struct {
    std::vector<std::string_view> given;
    std::string_view read;
  } cases[] = {
      {{}, ""},
      {{"a", "--verbose", "b"}, "operand=a verbose operand=b"},
      {{"--help"}, "help"},
      {{"-h", "x"}, "help operand=x"},
      // "--" ends the options; it is no operand itself.
      {{"--"}, ""},
      {{"--", "--help", "-h", "--verbose", "-x", "--models", "-", "--"},
       "operand=--help operand=-h operand=--verbose operand=-x operand=--models operand=- operand=--"},
      {{"--verbose", "--", "a"}, "verbose operand=a"},
      // A value is the next argument as it is.
      {{"--models", "-my-models"}, "models=-my-models"},
      {{"--models", "--help"}, "models=--help"},
      {{"--models", "--", "--verbose"}, "models=-- verbose"},
      {{"--models", "--", "--", "--verbose"}, "models=-- operand=--verbose"},
      {{"--models", ""}, "models="},
      {{"--models=-x"}, "models=-x"},
      {{"--models=a=b", "c"}, "models=a=b operand=c"},
      {{"--models="}, "models="},
      {{"--models"}, "[option '--models' needs a value]"},
      {{"--verbose", "--models"}, "verbose [option '--models' needs a value]"},
      // An operand may be "-" (standard input, by custom); after "--" it may begin with "-".
      {{"-"}, "operand=-"},
      {{"--", "-take.wav"}, "operand=-take.wav"},
      // What is no option the program takes is named, as an option only before "--".
      {{"-take.wav"}, "[unknown option '-take.wav']"},
      {{"--verbose=1"}, "[unknown option '--verbose=1']"},
      {{"--modelsx"}, "[unknown option '--modelsx']"},
      {{"--model"}, "[unknown option '--model']"},
      {{"---"}, "[unknown option '---']"},
  };
  for (const auto& c : cases) {
    std::string given;
    for (const auto argument : c.given) given += "'" + std::string(argument) + "' ";
    EXPECT_EQ(read(c.given), c.read) << given;
  }
}

TEST(Arguments, ReadsArgvPastTheProgramName) {
  const char* const argv[] = {"program", "--", "--verbose", nullptr};
  support::Arguments args(3, argv);
  ASSERT_TRUE(args.next());
  EXPECT_EQ(args.current(), "--verbose");
  EXPECT_TRUE(args.is_operand());
  EXPECT_FALSE(args.is("--verbose"));
  EXPECT_EQ(args.unknown(), "unexpected argument '--verbose'");
  EXPECT_FALSE(args.next());
  EXPECT_FALSE(args.next());
}

TEST(Arguments, TakesTheJoinedFormOnlyForLongOptions) {
  const std::string_view given[] = {"-o=x", "-o", "y"};
  support::Arguments args(given);
  ASSERT_TRUE(args.next());
  EXPECT_FALSE(args.is_with_value("-o"));
  ASSERT_TRUE(args.next());
  ASSERT_TRUE(args.is_with_value("-o"));
  EXPECT_EQ(args.value(), "y");
  EXPECT_FALSE(args.next());
}

// An option of two values takes the two arguments after it as they are, also
// one that looks like a long option joined to its value; joined itself, its
// first value is after its "=" and the second the argument after it.
TEST(Arguments, AnOptionOfTwoValuesTakesTheNextArgumentsAsTheyAre) {
  const struct {
    std::vector<std::string_view> given;
    std::vector<std::string_view> values;
  } cases[] = {
      {{"--offer", "--type=text", "file", "x"}, {"--type=text", "file"}},
      {{"--offer=--type=text", "file", "x"}, {"--type=text", "file"}},
  };
  for (const auto& c : cases) {
    support::Arguments args(c.given);
    ASSERT_TRUE(args.next());
    ASSERT_TRUE(args.is_with_value("--offer"));
    for (const std::string_view value : c.values) EXPECT_EQ(args.value(), value) << c.given[0];
    ASSERT_TRUE(args.next());
    EXPECT_EQ(args.current(), "x");
    EXPECT_FALSE(args.next());
  }
}

// A program hands the arguments after its command to the command's own
// reader: a "--" before the command keeps them operands there.
TEST(Arguments, TheRestForACommandKeepsTheEndOfTheOptions) {
  const struct {
    std::vector<std::string_view> given;
    std::string commandReads;
  } cases[] = {
      {{"info", "--verbose", "x"}, "verbose operand=x"},
      {{"--", "info", "--verbose", "x"}, "operand=--verbose operand=x"},
      {{"info", "--", "--verbose"}, "operand=--verbose"},
      {{"--", "info", "--", "x"}, "operand=-- operand=x"},
      {{"info"}, ""},
  };
  for (const auto& c : cases) {
    support::Arguments args(c.given);
    ASSERT_TRUE(args.next());
    EXPECT_EQ(args.current(), "info");
    EXPECT_EQ(read(args.rest()), c.commandReads) << c.given[0];
  }
}

}  // namespace
