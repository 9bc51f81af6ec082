// Installs the usage-report channel into Base's service table. Kept apart
// from ReportChannel.h so that a caller needs none of the event-code names.
#pragma once

#include "Base/BaseServices.h"

// Sets services.eventReport to the report sender: events whose table says
// "direct" (run end, expert help, "Exit exception") go out on the calling
// thread, every other one is queued. The application calls it at start-up
// before SetBaseServices.
void FillReportServices(BaseServices& services);
