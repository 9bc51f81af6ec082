/*
 * Owner-drawn buttons that paint one of five state pictures and then a dotted focus frame.
 * CSkinButtonBase tracks the hover flag, reports pointer enter and leave, feeds focus and key
 * events to the focus cue and lets Enter click. Each subclass picks a picture index with
 * ChooseStatePicture and paints it itself. CBmpButton and CTabButton draw pictures at their own
 * size. CSkinButton stretches its pictures to the button size on the first paint after a resize or
 * a picture change. CHyperlinkButton draws only text, and CSkinCRButton keeps its own check state
 * and clears radio siblings with the same parent and group.
 */
#include "CkCtrl/SkinButtons.h"

#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

// The order matters: a disabled button without a disabled picture falls through to the later
// rules. Disabled, no disabled picture, hovered gives kPicHover; disabled with nothing else set
// gives kPicNormal. The focus picture is used only when none of the earlier rules holds.
int ChooseStatePicture(bool disabled, bool hasDisabledPicture, bool pressed, bool hovered, bool focused,
                       bool hasFocusPicture)
{
    if (disabled && hasDisabledPicture)
        return kPicDisabled;
    if (pressed)
        return kPicPressed;
    if (hovered)
        return kPicHover;
    if (focused && hasFocusPicture)
        return kPicFocus;
    return kPicNormal;
}

CSkinButtonBase::CSkinButtonBase(QWidget* parent, int id) : QAbstractButton(parent), m_id(id)
{
    setAttribute(Qt::WA_Hover);
}

void CSkinButtonBase::enterEvent(QEnterEvent* event)
{
    // The flag makes repeated enter events harmless, so each report and repaint happens once per
    // real transition. The hand cursor is set only here for reporting buttons; the link button
    // sets it in its constructor instead.
    if (!m_hovered) {
        m_hovered = true;
        update();
        if (ReportsHover()) {
            setCursor(Qt::PointingHandCursor);
            emit SkinButtonHover(m_id, kHoverEnter);
        }
    }
    QAbstractButton::enterEvent(event);
}

void CSkinButtonBase::leaveEvent(QEvent* event)
{
    if (m_hovered) {
        m_hovered = false;
        update();
        if (ReportsHover())
            emit SkinButtonHover(m_id, kHoverLeave);
    }
    QAbstractButton::leaveEvent(event);
}

void CSkinButtonBase::focusInEvent(QFocusEvent* event)
{
    // The cue is told how the focus arrived; ShowsFocus later asks it whether the frame should be
    // drawn.
    m_focusCue.FocusIn(event);
    QAbstractButton::focusInEvent(event);
}

void CSkinButtonBase::focusOutEvent(QFocusEvent* event)
{
    m_focusCue.FocusOut();
    QAbstractButton::focusOutEvent(event);
}

