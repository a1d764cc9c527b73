// The composition root's steps for the seams through which lower floors
// reach the engine side of the publishing client: the refnum check of
// publishing refnums and the update queue's front-panel bindings. Entries of
// appseams.cpp's table; main thread only.
#pragma once

void AppInstallRefNumTesslineSeams();
void AppRemoveRefNumTesslineSeams();
void AppInstallFPBindingSeams();
void AppRemoveFPBindingSeams();
// The engine's host classes as CreateQXClassInstance's answer: from the
// component core's start-up step to its shutdown step (not in the table).
void AppInstallAppClassSeams();
void AppRemoveAppClassSeams();
