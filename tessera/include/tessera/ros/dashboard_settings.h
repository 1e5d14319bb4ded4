#pragma once

class ParamReader;

// The node's dashboard settings, from its private parameters.
struct DashboardSettings
{
  // "~dashboard_timeout": how long a dashboard command waits for its answer, s.
  double answer_timeout = 5.0;
  // "~dashboard_bring_up": power the arm on and release its brakes at start-up.
  bool bring_up = false;
  // "~dashboard_bring_up_timeout": how long the bring-up may take, s.
  double bring_up_timeout = 60.0;
};

// Main thread, after ros::init, with the node's other parameters. A value of
// the wrong type or out of range is refused through `params` (one error line
// naming it and what is allowed), and start-up then ends with status 1: the
// arm is never brought up on a setting nobody meant.
DashboardSettings readDashboardSettings(ParamReader& params);
