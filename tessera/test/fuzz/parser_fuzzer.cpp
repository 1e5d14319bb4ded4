// libFuzzer entry point of one decoder; TESSERA_FUZZ_TARGET names it (a type
// of fuzz_targets.h). Built by scripts/run-fuzzers with ASan and UBSan.
#include <ros/console.h>

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  // Refusals log a line each; printing them would be most of the run time.
  ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Fatal);
  ros::console::notifyLoggerLevelsChanged();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  return fuzz::fuzzOne<fuzz::TESSERA_FUZZ_TARGET>(data, size);
}
