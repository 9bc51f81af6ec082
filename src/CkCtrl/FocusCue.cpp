#include "CkCtrl/FocusCue.h"

#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>

namespace {

// The user's last input was a key rather than a pointer press.
bool g_keyboardInUse = false;

// Sees every input before its receiver does, so a window that a key closes
// already counts as closed by the keyboard when the focus comes back.
class InputWatch : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
            // A modifier alone is part of a click (Ctrl+click), not a key.
            switch (static_cast<QKeyEvent*>(event)->key()) {
            case Qt::Key_Shift:
            case Qt::Key_Control:
            case Qt::Key_Meta:
            case Qt::Key_Alt:
            case Qt::Key_AltGr: break;
            default: g_keyboardInUse = true;
            }
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::TouchBegin:
        case QEvent::TabletPress: g_keyboardInUse = false; break;
        default: break;
        }
        return false;
    }
};

void WatchInput()
{
    static QPointer<InputWatch> watch;
    if (!watch && QCoreApplication::instance()) {
        watch = new InputWatch(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(watch);
    }
}

} // namespace

CFocusCue::CFocusCue() { WatchInput(); }

void CFocusCue::FocusIn(const QFocusEvent* event)
{
    switch (event->reason()) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason: m_shown = true; break;
    case Qt::MouseFocusReason: m_shown = false; break;
    default: m_shown = g_keyboardInUse; break;
    }
}

bool CFocusCue::KeyPressed()
{
    if (m_shown)
        return false;
    m_shown = true;
    return true;
}

bool CFocusCue::Shows(const QWidget* control) const { return m_shown && control->hasFocus(); }
