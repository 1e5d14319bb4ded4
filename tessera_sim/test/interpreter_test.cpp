// The URScript interpreter in one process, on the real runtime, arm and
// clock: what a program that does not compile is refused with, and what a
// program that runs does (values, scopes, threads and their interleaving,
// controller time, runtime errors, the arm's motions).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arm.h"
#include "record.h"
#include "runtime.h"
#include "script.h"
#include "support.h"

using sim_test::waitFor;
using tessera_sim::Arm;
using tessera_sim::ControllerVersion;
using tessera_sim::Joints;
using tessera_sim::Recorder;
using tessera_sim::Runtime;
using tessera_sim::RuntimeConfig;

namespace
{
const Joints kStart = { 0.125, -1.5, 1.25, -1.375, -1.5625, 0.5 };

ControllerVersion version(const std::string& text)
{
  ControllerVersion v;
  EXPECT_TRUE(ControllerVersion::parse(text, v)) << text;
  return v;
}

// A controller of one version: its arm, its records and its runtime, with
// the program text given as the controller's ports would hand it on.
struct Controller
{
  explicit Controller(const std::string& v = "3.5")
    : arm(version(v), kStart, 0.0), runtime(RuntimeConfig{ version(v), "127.0.0.1", arm.origin() }, arm, recorder)
  {
  }

  void submit(const std::string& text)
  {
    runtime.submit(30002, text);
  }

