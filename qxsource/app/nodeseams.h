// The composition root's step for the VI Server nodes of compiled code: the
// node procedures (open, property, close, invoke, open application, open
// object, new VI, new VI object, type cast) become the posted-procedure kinds
// 3 to 7 and 9 to 12 of the diagram's posted-procedure service. Entry of
// appseams.cpp's table.
//
// A block of these kinds is the common posted-procedure header followed by
// the node's request record (callbyref.h: its own header, then the kind's
// fields), so that a pending request's completion writes its outputs where
// the diagram reads them before the occurrence fires.
#pragma once

void AppInstallPostedNodeSeams();
void AppRemovePostedNodeSeams();
