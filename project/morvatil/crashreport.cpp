#include "crashreport.h"

void ReportCrash() {}
