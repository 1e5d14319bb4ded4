// Motion and controller time: every one of these takes at least one
// controller step, and the motions as long as the arm takes to carry them
// out (motion.h).

#include <limits>

#include "builtins.h"
#include "log.h"
#include "program.h"
#include "runtime.h"

namespace tessera_sim
{
namespace
{
using urscript::kEveryGeneration;
using urscript::kGeneration1;
using urscript::kGeneration3;
using urscript::kGeneration5;
using urscript::Value;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The parameters of movej and speedj the controller's own defaults fill in.
constexpr double kMovejAcceleration = 1.4;  // rad/s²
constexpr double kMovejSpeed = 1.05;        // rad/s

// Waits until `done` says so, a step at a time (one at least).
template <typename Done>
bool waitUntil(Call& c, Done done)
{
  do
  {
    if (!c.wait(1))
      return false;
  } while (!done());
  return true;
}

bool servoj(Call& c)
{
  Joints q;
  double t = 0.008, ignored;
  if (!c.joints(0, q) || (c.given(1) && !c.number(1, ignored)) || (c.given(2) && !c.number(2, ignored)) ||
      (c.given(3) && !c.number(3, t, 0.0, 1e6)))
    return false;
  // The controller's ranges.
  if (c.builtin.parameters.size() > 5 &&
      ((c.given(4) && !c.number(4, ignored, 0.03, 0.2)) || (c.given(5) && !c.number(5, ignored, 100, 2000))))
    return false;
  // The target moves over the whole steps the call takes, at the speed
  // scaling: under a slider below 1 the call lasts as much longer as its
  // motion does, so that a program that keeps time by its servoj calls runs
  // its own clock at the controller's pace (and holds at a scaling of 0).
  Arm& arm = c.runtime.arm();
  const int64_t steps = c.stepsFor(t);
  const double duration = static_cast<double>(steps) * c.runtime.period();
  const double began = arm.motionTime();
  arm.servo(q, duration);
  c.runtime.recorder().servo(q);
  if (!c.wait(steps))
    return false;
  // A millisecond's slack for the arm's grid, far below a step.
  while (arm.motionTime() - began < duration - 0.0015)
    if (!c.wait(1))
      return false;
  return true;
}

bool stopj(Call& c)
{
  double a = 0.0;
  if (!c.number(0, a, 1e-9, kInfinity))
    return false;
  ArmSnapshot at;
  const bool braking = c.runtime.arm().brake(a, &at);
  // Recorded with the state it was given in: a thread held back between a
  // look at the arm and the brake would record the arm where it no longer was.
  c.runtime.recorder().brake(at.time, at.q_target, at.qd_target);
  logLine("program " + c.program.name() + ": stopj(" + c.args[0].text() + ") at " + urscript::where(c.at));
  if (!braking)
    return c.wait(1);
  return waitUntil(c, [&] { return c.runtime.arm().atRest(); });
}

bool speedj(Call& c)
{
  Joints qd;
  double a = 0.0, t = 0.0;
  if (!c.joints(0, qd) || !c.number(1, a, 1e-9, kInfinity) || (c.given(2) && !c.number(2, t, 0.0, 1e6)))
    return false;
  const bool moving = c.runtime.arm().speed(qd, a);
  if (t > 0)
    return c.wait(c.stepsFor(t));
  // Without a time, until the joints have their speeds.
  return moving ? waitUntil(c, [&] { return c.runtime.arm().speedReached(); }) : c.wait(1);
}

bool movej(Call& c)
{
  Joints q;
  double a = kMovejAcceleration, v = kMovejSpeed, t = 0.0, r = 0.0;
  if (!c.joints(0, q) || (c.given(1) && !c.number(1, a, 1e-9, kInfinity)) ||
      (c.given(2) && !c.number(2, v, 1e-9, kInfinity)) || (c.given(3) && !c.number(3, t, 0.0, 1e6)) ||
      (c.given(4) && !c.number(4, r, 0.0, kInfinity)))
    return false;
  const bool moving = c.runtime.arm().move(q, a, v, t);
  // Returns once the arm is there: blends (r) are not simulated.
  return moving ? waitUntil(c, [&] { return c.runtime.arm().atRest(); }) : c.wait(1);
}

bool sync(Call& c)
{
  return c.wait(1);
}

bool sleep(Call& c)
{
  double t = 0.0;
  return c.number(0, t, 0.0, 1e6) && c.wait(c.stepsFor(t));
}

bool actualJoints(Call& c)
{
  c.result = jointList(c.runtime.arm().actual());
  return true;
}

bool actualSpeeds(Call& c)
{
  c.result = jointList(c.runtime.arm().velocity());
  return true;
}

bool targetJoints(Call& c)
{
  c.result = jointList(c.runtime.arm().target());
  return true;
}
}  // namespace

std::vector<urscript::Builtin> motionBuiltins()
{
  // Takes time, moves the arm.
  return {
    { "servoj", kGeneration1, { { "q", true }, { "a", false }, { "v", false }, { "t", false } }, true, true, servoj },
    { "servoj",
      kGeneration3 | kGeneration5,
      { { "q", true }, { "a", false }, { "v", false }, { "t", false }, { "lookahead_time", false }, { "gain", false } },
      true,
      true,
      servoj },
    { "stopj", kEveryGeneration, { { "a", true } }, true, true, stopj },
    { "speedj", kEveryGeneration, { { "qd", true }, { "a", true }, { "t", false } }, true, true, speedj },
    { "movej",
      kEveryGeneration,
      { { "q", true }, { "a", false }, { "v", false }, { "t", false }, { "r", false } },
      true,
      true,
      movej },
    { "sync", kEveryGeneration, {}, true, false, sync },
    { "sleep", kEveryGeneration, { { "t", true } }, true, false, sleep },
    { "get_actual_joint_positions", kEveryGeneration, {}, false, false, actualJoints },
    { "get_target_joint_positions", kEveryGeneration, {}, false, false, targetJoints },
    { "get_actual_joint_speeds", kEveryGeneration, {}, false, false, actualSpeeds },
  };
}
}  // namespace tessera_sim
