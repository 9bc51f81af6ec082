// The start-up splash: a picture with a countdown of the seconds left, shown
// while the main window waits at zero size. A click on its close area ends it
// early, a click on its help area opens the help link; Esc ends it and Space
// holds the countdown. When it ends it calls the owner back (the main window
// then takes its full size).
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>

class QAbstractButton;

class CSplashWnd;

extern int32_t g_SplashEnabled;  // set at start-up when the brand setting Splash is "1"
extern CSplashWnd* g_SplashWnd;  // the open splash, null when none
extern int g_SplashCountdown;    // 100 ms ticks left
extern int g_SplashPaused;       // non-zero: the countdown stands still

class CSplashWnd : public QWidget {
    Q_OBJECT
public:
    // Does nothing when the splash is disabled or one is open. Otherwise
    // opens the splash over the owner; when its picture is missing or damaged
    // there is no splash and onClosed runs at once. helpLink is what the
    // help area opens.
    static void ShowSplash(QWidget* owner, const QString& helpLink, std::function<void()> onClosed);

    static QRect CountdownRect() { return QRect(QPoint(210, 458), QPoint(226, 485)); }
    static QRect CloseRect() { return QRect(QPoint(91, 364), QPoint(344, 432)); }
    static QRect LinkRect() { return QRect(QPoint(373, 364), QPoint(625, 432)); }

    // One step of the 100 ms timer (tests drive it).
    void Tick();
    bool IsTopmost() const { return windowFlags().testFlag(Qt::WindowStaysOnTopHint); }
    QAbstractButton* CloseArea() const { return m_closeArea; }
    QAbstractButton* LinkArea() const { return m_linkArea; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CSplashWnd(QWidget* owner, const QImage& picture, const QString& helpLink, std::function<void()> onClosed);
    ~CSplashWnd() override;
    void SetTopmost(bool on);
    void OnLinkArea();
    void Finish();

    QImage m_picture;
    QString m_helpLink;
    std::function<void()> m_onClosed;
    QTimer m_timer{this}; // a child, so tests can find and hold it
    bool m_madeTopmost = false;
    QAbstractButton* m_closeArea = nullptr;
    QAbstractButton* m_linkArea = nullptr;
};
