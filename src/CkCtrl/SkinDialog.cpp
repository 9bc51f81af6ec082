/*
 * Gives top-level skinned dialogs their own frame: a background picture stretched to the window, a
 * drawn caption, bitmap frame buttons, and window-system moves and resizes started from mouse
 * presses. CSkinDialogEx composes the background, caption text and icon into an off-screen picture
 * only after MarkBackgroundStale clears m_backgroundReady, and reuses that picture both for
 * painting and for the window region cut along the key colour. Resizing places the frame buttons,
 * lays the controls out, marks the picture stale and recomputes the region, in that order.
 * CSkinChildDialog builds its picture by copying the parent's composed background under itself,
 * then adds its caption.
 */
#include "CkCtrl/SkinDialog.h"

#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

// Corners win over edges and use a wider band: with a 400x300 dialog, (396, 297) is within 7 of
// both the right and bottom sides and gives 8, while (398, 150) only meets the 4-pixel right band
// and gives 2. The right and bottom sides are tested against width and height, so the last pixel
// column is at distance 1.
int SkinHitTest(int width, int height, int x, int y, bool resizable)
{
    if (!resizable)
        return 0;
    const int right = width, bottom = height;
    // Named near, it is a local lambda and needs no include beyond std::abs.
    auto near = [](int a, int b, int d) { return std::abs(a - b) <= d; };
    if (near(x, right, 7) && near(y, bottom, 7))
        return 8;
    if (near(x, 0, 7) && near(y, 0, 7))
        return 4;
    if (near(x, right, 7) && near(y, 0, 7))
        return 5;
    if (near(x, 0, 7) && near(y, bottom, 7))
        return 7;
    // On a side, right and bottom are tested before left and top, so a dialog narrower than 9
    // pixels resolves to the right or bottom side.
    if (near(x, right, 4))
        return 2;
    if (near(y, bottom, 4))
        return 6;
    if (near(x, 0, 4))
        return 1;
    if (near(y, 0, 4))
        return 3;
    return 0;
}

// Turns the 1-8 codes of SkinHitTest into the edges that QWindow::startSystemResize takes; 0 and
// unknown codes give no edges.
Qt::Edges SkinHitEdges(int hit)
{
    switch (hit) {
    case 1: return Qt::LeftEdge;
    case 2: return Qt::RightEdge;
    case 3: return Qt::TopEdge;
    case 4: return Qt::TopEdge | Qt::LeftEdge;
    case 5: return Qt::TopEdge | Qt::RightEdge;
    case 6: return Qt::BottomEdge;
    case 7: return Qt::BottomEdge | Qt::LeftEdge;
    case 8: return Qt::BottomEdge | Qt::RightEdge;
    default: return {};
    }
}

CSkinDialogEx::CSkinDialogEx(QWidget* parent, SkinDialogStyle style) : QDialog(parent)
{
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    m_captionFont = CreateNamedFont(QStringLiteral("GuideBtn"));
    m_captionFontHeight = GetNamedFontSize(QStringLiteral("GuideBtn"));

    // Each frame button starts at 0x0 and never takes keyboard focus, so Enter and Tab stay with
    // the dialog's own controls.
    auto makeButton = [this](int id) {
        auto* b = new CBmpButton(this, id);
        b->setFocusPolicy(Qt::NoFocus);
        b->resize(0, 0);
        return b;
    };
    m_close = makeButton(IDC_SKIN_CLOSE);
    m_maximize = makeButton(IDC_SKIN_MAXIMIZE);
    m_minimize = makeButton(IDC_SKIN_MINIMIZE);
    m_menu = makeButton(IDC_SKIN_MENU);
    // The menu button is hidden until SetFrameImages finds its pictures.
    m_menu->hide();
    // The frame buttons show only a picture: their names come from the tips.
    const std::pair<CBmpButton*, const char*> names[] = {
        {m_close, "Close"}, {m_maximize, "Maximize"}, {m_minimize, "Minimize"}, {m_menu, "Menu"}};
    for (const auto& [button, key] : names) {
        const QString name = kv::LangText(QLatin1String(key));
        button->setToolTip(name);
        button->setAccessibleName(name);
    }
    connect(m_close, &QAbstractButton::clicked, this, [this] { close(); });
    connect(m_maximize, &QAbstractButton::clicked, this, [this] { ToggleMaximized(); });
    connect(m_minimize, &QAbstractButton::clicked, this, [this] { showMinimized(); });
    connect(m_menu, &QAbstractButton::clicked, this, [this] { emit SkinCaptionMenu(); });

    // m_resizable must be set before PlaceFrameButtons, which uses it to decide whether the
    // minimize button gets its own slot.
    m_resizable = style.resizable;
    if (!style.minimizeBox)
        m_minimize->hide();
    if (!style.maximizeBox)
        m_maximize->hide();
    PlaceFrameButtons();
    SetCaption(windowTitle());
    ApplySkin();
    // LoadBackground has already marked the picture stale; the flag is cleared again so the first
    // paint composes at the size the dialog is shown with.
    m_backgroundReady = false;
}

