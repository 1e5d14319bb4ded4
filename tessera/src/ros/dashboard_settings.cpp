#include "tessera/ros/dashboard_settings.h"

#include "tessera/node_args.h"

DashboardSettings readDashboardSettings()
{
  DashboardSettings settings;
  ParamReader params;
  params.get("~dashboard_timeout", settings.answer_timeout, timeoutSeconds());
  params.get("~dashboard_bring_up", settings.bring_up);
  params.get("~dashboard_bring_up_timeout", settings.bring_up_timeout, timeoutSeconds());
  params.exitIfRefused();
  return settings;
}
