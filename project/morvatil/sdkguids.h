// Class ids of the archive handlers the helper creates.
#pragma once

#include "Common/MyGuidDef.h"

// {23170F69-40C1-278A-1000-000110070000}: the 7z format, number 7.
Z7_DEFINE_GUID(CLSID_CFormat7z, 0x23170F69, 0x40C1, 0x278A, 0x10, 0x00, 0x00, 0x01, 0x10, 0x07, 0x00, 0x00);
