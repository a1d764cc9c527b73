// The seam steps of typed data and the VI floor: each installs the higher
// floors' routines into one ...Seams table of those floors (appseams.cpp
// runs them).
#pragma once

void AppInstallGenCodeSeams();
void AppRemoveGenCodeSeams();
void AppInstallOpenSeams();
void AppRemoveOpenSeams();
// Whether the application's open and run are the installed table.
bool AppOpenSeamsOwn();
void AppInstallQuitSeams();
void AppRemoveQuitSeams();
void AppInstallLinkerSeams();
void AppRemoveLinkerSeams();
void AppInstallDataSpaceSeams();
void AppRemoveDataSpaceSeams();
// The VI floor's tags through diagram I/O's tagged data (vi/vitagseams.h).
void AppInstallVITagSeams();
void AppRemoveVITagSeams();
