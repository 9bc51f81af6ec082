/*
 * Qt side of the engine's UI hooks: question dialogs, warnings and fatal exits. Any widget work
 * goes through RunOnGuiThread. When there is no widget application, or the run is non-interactive,
 * the dialog falls back to the base UiHooks answer and warnings stay on stderr.
 */
#include "app/QtUiHooks.h"

#include "dialogs/MessageDlg.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include <cstdio>
#include <cstdlib>

namespace kv {

void RunOnGuiThread(const std::function<void()>& fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    // Reached only from another thread: a blocking queued call from the GUI thread itself would
    // deadlock, which the check above prevents.
    QMetaObject::invokeMethod(app, fn, Qt::BlockingQueuedConnection);
}

} // namespace kv

static QString Q(const WString& text)
{
    return QString::fromUtf16(text.data(), qsizetype(text.size()));
}

int QtUiHooks::ShowMessageDlg(const WString& text, const WString& firstButton, const WString& secondButton)
{
    // A QCoreApplication without widgets cannot show a dialog, so qobject_cast decides, not just
    // the instance's presence.
    if (m_nonInteractive || !qobject_cast<QApplication*>(QCoreApplication::instance()))
        return UiHooks::ShowMessageDlg(text, firstButton, secondButton);
    int result = 0;
    kv::RunOnGuiThread([&] { result = CMessageDlg::Show(Q(text), Q(firstButton), Q(secondButton)); });
    return result;
}

void QtUiHooks::ShowSystemMessage(const WString& text)
{
    // Always on stderr too: start-up failures are read from terminals and logs.
    std::fprintf(stderr, "%s\n", kv::U8(text).c_str());
    std::fflush(stderr);
    if (m_nonInteractive || !qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    kv::RunOnGuiThread([&] {
        QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(), Q(text), QMessageBox::Ok);
        box.exec();
    });
}

void QtUiHooks::FatalExit(int exitCode, const WString& message)
{
    if (m_runEnd)
        m_runEnd(kv::W("Exception: ") + message);
    std::fprintf(stderr, "fatal: %s\n", kv::U8(message).c_str());
    // _Exit skips stdio flushing, so every stream is flushed first.
    std::fflush(nullptr);
    // Workers may still run: end without static destructors under them.
    std::_Exit(exitCode);
}