bool IsPlainEnter(const QKeyEvent* event)
{
    // The keypad bit is masked out so that keypad Enter counts as plain Enter, while Shift, Ctrl
    // or Alt with Enter do not.
    return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
           (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

void CSkinButtonBase::keyPressEvent(QKeyEvent* event)
{
    // When the cue reports a key press, the button repaints so that a focus frame hidden until now
    // can appear.
    if (m_focusCue.KeyPressed())
        update();
    if (IsPlainEnter(event) && PressesOnEnter()) {
        // Auto-repeated Enter is still accepted, so it does not reach the parent dialog, but only
        // the first press clicks.
        event->accept();
        if (!event->isAutoRepeat())
            click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void CSkinButtonBase::DrawFocusFrame(QPainter& painter, uint32_t colorRef) const
{
    // Inset by 3 at the top and left and by 4 at the bottom and right: a 100x30 button, rect
    // (0,0)-(99,29), gets its frame at (3,3)-(95,25).
    DrawFocusFrame(painter, colorRef, rect().adjusted(3, 3, -4, -4));
}

void CSkinButtonBase::DrawFocusFrame(QPainter& painter, uint32_t colorRef, const QRect& around) const
{
    if (!ShowsFocus())
        return;
    painter.save();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(FromColorRef(colorRef), 1, Qt::DotLine));
    // Clipping to the rect shrunk by one keeps the right and bottom edges of a 1-pixel outline
    // inside the widget. save and restore leave the caller's pen and brush as they were.
    painter.drawRect(around & rect().adjusted(0, 0, -1, -1));
    painter.restore();
}

// ---- CBmpButton ----

CBmpButton::CBmpButton(QWidget* parent, int id) : CSkinButtonBase(parent, id) {}

bool CBmpButton::SetImages(const QImage& normal, const QImage& active)
{
    bool ok = m_pictures[kPicNormal].LoadFromImage(normal);
    // Each load runs even after an earlier one failed, because the call comes before "&& ok". The
    // result is false if any load failed.
    ok = m_pictures[kPicHover].LoadFromImage(active) && ok;
    ok = m_pictures[kPicPressed].LoadFromImage(active) && ok;
    ok = m_pictures[kPicDisabled].LoadFromImage(normal) && ok;
    ok = m_pictures[kPicFocus].LoadFromImage(normal) && ok;
    // The size follows the normal picture only when it loaded. raise puts the button above its
    // siblings.
    if (!m_pictures[kPicNormal].IsEmpty()) {
        resize(m_pictures[kPicNormal].Width(), m_pictures[kPicNormal].Height());
        raise();
    } else {
        ok = false;
    }
    update();
    return ok;
}

QSize CBmpButton::sizeHint() const
{
    // A 16x16 fallback before any picture is loaded.
    return m_pictures[kPicNormal].IsEmpty() ? QSize(16, 16)
                                           : QSize(m_pictures[kPicNormal].Width(), m_pictures[kPicNormal].Height());
}

int CBmpButton::CurrentPicture() const
{
    return ChooseStatePicture(!isEnabled(), !m_pictures[kPicDisabled].IsEmpty(), isDown(), m_hovered, hasFocus(),
                              !m_pictures[kPicFocus].IsEmpty());
}

void CBmpButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const CBitmapDC& pic = m_pictures[CurrentPicture()];
    if (!pic.IsEmpty())
        p.drawImage(0, 0, pic.Image());
    // Only tall buttons show their caption, in a fixed strip 138 pixels wide at y 136, elided on
    // the right.
    if (!text().isEmpty() && height() > 150) {
        const QFont font = CreateNamedFont(QStringLiteral("MenuBtn"));
        p.setFont(font);
        const QRect r(0, 136, 138, 20);
        p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, QFontMetrics(font).elidedText(text(), Qt::ElideRight, r.width()));
    }
    DrawFocusFrame(p, 0x000000);
}

// ---- CTabButton ----

CTabButton::CTabButton(QWidget* parent, int id) : CBmpButton(parent, id) {}

bool CTabButton::SetImages(const QImage& normal, const QImage& hover, const QImage& pressed)
{
    // Any null picture leaves the button unchanged. Otherwise the size comes straight from the
    // normal image.
    if (normal.isNull() || hover.isNull() || pressed.isNull())
        return false;
    bool ok = m_pictures[kPicNormal].LoadFromImage(normal);
    ok = m_pictures[kPicHover].LoadFromImage(hover) && ok;
    ok = m_pictures[kPicPressed].LoadFromImage(pressed) && ok;
    ok = m_pictures[kPicDisabled].LoadFromImage(normal) && ok;
    ok = m_pictures[kPicFocus].LoadFromImage(normal) && ok;
    resize(normal.width(), normal.height());
    raise();
    update();
    return ok;
}

void CTabButton::SetSelected(bool selected)
{
    m_selected = selected;
    update();
}

int CTabButton::CurrentPicture() const
{
    // A selected tab always shows the pressed picture, whatever its hover, focus or enabled state.
    return m_selected ? int(kPicPressed) : CBmpButton::CurrentPicture();
}

void CTabButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // CurrentPicture is not virtual, so this paint handler is what makes the selected look appear;
    // the inherited one would call CBmpButton's version.
    const int index = CurrentPicture();
    const CBitmapDC& pic = m_pictures[index];
    if (!pic.IsEmpty())
        p.drawImage(0, 0, pic.Image());
    if (!text().isEmpty()) {
        p.setFont(CreateNamedFont(QStringLiteral("MenuNom")));
        // The caption takes the highlight colour whenever the pressed picture shows, whether the
        // tab is selected or held down. It starts 60 pixels in and ends 4 pixels short of the
        // right edge.
        p.setPen(FromColorRef(index == kPicPressed ? 0xE58F23 : 0x42403F));
        const QRect r = rect().adjusted(60, 0, -4, 0);
        p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   p.fontMetrics().elidedText(text(), Qt::ElideRight, r.width()));
    }
    DrawFocusFrame(p, 0x42403F);
}

