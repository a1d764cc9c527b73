// The quit sequence, which the application provides (qxsource/app/appquit.h):
// QuitApplication (appquit.h) runs it.
#pragma once

#include "qxseams.h"

struct AppQuitSeams {
    // Runs the quit sequence (askUser: a handler of the application close
    // event may decide; force: it may not).
    void (*quit)(bool askUser, bool force);
};
// Least table: no application to quit; the request is reported and nothing
// quits.
extern QXSeam<AppQuitSeams> gAppQuitSeams;
