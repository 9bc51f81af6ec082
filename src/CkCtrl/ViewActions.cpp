/*
 * Keeps the process-wide view actions; each set call replaces all four.
 */
#include "CkCtrl/ViewActions.h"

namespace {
ViewActions g_viewActions;
}

void SetViewActions(ViewActions actions) { g_viewActions = std::move(actions); }
const ViewActions& GetViewActions() { return g_viewActions; }
