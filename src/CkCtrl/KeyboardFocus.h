// Whether a control shows where the keyboard is. Focus that came by a click
// or with a window's first focus draws nothing (a mouse user needs no
// frame); Tab, Shift+Tab, a shortcut or any key on the control shows it
// until the control loses the focus.
#pragma once

#include <QWidget>

class KeyboardFocusCue {
public:
    void FocusIn(Qt::FocusReason reason)
    {
        m_keyboard = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
    }
    void FocusOut() { m_keyboard = false; }
    // True for the first key: the owner draws its frame from now on.
    bool KeyPressed()
    {
        const bool first = !m_keyboard;
        m_keyboard = true;
        return first;
    }
    bool Shown(const QWidget& owner) const { return m_keyboard && owner.hasFocus(); }

private:
    bool m_keyboard = false;
};
