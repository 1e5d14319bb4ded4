/*
 * Fills the dashboard settings from three private node parameters, passing the range from
 * timeoutSeconds() along with both timeouts.
 */
#include "tessera/ros/dashboard_settings.h"

#include "tessera/node_args.h"

DashboardSettings readDashboardSettings(ParamReader& params)
{
  DashboardSettings settings;
  params.get("~dashboard_timeout", settings.answer_timeout, timeoutSeconds());
  params.get("~dashboard_bring_up", settings.bring_up);
  params.get("~dashboard_bring_up_timeout", settings.bring_up_timeout, timeoutSeconds());
  return settings;
}
