// The composition root's step for the dialogs that clumps post to the main
// thread: a one-button, two-button or convert dialog of a clump whose VI (or
// a caller) a remote front panel controls is shown on that panel, and its
// answer comes back into the posted block. Entry of appseams.cpp's table.
#pragma once

void AppInstallRemoteDialogSeams();
void AppRemoveRemoteDialogSeams();
