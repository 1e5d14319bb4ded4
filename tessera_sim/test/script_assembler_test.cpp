// The split of a connection's text into the units the controller runs, and
// the recognition of programs: what the records and the runtime rely on,
// whatever pieces the text arrives in.

#include <gtest/gtest.h>

#include "script.h"

using tessera_sim::classify;
using tessera_sim::ScriptAssembler;
using tessera_sim::ScriptKind;

namespace
{
// Joined together, the units equal the joined pieces byte for byte, except that text of blanks
// alone yields no unit.
struct SplitCase
{
  const char* name;
  std::vector<std::string> pieces;  // as delivered by the socket
  std::vector<std::string> units;   // units recorded, end of stream included
};

// Four blocks open here (def, thread, while, if) and four lines reading end close them; elif and
// else open none. The quoted "end # not a comment" must neither close a block nor start a comment.
// It stays above kSplits, which copies it during static initialisation.
const std::string kProgram =
    "\ndef driverProg():\n  thread servoThread():\n    while True:\n      if do_brake:\n        stopj(1.0)\n"
    "      elif state == 1:\n        servoj(q, t=0.008)\n      else:\n        sync()\n      end\n    end\n  end\n"
    "  socket_open(\"127.0.0.1\", 50001) # the host\n  textmsg(\"end # not a comment\")\nend\n";

// Where a blank line goes depends on the write that brings it: in the same write as the closing
// end it stays with that program, in a later one it leads the next unit. The cut at 7 falls inside
// the name, after "\ndef dr".
const SplitCase kSplits[] = {
  { "OneStatement", { "set_flag(3,True)\n" }, { "set_flag(3,True)\n" } },
  { "TwoStatementsInOneWrite",
    { "set_flag(1,True)\nset_flag(2,False)\n" },
    { "set_flag(1,True)\n", "set_flag(2,False)\n" } },
  { "SecondaryProgram",
    { "sec io_fun():\nset_standard_digital_out(1,True)\nend\n" },
    { "sec io_fun():\nset_standard_digital_out(1,True)\nend\n" } },
  { "NestedBlocksWithLeadingNewline", { kProgram }, { kProgram } },
  { "ProgramInPiecesSplitMidLine",
    { kProgram.substr(0, 7), kProgram.substr(7, 100), kProgram.substr(107) },
    { kProgram } },
  { "TrailingBlankLinesOfOneWriteStayWithTheProgram",
    { "def p():\n  sync()\nend\n\n" },
    { "def p():\n  sync()\nend\n\n" } },
  { "BlankLinesInALaterWriteGoWithTheNextUnit",
    { "def p():\nend\n", "\n", "stopj(2.0)\n" },
    { "def p():\nend\n", "\nstopj(2.0)\n" } },
  { "CarriageReturnLineEnds", { "set_flag(1,True)\r\n" }, { "set_flag(1,True)\r\n" } },
  { "UnfinishedTextIsKeptUntilTheEnd", { "def p():\n  sync()\n" }, { "def p():\n  sync()\n" } },
  { "NoFinalNewline", { "set_payload(1.0)" }, { "set_payload(1.0)" } },
  { "OnlyBlanks", { "\n \n" }, {} },
};

class SplitTest : public ::testing::TestWithParam<SplitCase>
{
};
}  // namespace

TEST_P(SplitTest, UnitsAreTheTextAsSent)
{
  ScriptAssembler a;
  std::vector<std::string> units;
  // One assembler takes all the pieces, so a block left open by one is continued by the next.
  for (const auto& piece : GetParam().pieces)
    for (auto& u : a.feed(piece))
      units.push_back(u);
  // Text that no newline or closing end completed must come out here, such as "set_payload(1.0)".
  for (auto& u : a.finish())
    units.push_back(u);
  EXPECT_EQ(units, GetParam().units);
}

// The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Script, SplitTest, ::testing::ValuesIn(kSplits),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(Script, ProgramsAreRecognisedByTheirFirstLine)
{
  EXPECT_EQ(classify(kProgram).kind, ScriptKind::Program);
  EXPECT_EQ(classify(kProgram).name, "driverProg");
  EXPECT_EQ(classify("\ndef driveRobotLowBandwidthTrajectory():\nend\n\n").name, "driveRobotLowBandwidthTrajectory");
  EXPECT_EQ(classify("sec io_fun():\nend\n").kind, ScriptKind::Secondary);
  EXPECT_EQ(classify("sec io_fun():\nend\n").name, "io_fun");
  EXPECT_EQ(classify("set_flag(3,True)\n").kind, ScriptKind::Statement);
  // The commented def is passed over, so stopj(1) decides the kind.
  EXPECT_EQ(classify("  # def commented():\nstopj(1)\n").kind, ScriptKind::Statement);
}
