// Seam steps whose higher floor's routines came last: the external-code
// function table's session conversions (server/cintseams.h) and waveform
// conversions (server/cintkqcomseams.h, the publishing side's), the archive
// code's application services (vi/archiveservices.h), the special folders'
// archive look-up (base/path.h) and the text formatting's file refnums
// (typeddata/textfileseams.h, with the byte stream's refnum resolver), for
// the table of appseams.cpp.
#pragma once

void AppInstallCIntKQCOMSeams();
void AppRemoveCIntKQCOMSeams();
void AppInstallCIntSessionSeams();
void AppRemoveCIntSessionSeams();
void AppInstallArchiveSeams();
void AppRemoveArchiveSeams();
void AppInstallSpecialDirSeams();
void AppRemoveSpecialDirSeams();
void AppInstallTextFileSeams();
void AppRemoveTextFileSeams();
