// The program's shared state in a fixed order. C++ leaves the order of
// static construction across files open, so nothing relies on it: no global
// reads another while it is constructed (texts and objects that need the
// configuration or the GUI are made at first use), and the steps that need
// work run from these two calls in the order of the list.
#pragma once

// First in main, before the GUI and any other thread: the crash handler.
void StartProgramGlobals();

// The exit list, run once every worker was joined and the report queue has
// ended, while the GUI still exists: the shared state is emptied from the
// last entry back to the first, so that the destructors at process exit find
// nothing left to free and no Qt object outlives the application.
void EndProgramGlobals();
