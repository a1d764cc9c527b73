// The seam of the chart histories toward the panel connections (remote
// panels and the host connection): a history reset by a data transfer tells
// them to drop what they keep of the chart.
#pragma once

#include "qxseams.h"
#include "qxsource/typeddata/datacompare.h"

struct QxChartExtraInfoSeams {
    void (*remotePanels)(VIRec* vi, int32 chartIdA, int32 chartIdB);
    // The host side is told the VI (its main data space is the VI's business).
    int32 (*host)(VIRec* vi, int32 chartIdA, int32 chartIdB);
};
// Least table: no connection is known; nothing is done.
extern QXSeam<QxChartExtraInfoSeams> gChartExtraInfoSeams;
