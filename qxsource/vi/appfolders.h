// The application's folder table (InitAppFolders): folders derived from the
// application folder, the user data folder "<osdatadir>"/"Quorvex Data"
// (made when missing), the temporary folder, the status log file, the
// shared folder "C:\KQ-RT\SYSTEM\SHARED"; and the names of the five palette
// sets. Main thread only (start-up and shutdown).
#pragma once

#include "qxapi/paths.h"
#include "qxtypes.h"

enum AppFolderId : int32 {
    kFolderApp,
    kFolderVILib,
    kFolderBlocks,
    kFolderControlLib,
    kFolderHelp,
    kFolderProject,
    kFolderTemplates,
    kFolderUserData,
    kFolderTemp,
    kFolderMenus,
    kFolderRTMenus,
    kFolderPDA,
    kFolderRemoteVIs,
    kFolderStatusLog,
    kFolderExamples,
    kFolderData,
    kFolderShared,
    kAppFolderCount
};

// Builds the table; 0, or 2 when memory is short. A folder that cannot be
// found stays empty (null).
MgErr InitAppFolders();
void DisposeAppFolders(); // idempotent
// The folder's path (not copied); null when unset.
Path AppFolder(AppFolderId id);
// The status log file: "statusLogPath" when set, else the table's.
Path AppStatusLogPath();

enum AppPaletteSet : int32 { kPaletteCurrent, kPaletteDefault, kPalette342, kPalette341, kPalette343, kPaletteCount };
// The palette set names (C strings) after InitAppFolders.
const char* AppPaletteSetName(AppPaletteSet which);
