// The two bases of every window: CSkinDialogEx for top-level dialogs (no
// system frame; its own background, caption, frame buttons, dragging and
// resizing) and CSkinChildDialog for the panels inside them (transparent onto
// the parent's background). Both compose their background once per change
// into an off-screen picture and paint by one copy.
#pragma once

#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinDraw.h"

#include <QDialog>
#include <QFont>
#include <QImage>
#include <QWidget>

enum SkinControlId {
    IDC_SKIN_CLOSE = 10024,
    IDC_SKIN_MAXIMIZE = 10025,
    IDC_SKIN_MINIMIZE = 10026,
    IDC_SKIN_MENU = 10027,
};

// Where a press on a skinned dialog acts: 0 drags the dialog, 1-8 resize it
// (1 left, 2 right, 3 top, 4 top-left, 5 top-right, 6 bottom, 7 bottom-left,
// 8 bottom-right, as the system's sizing commands count them).
int SkinHitTest(int width, int height, int x, int y, bool resizable);
Qt::Edges SkinHitEdges(int hit);

// What the dialog template says of the frame.
struct SkinDialogStyle {
    bool resizable = false;   // thick frame
    bool minimizeBox = false;
    bool maximizeBox = false;
};

class CSkinDialogEx : public QDialog, public CSkinBase {
    Q_OBJECT
public:
    explicit CSkinDialogEx(QWidget* parent = nullptr, SkinDialogStyle style = {});
    ~CSkinDialogEx() override;

    void SetCaption(const QString& text);
    QString Caption() const { return m_caption; }
    bool LoadCaptionIcon();
    bool UpdateWindowRegion();
    void PlaceFrameButtons();
    // Loads another background picture (the main window uses its own).
    bool LoadBackground(const QString& skinName);
    void MarkBackgroundStale();
    const QImage* GetBackgroundDC() override;

    bool IsResizable() const { return m_resizable; }
    void SetResizable(bool resizable) { m_resizable = resizable; PlaceFrameButtons(); }
    void SetMinTrackSize(int w, int h) { setMinimumSize(w, h); }
    CBmpButton* FrameButton(int id) const;
    QPoint CaptionPos() const { return QPoint(m_captionX, m_captionY); }
    int CaptionFontHeight() const { return m_captionFontHeight; }
    bool IsBackgroundReady() const { return m_backgroundReady; }

signals:
    // The menu frame button (WM_SKIN_CAPTION_MENU); only the main window answers.
    void SkinCaptionMenu();

protected:
    virtual void DrawExtraBackground(QPainter& background) { Q_UNUSED(background); }
    virtual void OnBackgroundComposed() {}
    virtual void LayoutControls(int cx, int cy) { Q_UNUSED(cx); Q_UNUSED(cy); }
    // The window-manager steps; tests record them instead.
    virtual void BeginSystemMove();
    virtual void BeginSystemResize(Qt::Edges edges);
    // The text of the caption key (Ctrl+F1 or Ctrl+P).
    virtual QString BuildInfoText() const;

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    // Enter that no focused push button took presses the default button.
    void keyPressEvent(QKeyEvent* event) override;
    // The dialog's default button: its own shown OK (id 1), as the desktop's
    // dialogs have it; none without one.
    CSkinButtonBase* DefaultButton() const;

    CStretchDC m_background;
    bool m_backgroundReady = false;
    int m_captionX = 10;
    int m_captionY = 10;
    int m_iconX = 8;
    int m_iconY = 10;
    uint32_t m_captionColor = 0xFFFFFF;
    uint32_t m_keyColor = 0xFF00FF;

private:
    void ApplySkin();
    void SetFrameImages();
    bool Compose();
    void ToggleMaximized();
    void SetCursorForHit(int hit);

    CBmpButton* m_close = nullptr;
    CBmpButton* m_maximize = nullptr;
    CBmpButton* m_minimize = nullptr;
    CBmpButton* m_menu = nullptr;
    int m_rightMargin = 30;
    int m_topMargin = 3;
    bool m_resizable = false;
    QString m_caption;
    QFont m_captionFont;
    int m_captionFontHeight = 15;
    QImage m_captionIcon;
    QImage m_composed;
};

class CSkinChildDialog : public QWidget, public CSkinBase {
    Q_OBJECT
public:
    explicit CSkinChildDialog(QWidget* parent = nullptr);
    void SetCaption(const QString& text);
    void MarkBackgroundStale();
    // Lays the panel out again for its size (after its owner changed what
    // it shows) and composes its background anew.
    void Relayout();
    const QImage* GetBackgroundDC() override;

protected:
    virtual void DrawExtraBackground(QPainter& background) { Q_UNUSED(background); }
    virtual void OnBackgroundComposed() {}
    virtual void LayoutControls(int cx, int cy) { Q_UNUSED(cx); Q_UNUSED(cy); }
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Enter and Escape inside a panel never end it (nor its dialog).
    void keyPressEvent(QKeyEvent* event) override;
    // A press on a panel stays there: it neither moves the dialog nor opens
    // the dialog's own menu.
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool Compose();
    CBitmapDC m_background;
    bool m_backgroundReady = false;
    QString m_caption;
    QFont m_captionFont;
    uint32_t m_captionColor = 0x000000;
};
