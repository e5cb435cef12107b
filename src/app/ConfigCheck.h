// --check-config: reads the settings folder as a start would, says on standard output what the
// start would say of each file and value, and gives the exit status: kExitOk when the service
// could start with these settings, kExitFailed when not. Opens no port and starts nothing.
#pragma once

#include "app/CommandLine.h"

int CheckConfig(const TRunOptions& options);