CSkinDialogEx::~CSkinDialogEx() = default;

// Reads the colours and margins from g_SkinGlobals before loading the picture, because
// LoadBackground cuts the picture with m_keyColor and SetFrameImages ends by placing buttons with
// the margins.
void CSkinDialogEx::ApplySkin()
{
    m_captionColor = g_SkinGlobals.dialogCaptionColor;
    m_keyColor = g_SkinGlobals.dialogKeyColor;
    m_rightMargin = g_SkinGlobals.frameButtonRightMargin;
    m_topMargin = g_SkinGlobals.frameButtonTopMargin;
    LoadBackground(QStringLiteral("Dlg/ChildDlg.bmp"));
    SetFrameImages();
}

// A picture that fails to load leaves m_background empty, and then Compose fails and paintEvent
// fills with the palette colour. The region is only recomputed while visible; a hidden dialog gets
// it in showEvent.
bool CSkinDialogEx::LoadBackground(const QString& skinName)
{
    const QImage picture = kv::SkinPicture(skinName, m_keyColor);
    if (!m_background.LoadFromImage(picture))
        return false;
    MarkBackgroundStale();
    if (isVisible())
        UpdateWindowRegion();
    return true;
}

// All three pictures of each of close, maximize and minimize must exist; if any is missing the
// function returns before giving any frame button images and without placing the buttons again.
void CSkinDialogEx::SetFrameImages()
{
    static const char* const kNames[] = {"Close", "Max", "Min"};
    QImage normal[3], move[3];
    for (int i = 0; i < 3; ++i) {
        const QString base = QStringLiteral("Dlg/") + QLatin1String(kNames[i]);
        normal[i] = kv::SkinPicture(base + QStringLiteral("Normal.bmp"), kKeyMagenta);
        move[i] = kv::SkinPicture(base + QStringLiteral("Move.bmp"), kKeyMagenta);
        // The pressed picture is part of a complete set although a pressed
        // frame button shows its hover picture.
        if (normal[i].isNull() || move[i].isNull() ||
            kv::SkinPicture(base + QStringLiteral("Down.bmp"), kKeyMagenta).isNull())
            return;
    }
    // A button whose SetImages fails is hidden rather than shown without a picture.
    CBmpButton* buttons[3] = {m_close, m_maximize, m_minimize};
    for (int i = 0; i < 3; ++i)
        if (!buttons[i]->SetImages(normal[i], move[i]))
            buttons[i]->hide();
    const QImage menuNormal = kv::SkinPicture(QStringLiteral("Dlg/MenuNormal.bmp"), kKeyMagenta);
    const QImage menuMove = kv::SkinPicture(QStringLiteral("Dlg/MenuMove.bmp"), kKeyMagenta);
    if (menuNormal.isNull() || !m_menu->SetImages(menuNormal, menuMove))
        m_menu->hide();
    PlaceFrameButtons();
}

CBmpButton* CSkinDialogEx::FrameButton(int id) const
{
    switch (id) {
    case IDC_SKIN_CLOSE: return m_close;
    case IDC_SKIN_MAXIMIZE: return m_maximize;
    case IDC_SKIN_MINIMIZE: return m_minimize;
    case IDC_SKIN_MENU: return m_menu;
    default: return nullptr;
    }
}

void CSkinDialogEx::PlaceFrameButtons()
{
    if (!m_close)
        return;
    const int y = m_topMargin + 1;
    // Buttons are laid out from the right: with width 500, a 30-pixel close button and right
    // margin 30, closeX is 500 - 30 - 30 - 1 = 439, and maximize sits at 439 minus its own width.
    const int closeX = width() - m_close->width() - m_rightMargin - 1;
    const int maxX = closeX - m_maximize->width();
    // A dialog that is not resizable puts minimize on the maximize slot, so the menu button
    // follows directly after it.
    const int minX = m_resizable ? maxX - m_maximize->width() : maxX;
    const int menuX = minX - m_minimize->width();
    m_close->move(closeX, y);
    m_maximize->move(maxX, y);
    m_minimize->move(minX, y);
    m_menu->move(menuX, y);
    // Raised so child panels created or laid out later do not cover the frame buttons.
    for (QWidget* b : {m_close, m_maximize, m_minimize, m_menu})
        b->raise();
}

// The caption is drawn into the background picture, so a new text needs a new composition, not
// just a repaint.
void CSkinDialogEx::SetCaption(const QString& text)
{
    m_caption = text;
    setWindowTitle(text);
    MarkBackgroundStale();
}

