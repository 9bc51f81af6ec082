/*
 * Runs the start-up splash as one global window. ShowSplash loads the skin picture and creates at
 * most one CSplashWnd, recorded in g_SplashWnd. The window centres itself, filters every key press
 * of the application and starts a 100 ms timer. Each Tick lowers g_SplashCountdown unless
 * g_SplashPaused is set. Once the count is zero (by time, Esc or the close area), the next Tick
 * calls Finish, which hides the window, clears g_SplashWnd, schedules its deletion and runs the
 * owner's callback.
 */
#include "CkCtrl/SplashWnd.h"

#include "CkCtrl/ShellUtil.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/PictureLoad.h"
#include "CkCtrl/UiFonts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>

int32_t g_SplashEnabled = 0;
CSplashWnd* g_SplashWnd = nullptr;
int g_SplashCountdown = 0;
int g_SplashPaused = 0;

namespace {

// A click area of the picture as a control of its own, so that screen
// readers find and press it like the mouse does. It draws nothing: the
// picture shows the area. It acts on the press, as the picture's areas do.
class SplashArea : public QAbstractButton {
public:
    // The name serves both screen readers and the tooltip; NoFocus keeps the area out of the tab
    // order.
    SplashArea(QWidget* parent, const QString& name) : QAbstractButton(parent)
    {
        setAccessibleName(name);
        setToolTip(name);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {}
};

} // namespace

void CSplashWnd::ShowSplash(QWidget* owner, const QString& helpLink, std::function<void()> onClosed)
{
    // A call while a splash is open, or with the splash disabled, returns without running
    // onClosed.
    if (!g_SplashEnabled || g_SplashWnd)
        return;
    const QByteArray bytes = kv::SkinImageBytes(QStringLiteral("Other/Splash.bmp"));
    QImage picture;
    if (!LoadBitmapFromBmp(picture, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                                              size_t(bytes.size()))) ||
        picture.isNull()) {
        if (onClosed)
            onClosed(); // no splash: the main window takes its size at once
        return;
    }
    g_SplashWnd = new CSplashWnd(owner, picture, helpLink, std::move(onClosed));
}

CSplashWnd::CSplashWnd(QWidget* owner, const QImage& picture, const QString& helpLink,
                       std::function<void()> onClosed)
    : QWidget(owner, Qt::SplashScreen | Qt::FramelessWindowHint),
      m_picture(picture.convertToFormat(QImage::Format_RGB32)),
      m_helpLink(helpLink),
      m_onClosed(std::move(onClosed))
{
    // 30 ticks of 100 ms: the first digit drawn is 30 / 10 = 3, and Finish runs on the tick after
    // the count reaches 0, about 3.1 seconds after start when nothing pauses it.
    g_SplashCountdown = 30;
    g_SplashPaused = 0;
    setAttribute(Qt::WA_OpaquePaintEvent);
    setWindowTitle(QCoreApplication::applicationName());
    resize(m_picture.size());
    m_closeArea = new SplashArea(this, kv::LangText(QStringLiteral("Close")));
    m_closeArea->setGeometry(CloseRect());
    // Zeroing the count makes the next Tick call Finish, so the splash closes within 100 ms even
    // while paused.
    connect(m_closeArea, &QAbstractButton::pressed, this, [] { g_SplashCountdown = 0; });
    m_linkArea = new SplashArea(this, kv::LangText(QStringLiteral("Help")));
    m_linkArea->setGeometry(LinkRect());
    connect(m_linkArea, &QAbstractButton::pressed, this, [this] { OnLinkArea(); });

    // Over the owner when it has a size, else over the screen.
    const QWidget* top = owner ? owner->window() : nullptr;
    QRect over = top && top->width() > 0 && top->height() > 0 ? top->geometry() : QRect();
    if (over.isEmpty()) {
        const QScreen* screen = top && top->screen() ? top->screen() : QGuiApplication::primaryScreen();
        if (screen)
            over = screen->availableGeometry();
    }
    // Example: over (100, 100, 800 x 600) has centre (499, 399); a 400 x 300 picture, centre (199,
    // 149), moves to (300, 250).
    move(over.center() - rect().center());

    qApp->installEventFilter(this);
    m_timer.setInterval(100);
    connect(&m_timer, &QTimer::timeout, this, &CSplashWnd::Tick);
    m_timer.start();
    show();
    update();
}

CSplashWnd::~CSplashWnd()
{
    qApp->removeEventFilter(this);
    if (g_SplashWnd == this)
        g_SplashWnd = nullptr;
}

void CSplashWnd::SetTopmost(bool on)
{
    if (IsTopmost() == on)
        return;
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (visible)
        show(); // changing the flag re-creates the window hidden
}

void CSplashWnd::Tick()
{
    // Raised only once, so after the help area lowers it for the browser, later ticks do not raise
    // it again.
    if (!m_madeTopmost) {
        SetTopmost(true);
        m_madeTopmost = true;
    }
    if (g_SplashCountdown > 0) {
        if (g_SplashPaused)
            return;
        --g_SplashCountdown;
        // The digit is repainted only when the count reaches 20, 10 and 0, once per second rather
        // than on every tick.
        if (g_SplashCountdown % 10 == 0)
            update(CountdownRect());
        return;
    }
    Finish();
}

void CSplashWnd::Finish()
{
    m_timer.stop();
    qApp->removeEventFilter(this);
    hide();
    g_SplashWnd = nullptr;
    // The callback is moved out and run last, after g_SplashWnd is cleared, so it sees no open
    // splash; deleteLater keeps the object alive until control returns to the event loop.
    std::function<void()> onClosed = std::move(m_onClosed);
    deleteLater();
    if (onClosed)
        onClosed();
}

void CSplashWnd::OnLinkArea()
{
    // The browser comes to the front: the splash stops covering it.
    if (kv::WebUrl(m_helpLink).isValid()) {
        SetTopmost(false);
        OpenUrl(m_helpLink);
    }
}

bool CSplashWnd::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        // Every key is the splash's while it shows.
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Space ignores auto-repeat, so a held key toggles once. Returning true drops every key
        // press, whatever the key.
        if (key == Qt::Key_Escape)
            g_SplashCountdown = 0;
        else if (key == Qt::Key_Space && !static_cast<QKeyEvent*>(event)->isAutoRepeat())
            g_SplashPaused = g_SplashPaused ? 0 : 1;
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void CSplashWnd::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.drawImage(0, 0, m_picture);
    p.setFont(kv::MakeFont(GetUiFontFace(), 36));
    p.setPen(FromColorRef(0x3DF8FF));
    // Integer division shows whole seconds (29 down to 20 all give 2); the max keeps a negative
    // count out of the unsigned cast.
    p.drawText(CountdownRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QString::number(unsigned(std::max(0, g_SplashCountdown)) / 10));
}
