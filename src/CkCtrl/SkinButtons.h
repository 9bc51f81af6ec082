// The owner-drawn skin buttons. Clicks reach the owner as clicked(); the
// picture buttons also report the pointer entering and leaving.
#pragma once

#include "CkCtrl/FocusCue.h"
#include "CkCtrl/SkinDraw.h"

#include <QAbstractButton>
#include <QImage>

#include <array>

class QKeyEvent;
class QPainter;

enum SkinStatePicture { kPicNormal = 0, kPicHover = 1, kPicPressed = 2, kPicDisabled = 3, kPicFocus = 4 };

// The picture a button shows: the first rule that holds wins.
int ChooseStatePicture(bool disabled, bool hasDisabledPicture, bool pressed, bool hovered, bool focused,
                       bool hasFocusPicture);

// Enter (main or keypad) without a modifier: the key that presses a button.
bool IsPlainEnter(const QKeyEvent* event);

enum SkinHoverCode { kHoverEnter = 1, kHoverLeave = 2 };

// Common part: control id, hover flag, the hover report.
class CSkinButtonBase : public QAbstractButton {
    Q_OBJECT
public:
    explicit CSkinButtonBase(QWidget* parent = nullptr, int id = 0);
    int Id() const { return m_id; }
    void SetId(int id) { m_id = id; }
    bool IsHovered() const { return m_hovered; }

signals:
    // The pointer entered (kHoverEnter) or left (kHoverLeave) the button.
    // Both are delivered synchronously, so an owner never sees a stale
    // "entered" after "left".
    void SkinButtonHover(int id, int code);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    // Enter presses a focused push button, as Space does (on key down, once
    // for a held key); other keys go on to QAbstractButton.
    void keyPressEvent(QKeyEvent* event) override;
    virtual bool ReportsHover() const { return true; }
    // Check boxes and radio buttons leave Enter to their dialog.
    virtual bool PressesOnEnter() const { return true; }
    // A dotted frame inside the button (or around the part given) while it
    // has the focus and the user works with the keyboard (the pictures have
    // no focus look of their own).
    void DrawFocusFrame(QPainter& painter, uint32_t colorRef) const;
    void DrawFocusFrame(QPainter& painter, uint32_t colorRef, const QRect& around) const;
    bool ShowsFocus() const { return m_focusCue.Shows(this); }
    int m_id;
    bool m_hovered = false;

private:
    CFocusCue m_focusCue;
};

// A picture button sized to its picture (frame buttons, big menu buttons).
class CBmpButton : public CSkinButtonBase {
    Q_OBJECT
public:
    explicit CBmpButton(QWidget* parent = nullptr, int id = 0);
    // normal; hover = pressed = active; disabled = focus = normal. Resizes the
    // button to the normal picture. False when either picture is missing.
    bool SetImages(const QImage& normal, const QImage& active);
    int CurrentPicture() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    std::array<CBitmapDC, 5> m_pictures;
};

// A picture button with a caption that can stay selected.
class CTabButton : public CBmpButton {
    Q_OBJECT
public:
    explicit CTabButton(QWidget* parent = nullptr, int id = 0);
    bool SetImages(const QImage& normal, const QImage& hover, const QImage& pressed);
    void SetSelected(bool selected);
    bool IsSelected() const { return m_selected; }
    int CurrentPicture() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_selected = false;
};

// Placement of the icon and the text of a CSkinButton (client width W,
// picture height H, icon size s, measured text tw x th).
struct SkinButtonLayout {
    int iconX = 0, iconY = 0;
    int textX = 0, textY = 0;
};
SkinButtonLayout ComputeSkinButtonLayout(int W, int H, bool hasIcon, int iconSize, int tw, int th, bool pressed,
                                         int textXField);

// A push button whose state pictures stretch by nine-grid rules to any size.
class CSkinButton : public CSkinButtonBase {
    Q_OBJECT
public:
    explicit CSkinButton(QWidget* parent = nullptr, int id = 0);
    // Program pictures by id; hover and pressed are required, disabled and
    // focus optional (0 keeps the picture as it was).
    bool SetBitmaps(int normal, int hover, int pressed, int disabled, int focus);
    // The same from skin pictures (already decoded, keys converted).
    bool SetImages(const QImage& normal, const QImage& hover, const QImage& pressed,
                   const QImage& disabled = {}, const QImage& focus = {});
    void SetIcon(const QImage& icon, int size);
    void SetTextColor(uint32_t colorRef) { m_textColor = colorRef; update(); }
    void SetDisabledTextColor(uint32_t colorRef) { m_disabledTextColor = colorRef; update(); }
    void SetTextX(int x) { m_textX = x; update(); }
    int CurrentPicture() const;
    bool PicturesReady() const { return m_picturesReady; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool RenderPictures();
    std::array<CStretchDC, 5> m_pictures;
    bool m_picturesReady = false;
    uint32_t m_textColor = 0x000000;
    uint32_t m_disabledTextColor = 0x99A8AC;
    QImage m_icon;
    int m_iconSize = 16;
    int m_textX = -1;
};

// A push button showing a text, which also names it for screen readers.
CSkinButton* NewTextButton(QWidget* parent, int id, const QString& text, const QFont& font);

// A text link drawn on the parent's background.
class CHyperlinkButton : public CSkinButtonBase {
    Q_OBJECT
public:
    explicit CHyperlinkButton(QWidget* parent = nullptr, int id = 0);
    void SetColors(uint32_t normal, uint32_t hover) { m_normalColor = normal; m_hoverColor = hover; update(); }
    // The colour the last paint used (the pressed state keeps it).
    uint32_t LastTextColor() const { return m_lastColor; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool ReportsHover() const override { return false; }

private:
    uint32_t m_normalColor = 0x0000FF;
    uint32_t m_hoverColor = 0x0087FF;
    uint32_t m_lastColor = 0x0000FF;
};

// Check box or radio button drawn from small pictures, with its own check
// state. Radio buttons with the same parent and group number clear each other.
class CSkinCRButton : public CSkinButtonBase {
    Q_OBJECT
public:
    enum Kind { kPlain = 0, kCheckBox = 2, kRadio = 4 };
    CSkinCRButton(Kind kind, QWidget* parent = nullptr, int id = 0);
    Kind ButtonKind() const { return m_kind; }
    // BM_SETCHECK: stores (check != 0); a plain button stays unchecked; a
    // radio button being checked clears the others of its group.
    void SetCheck(int check);
    int GetCheck() const { return m_checked ? 1 : 0; }
    void SetGroup(int group) { m_group = group; }
    int Group() const { return m_group; }
    void SetTextColor(uint32_t colorRef) { m_textColor = colorRef; update(); }
    void SetImages(const QImage& unchecked, const QImage& checked);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool ReportsHover() const override { return false; }
    bool PressesOnEnter() const override { return m_kind == kPlain; }

private:
    static QImage KeyToAlphaBlack(const QImage& image);
    void ClickToggle();
    void RadioClear();
    Kind m_kind;
    bool m_checked = false;
    int m_group = 0;
    std::array<CBitmapDC, 5> m_unchecked;
    std::array<CBitmapDC, 5> m_checkedPics;
    uint32_t m_textColor = 0x000000;
    int m_textXPos = 17;
};