bool CSkinDialogEx::LoadCaptionIcon()
{
    QImage icon = ProgramBitmap(128);
    if (icon.isNull())
        return false;
    m_captionIcon = icon;
    // Moves the caption right only if it is still at its default x of 10, making room for the
    // 16-pixel icon drawn at x 8 (8 + 16 = 24, caption at 28).
    if (m_captionX == 10)
        m_captionX = 28;
    MarkBackgroundStale();
    return true;
}

void CSkinDialogEx::MarkBackgroundStale()
{
    m_backgroundReady = false;
    update();
}

bool CSkinDialogEx::Compose()
{
    if (!m_background.Render(width(), height()))
        return false;
    QPainter p(&m_background.Target());
    p.setFont(m_captionFont);
    p.setPen(FromColorRef(m_captionColor));
    if (!m_captionIcon.isNull())
        p.drawImage(QRect(m_iconX, m_iconY, 16, 16), m_captionIcon);
    if (!m_caption.isEmpty()) {
        // Centres the caption in a 35-pixel band: a 15-pixel font gives (35 - 15) / 2 = 10. A font
        // of 35 or more keeps the previous m_captionY.
        if (m_captionFontHeight < 35)
            m_captionY = (35 - m_captionFontHeight) / 2;
        // The text rectangle runs from the caption's x to the right edge and is one font height
        // tall, clamped so a caption past the right side gives width 0.
        p.drawText(QRect(m_captionX, m_captionY, std::max(0, width() - m_captionX), m_captionFontHeight),
                   Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, m_caption);
    }
    // Subclasses draw on top of the stretched background and caption before the picture is marked
    // ready.
    DrawExtraBackground(p);
    p.end();
    m_backgroundReady = true;
    OnBackgroundComposed();
    return true;
}

// Composes lazily: the picture is built on the first request after MarkBackgroundStale, and null
// is returned when the background cannot be stretched.
const QImage* CSkinDialogEx::GetBackgroundDC()
{
    if (!m_backgroundReady && !Compose())
        return nullptr;
    return &m_background.Target();
}

bool CSkinDialogEx::UpdateWindowRegion()
{
    const QImage* bg = GetBackgroundDC();
    if (!bg)
        return false;
    const QRegion region = CreateRegionFromBitmap(*bg, m_keyColor);
    // A picture that is all key colour gives an empty region, and the window keeps its former
    // mask.
    if (region.isEmpty())
        return false;
    SetWindowRegion(this, region);
    return true;
}

void CSkinDialogEx::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // Source mode replaces pixels, so key areas that are transparent in the picture stay
    // transparent on the translucent window instead of blending with old content.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    if (const QImage* bg = GetBackgroundDC())
        p.drawImage(0, 0, *bg);
    else
        p.fillRect(rect(), palette().window()); // no picture: still a solid window
}

void CSkinDialogEx::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    PlaceFrameButtons();
    LayoutControls(width(), height());
    // Marked stale before UpdateWindowRegion, which composes through GetBackgroundDC; in the other
    // order the region would be cut from the picture of the old size.
    MarkBackgroundStale();
    UpdateWindowRegion();
}

void CSkinDialogEx::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    UpdateWindowRegion();
}

void CSkinDialogEx::BeginSystemMove()
{
    if (QWindow* w = windowHandle())
        w->startSystemMove();
}

void CSkinDialogEx::BeginSystemResize(Qt::Edges edges)
{
    if (QWindow* w = windowHandle())
        w->startSystemResize(edges);
}

void CSkinDialogEx::SetCursorForHit(int hit)
{
    switch (hit) {
    case 4: case 8: setCursor(Qt::SizeFDiagCursor); break;
    case 5: case 7: setCursor(Qt::SizeBDiagCursor); break;
    case 1: case 2: setCursor(Qt::SizeHorCursor); break;
    case 3: case 6: setCursor(Qt::SizeVerCursor); break;
    default: unsetCursor(); break;
    }
}

void CSkinDialogEx::mousePressEvent(QMouseEvent* event)
{
    // Any left press that reaches the dialog itself, outside the resize bands, starts a
    // window-system move; child panels accept their presses, so those never get here.
    if (event->button() == Qt::LeftButton) {
        const QPoint pt = event->position().toPoint();
        const int hit = SkinHitTest(width(), height(), pt.x(), pt.y(), m_resizable);
        if (hit) {
            SetCursorForHit(hit);
            BeginSystemResize(SkinHitEdges(hit));
        } else {
            BeginSystemMove();
        }
    }
    // The base handler still runs after the move or resize has been started.
    QDialog::mousePressEvent(event);
}

