// The VI Server's seam step (vrefseams_app.cpp): the table that
// qxsource/conn/vrefseams.h declares, filled with the execution system's
// services, the host connection's, the front-panel
// observers' and the TCP VI Server's, for the table of appseams.cpp.
#pragma once

void AppInstallVIServerSeams();
void AppRemoveVIServerSeams();
// ThisApp's VI and application members (qxsource/conn/vimemberseams.h): the
// VI Server's member modules on the servers' floor.
void AppInstallVIServerMemberSeams();
void AppRemoveVIServerMemberSeams();
