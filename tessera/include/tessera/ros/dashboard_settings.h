#pragma once

#include "tessera/node_parameters.h"

// The node's dashboard settings (node_parameters.h).
struct DashboardSettings
{
  // How long a dashboard command waits for its answer, s ("~dashboard_timeout").
  double answer_timeout = nodeParameters().dashboard_timeout.fallback;
  // Power the arm on and release its brakes at start-up ("~dashboard_bring_up").
  bool bring_up = nodeParameters().dashboard_bring_up.fallback;
  // How long the bring-up may take, s ("~dashboard_bring_up_timeout").
  double bring_up_timeout = nodeParameters().dashboard_bring_up_timeout.fallback;
};