void CSkinDialogEx::mouseMoveEvent(QMouseEvent* event)
{
    // Only hover (no button held) updates the cursor, and mouse tracking from the constructor is
    // what delivers these moves; a maximized dialog shows no resize cursors.
    if (m_resizable && !isMaximized() && event->buttons() == Qt::NoButton) {
        const QPoint pt = event->position().toPoint();
        SetCursorForHit(SkinHitTest(width(), height(), pt.x(), pt.y(), true));
    }
    QDialog::mouseMoveEvent(event);
}

void CSkinDialogEx::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Only a double click in the top 70 pixels maximizes or restores.
    if (m_resizable && event->position().y() < 70)
        ToggleMaximized();
    QDialog::mouseDoubleClickEvent(event);
}

void CSkinDialogEx::ToggleMaximized()
{
    if (!m_resizable)
        return;
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

QString CSkinDialogEx::BuildInfoText() const
{
    return QStringLiteral("%1 %2 (built %3)")
        .arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion(), QStringLiteral(__DATE__));
}

void CSkinDialogEx::keyPressEvent(QKeyEvent* event)
{
    // Ctrl+F1 or Ctrl+P puts the BuildInfoText text into the drawn caption only; the window title
    // is left as it was because SetCaption is not used.
    if ((event->modifiers() & Qt::ControlModifier) && (event->key() == Qt::Key_F1 || event->key() == Qt::Key_P)) {
        m_caption = BuildInfoText();
        MarkBackgroundStale();
        return;
    }
    // Once a default button exists, Enter is accepted even when that button is disabled or the key
    // repeats, so QDialog's own Enter handling never runs.
    if (CSkinButtonBase* button = IsPlainEnter(event) ? DefaultButton() : nullptr) {
        // A held Enter must not go on to press the next window's button.
        if (button->isEnabled() && !event->isAutoRepeat())
            button->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

CSkinButtonBase* CSkinDialogEx::DefaultButton() const
{
    // The first direct child with id 1 that is visible within the dialog wins; CSkinCRButton
    // buttons are skipped, and buttons inside panels are not searched.
    for (auto* button : findChildren<CSkinButtonBase*>(QString(), Qt::FindDirectChildrenOnly))
        if (button->Id() == 1 && button->isVisibleTo(this) && !qobject_cast<CSkinCRButton*>(button))
            return button;
    return nullptr;
}

// ---- CSkinChildDialog ----

CSkinChildDialog::CSkinChildDialog(QWidget* parent) : QWidget(parent)
{
    // The panel caption uses the UI face at 15, bold, independently of the top-level dialog's
    // named font.
    m_captionFont = kv::MakeFont(GetUiFontFace(), 15, QFont::Bold);
}

void CSkinChildDialog::SetCaption(const QString& text)
{
    m_caption = text;
    MarkBackgroundStale();
}

void CSkinChildDialog::MarkBackgroundStale()
{
    m_backgroundReady = false;
    update();
}

void CSkinChildDialog::Relayout()
{
    LayoutControls(width(), height());
    MarkBackgroundStale();
}

void CSkinChildDialog::mousePressEvent(QMouseEvent* event)
{
    // Accepting the press keeps it from propagating to the parent dialog, which would otherwise
    // start a system move.
    event->accept();
}

// Starts from a transparent picture of the panel's size, so a failed parent copy leaves the panel
// see-through, not black.
bool CSkinChildDialog::Compose()
{
    if (!m_background.Create(width(), height()))
        return false;
    QPainter p(&m_background.Image());
    // The parent's composed background, cut at the panel's offset, becomes the panel's own
    // background, so the panel blends in without being a transparent widget.
    CopyParentBackground(p, this);
    p.setFont(m_captionFont);
    p.setPen(FromColorRef(m_captionColor));
    if (!m_caption.isEmpty())
        p.drawText(QPoint(28, 11 + QFontMetrics(m_captionFont).ascent()), m_caption);
    DrawExtraBackground(p);
    p.end();
    m_backgroundReady = true;
    OnBackgroundComposed();
    return true;
}

const QImage* CSkinChildDialog::GetBackgroundDC()
{
    if (!m_backgroundReady && !Compose())
        return nullptr;
    return &m_background.Image();
}

void CSkinChildDialog::paintEvent(QPaintEvent*)
{
    // If composing fails nothing is painted at all.
    if (const QImage* bg = GetBackgroundDC()) {
        QPainter p(this);
        p.drawImage(0, 0, *bg);
    }
}

void CSkinChildDialog::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Marked stale before LayoutControls, so anything that asks this panel for its background
    // during layout gets a picture of the new size.
    MarkBackgroundStale();
    LayoutControls(width(), height());
}

void CSkinChildDialog::keyPressEvent(QKeyEvent* event)
{
    // Escape, Return and Enter are accepted here, so they do not propagate to the parent QDialog,
    // which would reject or accept on them.
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}
