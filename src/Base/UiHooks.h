// The engine's window onto the user interface. Workers and parsers never
// include Qt: where they must ask the user something or end the program they
// call these functions, which forward to the installed UiHooks. The Qt
// program installs an implementation that marshals to the GUI thread with a
// blocking queued call; tests install scripted ones. The default writes to
// stderr and answers "no" (0), so a headless run never blocks.
#pragma once

#include "platform/Utf.h"

#include <cstdlib>

class UiHooks {
public:
    virtual ~UiHooks() = default;

    // The skinned message box: "\n" breaks lines. With a non-empty first
    // caption two buttons (first = OK, second = Cancel); with an empty first
    // caption one "OK" button that ends the box as Cancel. Returns 1 only when
    // the box ended through the first button.
    virtual int ShowMessageDlg(const WString& text, const WString& firstButton,
                               const WString& secondButton);

    // The system message box of the start-up failures (no skin needed).
    virtual void ShowSystemMessage(const WString& text);

    // A planned end of the run: the UI shows nothing more and ends the process
    // with the code. Must not return.
    [[noreturn]] virtual void FatalExit(int exitCode, const WString& message);
};

// Installs the hooks (nullptr restores the default); returns the previous ones.
UiHooks* SetUiHooks(UiHooks* hooks);
UiHooks& GetUiHooks();

inline int ShowMessageDlg(const WString& text, const WString& firstButton = {},
                          const WString& secondButton = {})
{
    return GetUiHooks().ShowMessageDlg(text, firstButton, secondButton);
}
inline void ShowSystemMessage(const WString& text) { GetUiHooks().ShowSystemMessage(text); }
[[noreturn]] inline void FatalExit(int exitCode, const WString& message)
{
    GetUiHooks().FatalExit(exitCode, message);
    // A hook that returns anyway must not let the caller go on.
    std::_Exit(exitCode);
}