// ---- CSkinButton ----

SkinButtonLayout ComputeSkinButtonLayout(int W, int H, bool hasIcon, int s, int tw, int th, bool pressed, int textXField)
{
    SkinButtonLayout out;
    int defaultTextX;
    if (hasIcon) {
        // The gap e between icon and text is an eighth of the icon size. Icon, gap and text are
        // centred as one block, shifted left by e, with the icon at least 5 pixels in. With W=100,
        // H=30, s=16, tw=40, th=14: e=2, iconX=max(5,21-2)=19, iconY=8, textX=37, textY=8. When
        // pressed the icon moves to 20,9 but the text stays. A textXField of -1 means the computed
        // position is used.
        const int e = s / 8;
        out.iconX = std::max(5, (W - (s + e + tw)) / 2 - e);
        out.iconY = (H - s) / 2 + 1;
        defaultTextX = s + e + out.iconX;
        if (pressed) {
            ++out.iconX;
            ++out.iconY;
        }
    } else {
        defaultTextX = (W - tw) / 2;
    }
    out.textX = textXField == -1 ? defaultTextX : textXField;
    out.textY = (H - th) / 2;
    return out;
}

CSkinButton::CSkinButton(QWidget* parent, int id) : CSkinButtonBase(parent, id)
{
    // The constructor loads a default picture set at once, so a new button is drawable without
    // further setup.
    SetBitmaps(157, 158, 155, 154, 156);
}

bool CSkinButton::SetBitmaps(int normal, int hover, int pressed, int disabled, int focus)
{
    // A zero id for normal, disabled or focus skips that slot, which keeps its old picture. The
    // pictures are marked stale first, so if a load fails the short-circuit skips rendering and
    // the next paint retries it.
    if (hover == 0 || pressed == 0)
        return false;
    bool ok = true;
    const int ids[5] = {normal, hover, pressed, disabled, focus};
    for (int i = 0; i < 5; ++i) {
        if (ids[i] == 0)
            continue;
        ok = m_pictures[i].LoadFromImage(kv::KeyToAlpha(ProgramBitmap(ids[i]), kKeyMagenta)) && ok;
    }
    m_picturesReady = false;
    update();
    return ok && RenderPictures();
}

bool CSkinButton::SetImages(const QImage& normal, const QImage& hover, const QImage& pressed, const QImage& disabled,
                            const QImage& focus)
{
    if (hover.isNull() || pressed.isNull())
        return false;
    auto keyed = [](const QImage& img) { return kv::KeyToAlpha(img, kKeyMagenta); };
    bool ok = m_pictures[kPicNormal].LoadFromImage(keyed(normal));
    ok = m_pictures[kPicHover].LoadFromImage(keyed(hover)) && ok;
    ok = m_pictures[kPicPressed].LoadFromImage(keyed(pressed)) && ok;
    // Null disabled or focus images keep the pictures those slots already hold.
    if (!disabled.isNull())
        ok = m_pictures[kPicDisabled].LoadFromImage(keyed(disabled)) && ok;
    if (!focus.isNull())
        ok = m_pictures[kPicFocus].LoadFromImage(keyed(focus)) && ok;
    m_picturesReady = false;
    update();
    return ok && RenderPictures();
}

void CSkinButton::SetIcon(const QImage& icon, int size)
{
    m_icon = icon;
    m_iconSize = size;
    update();
}

