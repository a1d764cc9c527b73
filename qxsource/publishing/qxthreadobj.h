// The engine's thread object (host class 8): the component core starts its
// background threads through it, so that such a thread runs the occurrence
// handlers aimed at it. One object serves every thread the core starts: it
// keeps each of them and ends them all with one End.
//
// The engine's host classes are made by QXHostClassMake (the answer of the
// exported CreateQXClassInstance, installed by the composition root) and
// QXHostClassCreate (the component core's installed creator, put in place
// by QXHostClassesInstall).

#pragma once

#include "commlibs/kqcom/kqcore/kqservices.h"

// Makes a thread object: its IKQHostThread with one reference.
IKQHostThread* QXThreadObjectCreate();
// How long End waits for each thread it asks to stop (ms; 10000 by
// default). A thread still running then is left to run, never terminated,
// and reported. Answers the previous bound.
uInt32 QXThreadObjectSetEndBound(uInt32 ms);
// Threads started through thread objects and not yet ended (diagnostics).
int32 QXThreadObjectLiveThreads();
// Thread objects made and not yet destroyed (diagnostics).
int32 QXThreadObjectLiveObjects();

// The engine's host classes: 1 (the asynchronous socket), 2 (the user-
// session manager, tlbaseclass.h) and 8 (the thread object); null for the
// others.
void* QXHostClassMake(int32 classId, void* arg);
void* QXHostClassCreate(int32 classId);
// Installs the creator with the component core; Uninstall removes it.
// Idempotent.
void QXHostClassesInstall();
void QXHostClassesUninstall();