  // The event of the unit named `name` that contains `what`, once there is one.
  std::string eventOf(const std::string& name, const std::string& what,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
  {
    std::string found;
    waitFor(
        [&] {
          for (const auto& e : recorder.events())
            if (e.program == name && e.what.find(what) != std::string::npos)
              found = e.what;
          return !found.empty();
        },
        "the event '" + what + "' of " + name, timeout);
    return found;
  }

  // Runs `text`, a program named `name`, to its end; the event it ended with.
  std::string run(const std::string& name, const std::string& text)
  {
    submit(text);
    return eventOf(name, "ended: ");
  }

  std::vector<std::string> texts()
  {
    std::vector<std::string> out;
    for (const auto& t : recorder.texts())
      out.push_back(t.text);
    return out;
  }

  Arm arm;
  Recorder recorder;
  Runtime runtime;
};

struct Refusal
{
  const char* name;
  const char* version;
  const char* text;
  const char* error;  // the event after "refused: "
};

// Each refused before any of it runs: the textmsg first in each never runs.
const Refusal kRefusals[] = {
  { "UnclosedParenthesis", "3.5", "def p():\n  textmsg(\"ran\")\n  x = (1 + 2\n  sync()\nend\n",
    "line 4, column 3: expected ')' to close the '(' at line 3, column 7, found 'sync'" },
  { "ConditionWithoutColon", "3.5", "def p():\n  textmsg(\"ran\")\n  if 1 > 0\n    sync()\n  end\nend\n",
    "line 3, column 11: expected ':' after the condition of 'if', found the end of the line" },
  { "UnterminatedString", "3.5", "def p():\n  textmsg(\"ran)\nend\n",
    "line 2, column 11: a string without its closing \"" },
  { "MissingEnd", "3.5", "def p():\n  textmsg(\"ran\")\n  while True:\n    sync()\nend\n",
    "line 6, column 1: expected 'end' of the 'def' at line 1, column 1, found the end of the text" },
  { "PositionalAfterKeyword", "3.5", "movej([0, 0, 0, 0, 0, 0], a=1.2, 0.5)",
    "line 1, column 34: a positional argument after the keyword argument 'a'" },
  { "UnknownFunction", "3.5", "def p():\n  textmsg(\"ran\")\n  movel([0, 0, 0, 0, 0, 0])\nend\n",
    "line 3, column 3: unknown function 'movel'" },
  { "KeywordTheGenerationLacks", "1.8",
    "def p():\n  textmsg(\"ran\")\n  servoj(get_actual_joint_positions(), t=0.008, gain=300)\nend\n",
    "line 3, column 49: 'servoj' has no parameter 'gain' on a 1.x controller; its parameters: q, a, v, t" },
  { "MissingArgument", "3.5", "def p():\n  textmsg(\"ran\")\n  stopj()\nend\n",
    "line 3, column 3: 'stopj' needs its parameter 'a' (a)" },
  { "VariableNeverAssigned", "3.5", "def p():\n  textmsg(\"ran\")\n  y = x + 1\nend\n",
    "line 3, column 7: 'x' is not a variable of this program: nothing assigns it" },
  { "BreakOutsideALoop", "3.5", "def p():\n  textmsg(\"ran\")\n  break\nend\n",
    "line 3, column 3: 'break' outside a 'while' loop" },
  { "ThreadCalledAsAFunction", "3.5", "def p():\n  thread t():\n    sync()\n  end\n  textmsg(\"ran\")\n  t()\nend\n",
    "line 6, column 3: 't' is a thread: start it with 'run t()'" },
  { "FunctionInsideABlock", "3.5", "def p():\n  textmsg(\"ran\")\n  if True:\n    def f():\n    end\n  end\nend\n",
    "line 4, column 5: 'def' here: functions and threads are defined at the program's own level, not inside a block or "
    "another function" },
  { "TimeInASecondaryProgram", "3.5", "sec p():\n  textmsg(\"ran\")\n  sleep(1)\nend\n",
    "line 3, column 3: 'sleep' takes controller time, which a secondary program cannot" },
};

class RefusalTest : public ::testing::TestWithParam<Refusal>
{
};
}  // namespace

TEST_P(RefusalTest, SaysWhereAndWhatAndRunsNothing)
{
  const Refusal& c = GetParam();
  Controller controller(c.version);
  const std::string name = tessera_sim::classify(c.text).kind == tessera_sim::ScriptKind::Statement ?
                               tessera_sim::trim(c.text) :
                               tessera_sim::classify(c.text).name;
  controller.submit(c.text);
  EXPECT_EQ(controller.eventOf(name, "refused: "), std::string("refused: ") + c.error);
  EXPECT_TRUE(controller.texts().empty()) << "nothing of it ran";
  EXPECT_FALSE(controller.runtime.programRunning());
}

INSTANTIATE_TEST_SUITE_P(Programs, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(Interpreter, RefusedProgramLeavesTheRunningOneAlone)
{
  Controller c;
  c.submit("def keeps():\n  while True:\n    sync()\n  end\nend\n");
  ASSERT_TRUE(c.runtime.programRunning());
  c.submit("textmsg(\"a\"");
  EXPECT_NE(c.eventOf("textmsg(\"a\"", "refused: "), "");
  EXPECT_EQ(c.runtime.runningProgram(), "keeps");
}

TEST(Interpreter, NumbersListsAndOperators)
{
  Controller c;
  EXPECT_EQ(c.run("p", "def p():\n"
                       "  textmsg(7 / 2)\n"                      // a float, whatever the operands
                       "  textmsg(1570796 / 1000000)\n"          // the servo program's decode
                       "  textmsg(7 % 3, -7 % 3)\n"              //
                       "  textmsg(2 * 3 + 1, -2.5 * 2)\n"        //
                       "  textmsg(True and not False, 1 < 2)\n"  //
                       "  textmsg(True xor True)\n"              //
                       "  textmsg(pow(2, 3), sqrt(16))\n"        //
                       "  textmsg(floor(-1.5), norm([3, 4]))\n"  //
                       "  a = [1, 2, [3, 4]]\n"
                       "  b = a\n"
                       "  b[0] = 9\n"
                       "  b[2][1] = 8\n"
                       "  textmsg(a, b)\n"  // a list is a value: b is a copy
                       "end\n"),
            "ended: finished");
  EXPECT_EQ(c.texts(), (std::vector<std::string>{ "3.5", "1.570796", "1-1", "7-5", "TrueTrue", "False", "84", "-25",
                                                  "[1, 2, [3, 4]][9, 2, [3, 8]]" }));
}

// A variable assigned at the program's own level is global; in a function a
// variable it assigns is its own unless a global of that name exists, and
// `local` makes it its own anyway.
TEST(Interpreter, ScopesAreTheControllers)
{
  Controller c;
  EXPECT_EQ(c.run("p", "def p():\n"
                       "  g = 1\n"
                       "  def assigns_new():\n"
                       "    x = 5\n"
                       "    return x\n"
                       "  end\n"
                       "  def assigns_global():\n"
                       "    g = 2\n"
                       "  end\n"
                       "  def declares_local():\n"
                       "    local g = 7\n"
                       "    return g\n"
                       "  end\n"
                       "  def declares_global():\n"
                       "    global h = 3\n"
                       "  end\n"
                       "  textmsg(assigns_new())\n"
                       "  assigns_global()\n"
                       "  textmsg(g)\n"
                       "  textmsg(declares_local(), g)\n"
                       "  declares_global()\n"
                       "  textmsg(h)\n"
                       "end\n"),
            "ended: finished");
  EXPECT_EQ(c.texts(), (std::vector<std::string>{ "5", "2", "72", "3" }));
}

// Threads run one at a time, in the order they were started, each until a
// call that takes controller time; `join` returns the step after the thread
// ended.
TEST(Interpreter, ThreadsInterleaveAtCallsThatTakeControllerTime)
{
  Controller c;
  EXPECT_EQ(c.run("p", "def p():\n"
                       "  thread worker():\n"
                       "    textmsg(\"w1\")\n"
                       "    sync()\n"
                       "    textmsg(\"w2\")\n"
                       "  end\n"
                       "  t = run worker()\n"
                       "  textmsg(\"m1\")\n"
                       "  sync()\n"
                       "  textmsg(\"m2\")\n"
                       "  join t\n"
                       "  textmsg(\"m3\")\n"
                       "end\n"),
            "ended: finished");
  EXPECT_EQ(c.texts(), (std::vector<std::string>{ "m1", "w1", "m2", "w2", "m3" }));
}

TEST(Interpreter, ControllerTimeIsWholeControlPeriods)
{
  for (const char* v : { "3.5", "5.1" })
  {
    SCOPED_TRACE(v);
    Controller c(v);
    EXPECT_EQ(c.run("p", "def p():\n  textmsg(\"a\")\n  sleep(0.1)\n  textmsg(\"b\")\nend\n"), "ended: finished");
    const auto texts = c.recorder.texts();
    ASSERT_EQ(texts.size(), 2u);
    // From within the step it began in to the start of the step 0.1 s later
    // (13 of 8 ms, 50 of 2 ms): at least that less one period.
    const double period = std::string(v) == "5.1" ? 0.002 : 0.008;
    EXPECT_GE(texts[1].t - texts[0].t, 0.1 - period);
  }
}

TEST(Interpreter, KilledThreadEndsAtItsWaitAndCriticalSectionsTakeNoTime)
{
  Controller c;
  EXPECT_EQ(c.run("p", "def p():\n"
                       "  thread ticker():\n"
                       "    while True:\n"
                       "      textmsg(\"tick\")\n"
                       "      sleep(0.05)\n"
                       "    end\n"
                       "  end\n"
                       "  t = run ticker()\n"
                       "  sleep(0.12)\n"
                       "  kill t\n"
                       "  sleep(0.2)\n"
                       "  textmsg(\"done\")\n"
                       "end\n"),
            "ended: finished");
  auto texts = c.texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "done");
  const auto ticks = std::count(texts.begin(), texts.end(), "tick");
  EXPECT_GE(ticks, 1);
  EXPECT_LE(ticks, 3) << "none after the kill";

  Controller d;
  EXPECT_EQ(d.run("q", "def q():\n  enter_critical\n  sync()\n  exit_critical\nend\n"),
            "ended: runtime error at line 3, column 3: 'sync' takes controller time, which a critical section cannot "
            "(entered at line 2, column 3)");
}

// A runtime error in any thread stops the whole program, and says where.
TEST(Interpreter, RuntimeErrorStopsEveryThreadAndSaysWhere)
{
  struct Case
  {
    const char* text;
    const char* end;
  };
  const Case cases[] = {
    { "def p():\n  thread t():\n    a = [1, 2, 3]\n    textmsg(a[3])\n  end\n  run t()\n  sleep(0.5)\n  "
      "textmsg(\"after\")\nend\n",
      "ended: runtime error at line 4, column 15: index 3 is outside a list of 3 elements" },
    { "def p():\n  x = 0\n  textmsg(1 / x)\nend\n", "ended: runtime error at line 3, column 13: division by zero" },
    { "def p():\n  if 1:\n    textmsg(\"after\")\n  end\nend\n",
      "ended: runtime error at line 2, column 6: the condition of 'if' is an integer (1), not True or False" },
    { "def p():\n  y = z\n  z = 1\nend\n",
      "ended: runtime error at line 2, column 7: 'z' is used before it is assigned" },
    { "def p():\n  movej([0, 0, 0, 0, 0], a=1.2)\nend\n",
      "ended: runtime error at line 2, column 3: movej: q must be a list of 6 joint values, not a list of 5" },
  };
  for (const Case& k : cases)
  {
    SCOPED_TRACE(k.text);
    Controller c;
    EXPECT_EQ(c.run("p", k.text), k.end);
    EXPECT_TRUE(c.texts().empty()) << "nothing after the error ran";
  }
}

// A loop that never takes controller time is preempted every step: the other
// threads run on, and the program can be halted.
TEST(Interpreter, EndlessLoopWithoutTimeNeitherHangsNorStarvesTheOthers)
{
  Controller c;
  c.submit("def busy():\n"
           "  thread other():\n"
           "    while True:\n"
           "      textmsg(\"other\")\n"
           "      sync()\n"
           "    end\n"
           "  end\n"
           "  run other()\n"
           "  x = 0\n"
           "  while True:\n"
           "    x = x + 1\n"
           "  end\n"
           "end\n");
  EXPECT_TRUE(waitFor([&] { return c.texts().size() >= 3; }, "the other thread to run on"));
  c.runtime.stopProgram("stopped by the test");
  EXPECT_EQ(c.eventOf("busy", "ended: "), "ended: halted: stopped by the test");
}

namespace
{
double gap(const Joints& a, const Joints& b)
{
  double d = 0;
  for (size_t j = 0; j < 6; ++j)
    d = std::max(d, std::fabs(a[j] - b[j]));
  return d;
}
}  // namespace

// movej ends where it was sent, after as long as the move of its leading
// joint takes; stopj(a) brakes at a, and a program that ends while the arm
// moves stops it at the joints' limits.
TEST(Interpreter, MotionsTakeAsLongAsTheArmTakes)
{
  {
    Controller c;
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(c.run("movej([0.5, -1.5, 1.25, -1.375, -1.5625, 0.5], a=1.4, v=1.05)",
                    "movej([0.5, -1.5, 1.25, -1.375, -1.5625, 0.5], a=1.4, v=1.05)"),
              "ended: finished");
    EXPECT_EQ(c.arm.target(), (Joints{ 0.5, -1.5, 1.25, -1.375, -1.5625, 0.5 }));
    // 0.375 rad at 1.4 rad/s² without reaching 1.05 rad/s: 2·sqrt(0.375/1.4).
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count(),
              2 * std::sqrt(0.375 / 1.4));
  }
  {
    Controller c;
    EXPECT_EQ(c.run("p", "def p():\n  speedj([0.5, 0, 0, 0, 0, 0], 5.0, 0.3)\n  stopj(1.0)\nend\n"), "ended: finished");
    const auto brakes = c.recorder.brakes();
    ASSERT_EQ(brakes.size(), 1u);
    EXPECT_NEAR(brakes[0].qd[0], 0.5, 1e-9) << "at the speed speedj asked for";
    EXPECT_NEAR(c.arm.target()[0] - brakes[0].q[0], 0.5 * 0.5 / 2, 1e-3) << "braked at 1 rad/s²";
  }
  {
    Controller c;
    EXPECT_EQ(c.run("speedj([0.5, 0, 0, 0, 0, 0], 5.0, 0.3)", "speedj([0.5, 0, 0, 0, 0, 0], 5.0, 0.3)"),
              "ended: finished");
    EXPECT_TRUE(c.arm.atRest());
    // 0.025 rad speeding up, 0.5 rad/s for the rest of about 0.3 s (38 steps
    // from within the first), then a stop at 40 rad/s² (3 mrad).
    const double moved = c.arm.target()[0] - kStart[0];
    EXPECT_GT(moved, 0.025 + 0.5 * (0.296 - 0.1));
    EXPECT_LT(moved, 0.2) << "not a stop at 1 rad/s², which alone would take 0.125 rad";
    EXPECT_LT(gap(c.arm.target(), kStart), 0.2);
  }
}