bool CSkinButton::RenderPictures()
{
    bool ok = true;
    for (int i = 0; i < 5; ++i) {
        // Slots 3 and 4 (disabled and focus) may be absent; normal, hover and pressed must all
        // render at the current size for the set to count as ready.
        if (i >= kPicDisabled && m_pictures[i].IsSourceEmpty())
            continue; // optional pictures
        ok = m_pictures[i].Render(width(), height()) && ok;
    }
    m_picturesReady = ok;
    if (ok)
        SetWindowRegion(this, CreateRegionFromBitmap(m_pictures[kPicNormal].Target(), kKeyMagenta));
    return ok;
}

void CSkinButton::resizeEvent(QResizeEvent* event)
{
    // This only marks the pictures stale; they are rendered again at the new size by the next
    // paint.
    m_picturesReady = false;
    QAbstractButton::resizeEvent(event);
}

int CSkinButton::CurrentPicture() const
{
    // This checks the rendered targets, not the sources, so an optional picture that was never
    // rendered is not picked.
    return ChooseStatePicture(!isEnabled(), !m_pictures[kPicDisabled].IsTargetEmpty(), isDown(), m_hovered, hasFocus(),
                              !m_pictures[kPicFocus].IsTargetEmpty());
}

void CSkinButton::paintEvent(QPaintEvent*)
{
    if (!m_picturesReady)
        RenderPictures();
    QPainter p(this);
    const bool disabled = !isEnabled();
    if (m_picturesReady) {
        p.drawImage(0, 0, m_pictures[CurrentPicture()].Target());
    } else {
        // Pictures that cannot be rendered would leave an invisible but
        // clickable button: draw a plain frame instead.
        p.fillRect(rect(), FromColorRef(0xF4F4F4));
        p.setPen(FromColorRef(0xCFCCCA));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
    const QFontMetrics fm(font());
    const int tw = fm.horizontalAdvance(text());
    const int th = fm.height();
    const SkinButtonLayout lay =
        ComputeSkinButtonLayout(width(), height(), !m_icon.isNull(), m_iconSize, tw, th, isDown(), m_textX);
    if (!m_icon.isNull())
        p.drawImage(QRect(lay.iconX, lay.iconY, m_iconSize, m_iconSize), m_icon);
    if (!text().isEmpty()) {
        // The width can go negative: with a width of 40 and textX 37 it is -5, so the elide width
        // is clamped to 0.
        const QRect r(lay.textX, lay.textY, width() - 8 - lay.textX, th);
        p.setPen(FromColorRef(disabled ? m_disabledTextColor : m_textColor));
        p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   fm.elidedText(text(), Qt::ElideRight, std::max(0, r.width())));
    }
    DrawFocusFrame(p, disabled ? m_disabledTextColor : m_textColor);
}

// ---- CHyperlinkButton ----

CHyperlinkButton::CHyperlinkButton(QWidget* parent, int id) : CSkinButtonBase(parent, id)
{
    setCursor(Qt::PointingHandCursor);
}

void CHyperlinkButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The link fills nothing itself; it draws over a copy of the parent's background.
    CopyParentBackground(p, this);
    if (text().isEmpty())
        return;
    QRect r = rect();
    if (!isEnabled()) {
        // The disabled grey is stored too, so LastTextColor reports it.
        m_lastColor = 0x99A8AC;
    } else if (isDown()) {
        r.translate(1, 1); // colour stays as last drawn
    } else {
        m_lastColor = m_hovered ? m_hoverColor : m_normalColor;
    }
    p.setPen(FromColorRef(m_lastColor));
    QRect drawn;
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text(), &drawn);
    // The frame wraps the rectangle the text actually took, widened a little, not the whole
    // button.
    DrawFocusFrame(p, m_lastColor, drawn.adjusted(-2, -1, 1, 0));
}

// ---- CSkinCRButton ----

CSkinCRButton::CSkinCRButton(Kind kind, QWidget* parent, int id) : CSkinButtonBase(parent, id), m_kind(kind)
{
    // A plain button gets no pictures, and black in the check pictures becomes transparent.
    if (kind == kCheckBox)
        SetImages(KeyToAlphaBlack(ProgramBitmap(172)), KeyToAlphaBlack(ProgramBitmap(173)));
    else if (kind == kRadio)
        SetImages(KeyToAlphaBlack(ProgramBitmap(176)), KeyToAlphaBlack(ProgramBitmap(177)));
}

