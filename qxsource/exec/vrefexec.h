// The VI Server's execution seams served by the execution system: reserving,
// running and resetting data spaces and the proxy callers of references.
//
//     QXInstallVIServerExecSeams();   // start-up, after InitExec, before references are used
#pragma once

void QXInstallVIServerExecSeams();
