// The one unit that gives the archive library's interface GUIDs their storage,
// together with the class id of its 7z handler.
#include "StdAfx.h"

#include "Common/MyInitGuid.h"

#include "7zip/ICoder.h"
#include "7zip/IPassword.h"
#include "7zip/IProgress.h"
#include "7zip/IStream.h"
#include "7zip/Archive/IArchive.h"
#include "7zip/Common/CreateCoder.h"
#include "7zip/Archive/IArchive.h"

#include "sdkguids.h"

// The archive exports compare requested class ids against this base; its
// storage lives here with the others.
Z7_DEFINE_GUID(CLSID_CArchiveHandler, k_7zip_GUID_Data1, k_7zip_GUID_Data2, k_7zip_GUID_Data3_Common, 0x10, 0x00,
               0x00, 0x01, 0x10, 0x00, 0x00, 0x00);