QImage CSkinCRButton::KeyToAlphaBlack(const QImage& image)
{
    return kv::KeyToAlpha(image, 0x000000);
}

void CSkinCRButton::SetImages(const QImage& unchecked, const QImage& checked)
{
    // All five slots of each set get the same picture, so disabled and focus pictures always count
    // as present once loaded, and every state of the box looks the same; only the text colour
    // shows the disabled state.
    for (auto& pic : m_unchecked)
        pic.LoadFromImage(unchecked);
    for (auto& pic : m_checkedPics)
        pic.LoadFromImage(checked);
    update();
}

QSize CSkinCRButton::sizeHint() const
{
    const QFontMetrics fm(font());
    // The height fits the taller of text and picture, plus 4. With the text at 17 and a 50-pixel
    // text, the width is 17+50+4=71.
    const int h = std::max(fm.height(), m_unchecked[0].IsEmpty() ? 0 : m_unchecked[0].Height());
    return QSize(m_textXPos + fm.horizontalAdvance(text()) + 4, h + 4);
}

void CSkinCRButton::SetCheck(int check)
{
    // No signal is sent here; only clicks reach the owner, through clicked().
    if (m_kind == kPlain) {
        m_checked = false;
    } else {
        m_checked = check != 0;
        if (m_checked && m_kind == kRadio)
            RadioClear();
    }
    update();
}

void CSkinCRButton::RadioClear()
{
    QWidget* parent = parentWidget();
    if (!parent)
        return;
    // Only direct children of the same parent with the same group number are cleared. They are set
    // directly rather than through SetCheck, so clearing never recurses.
    for (auto* other : parent->findChildren<CSkinCRButton*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (other != this && other->m_group == m_group && other->m_kind == kRadio && other->m_checked) {
            other->m_checked = false;
            other->update();
        }
    }
}

void CSkinCRButton::ClickToggle()
{
    if (m_kind == kCheckBox)
        SetCheck(m_checked ? 0 : 1);
    else if (m_kind == kRadio)
        SetCheck(1);
}

void CSkinCRButton::mouseReleaseEvent(QMouseEvent* event)
{
    // The state toggles before the base handler runs, so a handler connected to clicked() already
    // sees the new check state.
    if (event->button() == Qt::LeftButton && isDown() && rect().contains(event->position().toPoint()))
        ClickToggle();
    QAbstractButton::mouseReleaseEvent(event);
}

void CSkinCRButton::keyPressEvent(QKeyEvent* event)
{
    // Space toggles on the key press, once for a held key. Enter is left to the dialog because
    // PressesOnEnter is false for check boxes and radio buttons.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat())
        ClickToggle();
    CSkinButtonBase::keyPressEvent(event);
}

void CSkinCRButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    CopyParentBackground(p, this);
    const auto& set = m_checked ? m_checkedPics : m_unchecked;
    const int index = ChooseStatePicture(!isEnabled(), !set[kPicDisabled].IsEmpty(), isDown(), m_hovered, hasFocus(),
                                         !set[kPicFocus].IsEmpty());
    // Both sets are centred vertically by the height of the unchecked normal picture.
    const int picH = m_unchecked[kPicNormal].Height();
    if (!set[index].IsEmpty())
        p.drawImage(0, (height() - picH) / 2, set[index].Image());
    if (!text().isEmpty()) {
        const QFontMetrics fm(font());
        const int tw = fm.horizontalAdvance(text()), th = fm.height();
        const QRect r(m_textXPos, (height() - th) / 2, tw, th);
        p.setPen(FromColorRef(isEnabled() ? m_textColor : 0x99A8AC));
        p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
        // The pictures have no focus look: the frame goes round the text.
        DrawFocusFrame(p, isEnabled() ? m_textColor : 0x99A8AC, r.adjusted(-1, -1, 1, 0));
    }
}

CSkinButton* NewTextButton(QWidget* parent, int id, const QString& text, const QFont& font)
{
    auto* b = new CSkinButton(parent, id);
    b->setText(text);
    // The button draws its own text, so the same text is also given as its accessible name.
    b->setAccessibleName(text);
    b->setFont(font);
    return b;
}
