// The skinned message box: one text with either one button (a notice) or two
// buttons with the caller's captions (a question).
#pragma once

#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinDialog.h"

#include <QRect>

// Every two-character escape "\n" (backslash, letter n) becomes a line break.
void ConvertLineBreakEscapes(QString& text);

// Box and control geometry from the text's one-line width tw, the line
// height th and the number of line breaks.
struct MessageLayout {
    int width = 0, height = 0, lines = 0;
    QRect text, first, second; // first is empty for a notice
};
MessageLayout ComputeMessageLayout(int tw, int th, int lineBreaks, bool notice);

class CMessageDlg : public CSkinDialogEx {
    Q_OBJECT
public:
    CMessageDlg(const QString& text, const QString& firstCaption, const QString& secondCaption,
                QWidget* parent = nullptr);
    CSkinButton* FirstButton() const { return m_first; }
    CSkinButton* SecondButton() const { return m_second; }
    const MessageLayout& Layout() const { return m_layout; }
    QString Text() const { return m_text; }

    // Shows the box modally on the GUI thread: 1 when the first button ended
    // it, else 0 (second button, close button, Escape).
    static int Show(QString text, const QString& firstCaption, const QString& secondCaption,
                    QWidget* parent = nullptr);

protected:
    void DrawExtraBackground(QPainter& background) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString m_text;
    CSkinButton* m_first;
    CSkinButton* m_second;
    MessageLayout m_layout;
};

// A notice with a web link under its text (the update notice). The link is
// shown as its own text and opens only when the user clicks it.
class CLinkNoticeDlg : public CMessageDlg {
    Q_OBJECT
public:
    CLinkNoticeDlg(const QString& text, const QString& link, QWidget* parent = nullptr);
    // Null when the link is no web link.
    CHyperlinkButton* LinkButton() const { return m_link; }

private:
    CHyperlinkButton* m_link = nullptr;
};

