// After a crash: asks the player what happened, stores the description beside
// the dump and uploads dump, description and log; reads the crash globals.
#pragma once

void ReportCrash();
