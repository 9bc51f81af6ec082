/*
 * Hosts the preview's video display. A player is taken from the factory, given this widget as its
 * display, and opened on a record that the widget keeps alive in m_record. The player's threads
 * reach the widget only through PostPlayerMessage and PresentFrame. Both queue their work onto the
 * interface thread and tag it with the generation current when it was queued; the work is dropped
 * if CreatePlayer or ClosePlayer has bumped the generation since. OnPlayerMessage starts playback
 * once the media reports open and turns format errors into text, while paintEvent draws the last
 * frame letterboxed. Clicks and errors leave through the Notify signal.
 */
#include "dialogs/VideoWnd.h"

#include "Base/WorkerRegistry.h"
#include "CkCtrl/SkinGlobals.h"

#include <QMouseEvent>
#include <QPainter>

namespace {

QString Lang(const char* key) { return kv::LangText(QLatin1String(key)); }

// Qt's mouse buttons as the notice names them.
constexpr uint32_t kLeftButtonUp = 0x0202;
constexpr uint32_t kRightButtonUp = 0x0205;

} // namespace

CVideoWndUI::CVideoWndUI(QWidget* parent, PlayerFactory* factory)
    : QWidget(parent), m_factory(factory ? factory : &ThePlayerFactory())
{
    setObjectName(QStringLiteral("WndMediaDisplay"));
    setAccessibleName(Lang("VideoDisplay"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (parent) {
        const QRect r = parent->rect();
        // Insets the display 34 pixels from the parent's top and 36 from its bottom; an 800x600
        // parent gives a display at y 34 that is 530 high.
        setGeometry(r.adjusted(0, 34, 0, -36));
    }
}

CVideoWndUI::~CVideoWndUI()
{
    ClosePlayer();
}

int CVideoWndUI::CreatePlayer()
{
    MediaPlayer* player = m_factory->GetPlayer();
    if (!player)
        return 0;
    m_player = player;
    // A new player means a new generation, so anything still queued by an earlier player is
    // discarded.
    ++m_generation;
    // The display is attached before Init, so the player has a window to draw into from the start.
    m_player->SetDisplayWindow(this);
    m_player->Init();
    return 1;
}

bool CVideoWndUI::OpenMedia(const QString& name, int extentCount, const MediaExtent* extents,
                            const std::string& devicePath, uint64_t dataSize)
{
    if (m_player)
        ClosePlayer();
    if (!CreatePlayer())
        return false;
    // The first record is freed only once the new player exists and has let
    // go of it.
    if (m_record) {
        m_player->Stop();
        // The old record is destroyed only after the new player has stopped, so no player still
        // points at it.
        m_record.reset();
    }
    auto record = std::make_unique<MediaOpenParams>();
    const std::u16string wide = name.toStdU16String();
    if (!FillMediaOpenParams(*record, wide, extentCount, extents, devicePath, dataSize))
        return false;
    m_record = std::move(record);
    // Duration, frame and caption of the previous media are cleared before the new media opens, so
    // none of them shows for the new file.
    m_duration = -1;
    m_frame = QImage();
    m_caption.clear();
    update();
    // The player gets a raw pointer to the record; m_record keeps owning it until the next
    // OpenMedia replaces it.
    m_player->Open(m_record.get());
    return true;
}

void CVideoWndUI::ClosePlayer()
{
    if (!m_player)
        return;
    m_player->Stop();
    m_player->Release();
    m_player = nullptr;
    ++m_generation; // messages still queued from it are dropped
}

void CVideoWndUI::PostPlayerMessage(uint32_t message, uint64_t wParam, int64_t lParam)
{
    // The generation is read on the player's thread at posting time; the lambda compares it on the
    // interface thread.
    const uint64_t generation = m_generation.load();
    QMetaObject::invokeMethod(
        this,
        [this, generation, message, wParam, lParam] {
            if (generation == m_generation.load())
                OnPlayerMessage(message, wParam, lParam);
        },
        Qt::QueuedConnection);
}

void CVideoWndUI::PresentFrame(const uint8_t* pixels, int width, int height, size_t stride)
{
    // A QImage built over the caller's buffer does not own it. copy() makes an image that outlives
    // this call and can cross to the interface thread.
    QImage frame = QImage(pixels, width, height, qsizetype(stride), QImage::Format_RGBX8888).copy();
    // The fourth byte is left undefined; Qt wants it opaque.
    for (int y = 0; y < frame.height(); ++y) {
        uchar* line = frame.scanLine(y);
        for (int x = 0; x < frame.width(); ++x)
            line[4 * x + 3] = 0xFF;
    }
    const uint64_t generation = m_generation.load();
    QMetaObject::invokeMethod(
        this,
        [this, generation, frame = std::move(frame)]() mutable {
            if (generation != m_generation.load())
                return;
            m_frame = std::move(frame);
            update();
        },
        Qt::QueuedConnection);
}

void CVideoWndUI::OnPlayerMessage(uint32_t message, uint64_t wParam, int64_t lParam)
{
    switch (message) {
    case WM_PLAYER_OPENED:
        if (wParam != 0)
            m_duration = int(std::min<uint64_t>(wParam, INT32_MAX));
        if (m_player)
            m_player->Play();
        break;
    case WM_PLAYER_RESUME:
        if (m_player)
            m_player->Play();
        break;
    case WM_PLAYER_FORMAT_ERROR:
        // A nonzero lParam adds the type line, and any running worker thread selects the scanning
        // wording.
        m_errorText = FormatErrorText(int64_t(wParam), lParam != 0, g_RunningThreadCount.load() > 0);
        emit Notify(VIDEOWND_FORMAT_ERROR, m_errorText);
        break;
    default:
        break; // the other player messages need nothing here
    }
}

QString CVideoWndUI::FormatErrorText(int64_t type, bool withType, bool scanning)
{
    QString text = Lang(scanning ? "PlayFormatErrorScanning" : "PlayFormatError") + QStringLiteral("  ");
    if (withType) {
        text += Lang("PlayErrType") + QStringLiteral(" \t");
        // Only types 0 to 3 have their own text; any other type gets the label with nothing after
        // it.
        if (type >= 0 && type <= 3)
            text += Lang(("PlayErrType" + std::to_string(type)).c_str());
        text += QStringLiteral("\n");
    }
    return text;
}

void CVideoWndUI::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (!m_frame.isNull()) {
        // Fits the frame inside the widget. A 1920x1080 frame in an 800x530 widget scales to
        // 800x450 and is drawn at (0, 40).
        QSize size = m_frame.size().scaled(this->size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, m_frame);
    }
    if (!m_caption.isEmpty()) {
        // The caption band is one text line plus 12 pixels high and sits 12 pixels above the
        // bottom edge.
        const int h = fontMetrics().height() + 12;
        const QRect band(0, height() - h - 12, width(), h);
        p.fillRect(band, QColor(0, 0, 0, 160));
        p.setPen(Qt::white);
        p.drawText(band, Qt::AlignCenter, m_caption);
    }
}

void CVideoWndUI::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton)
        m_buttonDown = true;
    QWidget::mousePressEvent(event);
}

void CVideoWndUI::mouseReleaseEvent(QMouseEvent* event)
{
    // A release only notifies after a press on this widget, so releasing a drag that began
    // elsewhere emits nothing.
    if (m_buttonDown && (event->button() == Qt::LeftButton || event->button() == Qt::RightButton)) {
        m_buttonDown = false;
        emit Notify(event->button() == Qt::LeftButton ? kLeftButtonUp : kRightButtonUp, QString());
    }
    QWidget::mouseReleaseEvent(event);
}
