// Seam steps whose higher floor's routines came last: the external-code
// function table's session conversions (server/cintseams.h) and waveform
// conversions (server/cintkqcomseams.h, the publishing side's), the archive
// code's application services (vi/archiveservices.h), the refnum objects'
// disposal of attached sessions (server/refobjseams.h), the special folders'
// archive look-up (base/path.h) and the text formatting's file refnums
// (typeddata/textfileseams.h) and the byte stream's refnum resolver
// (mgsource/files/bytestreamseams.h), for the table of appseams.cpp.
#pragma once

void AppInstallCIntKQCOMSeams();
void AppRemoveCIntKQCOMSeams();
void AppInstallCIntSessionSeams();
void AppRemoveCIntSessionSeams();
void AppInstallRefObjSessionSeams();
void AppRemoveRefObjSessionSeams();
void AppInstallArchiveSeams();
void AppRemoveArchiveSeams();
void AppInstallSpecialDirSeams();
void AppRemoveSpecialDirSeams();
void AppInstallTextFileSeams();
void AppRemoveTextFileSeams();
void AppInstallByteStreamSeams();
void AppRemoveByteStreamSeams();
