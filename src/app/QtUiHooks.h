// The engine's UI interface in Qt. Calls from the GUI thread run directly;
// calls from a worker run on the GUI thread through a blocking queued call,
// so the worker waits for the answer as the engine expects.
#pragma once

#include "Base/UiHooks.h"

#include <functional>

class QtUiHooks : public UiHooks {
public:
    int ShowMessageDlg(const WString& text, const WString& firstButton, const WString& secondButton) override;
    void ShowSystemMessage(const WString& text) override;
    [[noreturn]] void FatalExit(int exitCode, const WString& message) override;

    // The end-of-run report of a fatal exit (the application's ReportRunEnd).
    void SetRunEndReporter(std::function<void(const WString&)> reporter) { m_runEnd = std::move(reporter); }
    // Without a person to answer (KV_NONINTERACTIVE=1): system messages go to
    // stderr only, and the message box answers 0 without showing.
    void SetNonInteractive(bool on) { m_nonInteractive = on; }

private:
    std::function<void(const WString&)> m_runEnd;
    bool m_nonInteractive = false;
};

namespace kv {
// Runs fn on the GUI thread and waits for it (directly when already there).
void RunOnGuiThread(const std::function<void()>& fn);
} // namespace kv
