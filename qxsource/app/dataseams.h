// The seam steps of typed data: each installs the higher floors' routines
// into one ...Seams table of the typed-data floor (appseams.cpp runs them).
#pragma once

void AppInstallEventCodeSeams();
void AppRemoveEventCodeSeams();
void AppInstallChartExtraInfoSeams();
void AppRemoveChartExtraInfoSeams();
void AppInstallOMClassSeams();
void AppRemoveOMClassSeams();
void AppInstallGenRefnumFlatSeams();
void AppRemoveGenRefnumFlatSeams();
// Named refnums (VISA, IVI, generic tag) and the sessions of generic
// refnums, for the data operations' copies, conversions and saved forms.
void AppInstallRefnumSeams();
void AppRemoveRefnumSeams();
