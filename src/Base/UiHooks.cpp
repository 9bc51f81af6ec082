/*
 * Supplies default hooks that only log to stderr, plus a process-wide atomic pointer to the
 * installed hooks. The default message box answers 0; FatalExit flushes every stream, then calls
 * _Exit, skipping atexit handlers and destructors.
 */
#include "Base/UiHooks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

int UiHooks::ShowMessageDlg(const WString& text, const WString& firstButton, const WString& secondButton)
{
    std::fprintf(stderr, "[message] %s [%s|%s] -> 0\n", kv::U8(text).c_str(), kv::U8(firstButton).c_str(),
                 kv::U8(secondButton).c_str());
    return 0;
}

void UiHooks::ShowSystemMessage(const WString& text)
{
    std::fprintf(stderr, "[system message] %s\n", kv::U8(text).c_str());
}

void UiHooks::FatalExit(int exitCode, const WString& message)
{
    std::fprintf(stderr, "[fatal %d] %s\n", exitCode, kv::U8(message).c_str());
    std::fflush(nullptr);
    std::_Exit(exitCode);
}

namespace {
UiHooks g_defaultHooks;
std::atomic<UiHooks*> g_hooks{&g_defaultHooks};
} // namespace

UiHooks* SetUiHooks(UiHooks* hooks)
{
    UiHooks* prev = g_hooks.exchange(hooks ? hooks : &g_defaultHooks);
    // Returns null rather than the default object, so no caller ever holds it.
    return prev == &g_defaultHooks ? nullptr : prev;
}

UiHooks& GetUiHooks() { return *g_hooks.load(); }
