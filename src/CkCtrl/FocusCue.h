// When a control draws where the keyboard is. As on the desktop, the focus
// shows once the keyboard is used: Tab, Shift+Tab and a key on the control
// show it, a click does not, and a focus that comes by itself (a window
// opened or closed, a control moved it) shows when the last input was a key.
#pragma once

class QFocusEvent;
class QWidget;

class CFocusCue {
public:
    CFocusCue();
    void FocusIn(const QFocusEvent* event);
    void FocusOut() { m_shown = false; }
    // A key reached the control. True when its focus shows only from now.
    bool KeyPressed();
    bool Shows(const QWidget* control) const;

private:
    bool m_shown = false;
};
