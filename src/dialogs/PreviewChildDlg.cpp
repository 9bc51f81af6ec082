/*
 * Shows the preview pane for a found file, with a hex tab and a second tab that shows a picture or
 * text, a read-only text edit, a picture window, a video window with a play button and a position
 * slider, and Open, Recover and Close buttons. SetPreviewData stores the content and its request
 * and builds the hex dump, then ShowContent picks the picture or text view, stops any playback
 * and, for audio or video the player can read, starts playing at once. Playback is a three-state
 * machine (stopped, paused, playing) driven by OnPlayPause, a one-second timer that moves the
 * slider and rewinds at the end, slider moves that seek, and queued notices that stop playback on
 * a format error. m_movingBar is set while the code itself moves the slider, so those moves do not
 * seek.
 */
#include "dialogs/PreviewChildDlg.h"

#include "Base/DateTime.h"
#include "Base/SizeText.h"
#include "Base/TextUtil.h"
#include "Base/UiHooks.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"
#include "config/CfgTable.h"
#include "content/OpenFound.h"
#include "content/PreviewTypes.h"
#include "device/FileRun.h"
#include "dialogs/CurrentDevice.h"
#include "nodestore/FileTypes.h"
#include "results/ResultSet.h"

#include <QKeyEvent>
#include <QPainter>

namespace {

// At most this many leading bytes are dumped, which is 1024 rows of 16.
constexpr size_t kHexDumpBytes = 16384;

// Wraps the UTF-16 code units of a WString in a QString.
QString Q(const WString& text) { return QString::fromUtf16(text.data(), qsizetype(text.size())); }
QString Lang(const char* key) { return kv::LangText(QLatin1String(key)); }

// The pane's texts use CR LF like its data; the edit wants plain line ends.
QString ForEdit(const QString& text)
{
    QString out = text;
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return out;
}

} // namespace

// Each row has a six-digit hex offset in columns 0-5, sixteen two-digit bytes with a wider gap
// after the eighth, and from column 60 the bytes as characters, with "." for anything outside
// printable ASCII. For example, 20 bytes give two rows, and the second starts "000010" and fills
// only four byte columns. Rows end in CR LF except the last.
QString BuildPreviewText(std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        return {};
    bytes = bytes.first(std::min(bytes.size(), kHexDumpBytes));
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out = "Offset  0  1  2  3  4  5  6  7   8  9  A  B  C  D  E  F";
    // The header is padded to 76 columns, the width of a full row: 60 for the hex part and 16
    // characters.
    out.resize(76, ' ');
    out += "\r\n";
    const size_t rows = (bytes.size() + 15) / 16;
    for (size_t r = 0; r < rows; ++r) {
        std::string row(60, ' ');
        const size_t offset = r * 16;
        // Shifts of 20, 16 ... 0 give six digits, enough for every offset below the 16384-byte
        // cap.
        for (int i = 0; i < 6; ++i)
            row[size_t(i)] = kDigits[(offset >> (4 * (5 - i))) & 0xF];
        const size_t count = std::min<size_t>(16, bytes.size() - offset);
        std::string chars;
        for (size_t i = 0; i < count; ++i) {
            const uint8_t b = bytes[offset + i];
            // Bytes 0-7 go to columns 7-29, and bytes 8-15 start at column 32, leaving the extra
            // space between the halves.
            const size_t col = i < 8 ? 7 + 3 * i : 32 + 3 * (i - 8);
            row[col] = kDigits[b >> 4];
            row[col + 1] = kDigits[b & 0xF];
            chars.push_back(b >= 0x20 && b <= 0x7E ? char(b) : '.');
        }
        out += row + chars;
        if (r + 1 < rows)
            out += "\r\n";
    }
    // Every character is ASCII, so reading the buffer as Latin-1 keeps it unchanged.
    return QString::fromLatin1(out.data(), qsizetype(out.size()));
}

// Gives four "label: value" lines ending in CR LF: name, creation time, modification time and
// size.
QString FormatFileInfo(const FileNode& node)
{
    auto line = [](const char* key, const QString& value) {
        return Lang(key) + QStringLiteral(": ") + value + QStringLiteral("\r\n");
    };
    const WStringView name = node.Name();
    return line("FileBigName", QString::fromUtf16(name.data(), qsizetype(name.size()))) +
           line("CreateBigTime", Q(FormatPackedDateTime(node.createTime))) +
           line("FixBigTime", Q(FormatPackedDateTime(node.modifyTime))) +
           line("FileBigSize", Q(FormatByteSize(node.size)));
}

CPreviewEdit::CPreviewEdit(QWidget* parent) : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    // Room for the frame and, inside it, the focus frame.
    setViewportMargins(2, 2, 2, 2);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Always showing the scroll bar keeps the text width, and so the wrapping, the same for short
    // and long texts.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

bool CPreviewEdit::event(QEvent* event)
{
    // The base paints first, and the border, tab gap and focus frame are drawn over its output.
    const bool handled = QPlainTextEdit::event(event);
    if (event->type() == QEvent::Paint) {
        QPainter p(this);
        p.setPen(FromColorRef(0xCFCCCA));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
        // Marker 1 erases the top border under the hex tab (x 15-115), marker 2 under the second
        // tab (x 120-220), so the active tab seems to open into the text; any other value leaves
        // the border closed.
        if (m_marker == 1 || m_marker == 2) {
            p.setPen(Qt::white);
            p.drawLine(m_marker == 1 ? 16 : 121, 0, m_marker == 1 ? 113 : 218, 0);
        }
        if (m_focusCue.Shows(this)) {
            // Round the text and not the scroll bar, which has a look of its own.
            p.setPen(QPen(FromColorRef(0x42403F), 1, Qt::DotLine));
            p.drawRect(viewport()->geometry().adjusted(-1, -1, 0, 0));
        }
    }
    return handled;
}

void CPreviewEdit::focusInEvent(QFocusEvent* event)
{
    // Each focus change repaints so the dotted focus frame appears or disappears at once.
    m_focusCue.FocusIn(event);
    update();
    QPlainTextEdit::focusInEvent(event);
}

void CPreviewEdit::focusOutEvent(QFocusEvent* event)
{
    m_focusCue.FocusOut();
    update();
    QPlainTextEdit::focusOutEvent(event);
}

void CPreviewEdit::keyPressEvent(QKeyEvent* event)
{
    // Repaints only when the focus cue reports that this key changed what it shows.
    if (m_focusCue.KeyPressed())
        update();
    QPlainTextEdit::keyPressEvent(event);
}

CPreviewChildDlg::CPreviewChildDlg(QWidget* parent) : CSkinChildDialog(parent)
{
    auto tab = [this](int id, const char* key) {
        auto* b = new CSkinButton(this, id);
        // Both tabs share one set of skin images and differ only in caption.
        b->SetBitmaps(250, 251, 249, 250, 250);
        b->SetTextColor(0x000000);
        b->SetDisabledTextColor(0x99A8AC);
        b->setText(Lang(key));
        return b;
    };
    m_hexTab = tab(IDC_BROWSE_HEX, "BrowseHex");
    m_secondTab = tab(IDC_BROWSE_IMAGE, "BrowseImg");
    // The picture lies above the edit and covers it when both are visible.
    m_edit = new CPreviewEdit(this);
    // A fixed-width font keeps the hex dump's columns aligned.
    m_edit->setFont(kv::MakeFont(kv::FontconfigFamily(QStringLiteral("monospace")), 18));
    m_edit->setAccessibleName(Lang("BrowseText"));
    m_picture = new CPicWnd(this);
    m_picture->setAccessibleName(Lang("BrowseImg"));
    // Made in their order on screen, which Tab and screen readers follow.
    m_open = new CSkinButton(this, IDC_OPEN);
    m_open->SetTextColor(0x303030);
    m_open->SetIcon(ProgramBitmap(386), 16);
    m_open->setText(Lang("Open"));
    m_recover = new CSkinButton(this, IDC_RECOVER);
    m_recover->SetBitmaps(374, 373, 373, 374, 374);
    m_recover->SetTextColor(0xFFFFFF);
    m_recover->SetIcon(ProgramBitmap(383), 16);
    m_recover->setText(Lang("Recover"));
    m_close = new CSkinButton(this, IDC_CLOSE);
    m_close->setText(Lang("Close"));
    m_hint = new CTransparentStatic(Lang("ClickRightRecoverButton"), this);
    m_hint->SetTextColor(0x0000FF);
    m_hint->SetAlign(CTransparentStatic::kCenterImage);
    m_hint->SetEndEllipsis(true);
    m_status = new CTransparentStatic(QString(), this);
    m_status->hide();
    m_play = new CSkinButton(this, IDC_PLAY);
    // The play button starts with the play image, its tooltip and its accessible name.
    SetPlayImages(false);
    m_play->hide();
    m_position = new QSlider(Qt::Horizontal, this);
    m_position->setRange(0, 100);
    m_position->setAccessibleName(Lang("PlayPosition"));
    m_position->setToolTip(Lang("PlayPosition"));
    m_position->hide();
    m_video = new CVideoWndUI(this);
    m_video->ShowDisplay(false);
    m_picture->hide();
    m_edit->hide();
    m_status->SetAlign(CTransparentStatic::kCenter);

    connect(m_hexTab, &QAbstractButton::clicked, this, [this] { OnBrowseHex(); });
    connect(m_secondTab, &QAbstractButton::clicked, this, [this] { OnBrowseImage(); });
    connect(m_open, &QAbstractButton::clicked, this, [this] { OnOpen(); });
    connect(m_recover, &QAbstractButton::clicked, this, [this] { OnRecover(); });
    connect(m_close, &QAbstractButton::clicked, this, [this] { OnCloseButton(); });
    connect(m_play, &QAbstractButton::clicked, this, [this] { OnPlayPause(); });
    connect(m_position, &QSlider::valueChanged, this, [this](int value) { OnPositionMoved(value); });
    // The video window posts its notices: a format error is handled after the
    // player message that brought it.
    connect(m_video, &CVideoWndUI::Notify, this, &CPreviewChildDlg::OnVideoNotify, Qt::QueuedConnection);
    connect(&m_positionTimer, &QTimer::timeout, this, [this] { OnPlaybackTimer(); });
    // The timer runs for the pane's whole life; each tick returns early when no player is open.
    m_positionTimer.start(1000);
    LayoutControls(width(), height());
}

// For example, with W 600 and H 400 the edit and picture cover y 28 to 360, the three buttons sit
// at x 294, 396 and 498 at y 367, and the hint ends at x 274, before the Open button.
void CPreviewChildDlg::LayoutControls(int W, int H)
{
    if (!m_close)
        return; // a resize before the controls exist
    m_hexTab->setGeometry(15, 0, 100, 28);
    m_secondTab->setGeometry(120, 0, 100, 28);
    m_picture->setGeometry(0, 28, W, std::max(0, H - 68));
    m_edit->setGeometry(0, 28, W, std::max(0, H - 68));
    m_video->MoveDisplay(QRect(3, 31, std::max(0, W - 6), std::max(0, H - 81 - 31)));
    m_play->setGeometry(3, H - 77, 24, 24);
    m_position->setGeometry(25, H - 77, std::max(0, W - 28), 36);
    // The status line is centred vertically in the video area.
    m_status->setGeometry(3, 31 + (H - 77 - 31 - 14) / 2, std::max(0, W - 6), 14);
    m_hint->setGeometry(5, H - 26, std::max(0, W - 331), 28);
    CSkinButton* buttons[3] = {m_open, m_recover, m_close};
    for (int i = 0; i < 3; ++i)
        buttons[i]->setGeometry(W - 306 + 102 * i, H - 33, 82, 28);
}

void CPreviewChildDlg::DrawExtraBackground(QPainter& p)
{
    // The frame matches the edit's area, from the tabs' bottom to 40 pixels above the pane's
    // bottom.
    const QRect frame(0, 28, width(), height() - 40 - 28);
    p.setPen(FromColorRef(0xCFCCCA));
    p.drawRect(frame.adjusted(0, 0, -1, -1));
    // The frame opens under the second tab.
    p.setPen(Qt::white);
    // Matches the edit's marker 2, so the background frame also opens under the second tab.
    p.drawLine(121, 28, 219, 28);
}

bool CPreviewChildDlg::IsPictureContent() const
{
    return IsPictureType(m_contentType) != 0;
}

void CPreviewChildDlg::SetPreviewData(PreviewContentPtr content, const PreviewRequest* request)
{
    // Null content is ignored and the current preview stays.
    if (!content)
        return;
    // Without a request the previous request is kept, and the type comes from the content itself.
    if (request)
        m_request = *request;
    const int oldType = m_contentType;
    m_contentType = request ? request->typeId : content->kind;
    m_content = std::move(content);
    // The hex dump is rebuilt for every new content, so the hex tab always matches the data shown.
    m_hexText = BuildPreviewText(m_content->data);
    // Relayout only when the type changes.
    if (m_contentType != oldType)
        LayoutControls(width(), height());
    ShowContent();
}

void CPreviewChildDlg::ShowText(const QString& text, int marker)
{
    // A tab over a playing video: the video pauses and gives way; the play
    // button brings it back.
    if (!m_video->isHidden()) {
        if (m_state == PLAYBACK_PLAYING)
            OnPlayPause();
        m_video->ShowDisplay(false);
    }
    m_edit->setPlainText(ForEdit(text));
    m_edit->SetTabMarker(marker);
    m_edit->show();
    // The picture is hidden after the edit is shown, because it would otherwise cover the edit.
    m_picture->hide();
}

void CPreviewChildDlg::ShowContent()
{
    // The picture's hot spot starts disarmed for every new content.
    m_picture->SetHotSpotArmed(false);
    // The type is saved before the last branch below can turn it into PREVIEW_TEXT, so the
    // playback check further down still sees an audio or video type.
    const int requestType = m_contentType;
    const QString info = m_infoText;
    if (IsPictureContent()) {
        m_picture->SetText(Lang("ClickBelowRecoverButton") + QStringLiteral("\r\n") + info);
        m_picture->LoadPicture(m_content->data, m_content->picture);
    } else if (HasTextPreview(m_contentType)) {
        m_displayText = info + Lang("ClickBelowRecoverButton") + QStringLiteral("\r\n\r\n") +
                        QString::fromUtf16(m_content->text.data(), qsizetype(m_content->text.size()));
    } else {
        m_displayText = info;
        // Every brand except the one tested here adds the must-recover hint.
        if (GetBaseCfg(u"Brand") != u"Belvark")
            m_displayText += Lang("MustClickRecoverButton");
        m_displayText += QStringLiteral("\r\n");
        m_contentType = PREVIEW_TEXT; // it counts as text from here on
    }
    // Any player from the previous file is closed, leaving the state stopped, so the OnPlayPause
    // call below opens the new file.
    StopPlayback();
    if (IsPictureContent()) {
        m_secondTab->setText(Lang("BrowseImg"));
        m_secondTab->show();
        m_edit->hide();
        m_picture->show();
        m_picture->raise();
    } else {
        m_secondTab->setText(Lang("BrowseText"));
        m_secondTab->show();
        ShowText(m_displayText, 2);
    }
    m_status->hide();
    // Audio and video play at once when the player is there; without it they
    // show their information as above.
    if (OffersPlayback(requestType)) {
        m_play->show();
        // From the stopped state this opens the media. If opening fails, the information stays in
        // view and the play button stays shown, so a click tries again.
        OnPlayPause();
    }
    Refresh();
}

bool CPreviewChildDlg::OffersPlayback(int typeId) const
{
    // The player reads the file's runs from the device itself: resident and
    // compressed data have none it could play.
    if (!m_request || m_request->resident || m_request->compressed || m_request->size == 0 || typeId <= 0 ||
        size_t(typeId) >= g_FileTypes.size())
        return false;
    const int category = g_FileTypes[size_t(typeId)].category;
    if (category != CATEGORY_VIDEO && category != CATEGORY_AUDIO)
        return false;
    // Playback also needs the player library, which is loaded on this call.
    return m_video->Factory().LoadPlayerLibrary();
}

void CPreviewChildDlg::Refresh()
{
    m_hexTab->update();
    m_secondTab->update();
    m_picture->update();
    // The edit paints its text in its viewport, so that is what is updated.
    m_edit->viewport()->update();
}

void CPreviewChildDlg::OnBrowseHex()
{
    // Marker 1 opens the border under the hex tab.
    ShowText(m_hexText, 1);
    Refresh();
}

void CPreviewChildDlg::OnBrowseImage()
{
    // Text types show the description text; picture types bring the picture back above the edit;
    // any other type only repaints.
    if (HasTextPreview(m_contentType)) {
        ShowText(m_displayText, 2);
    } else if (IsPictureContent()) {
        m_edit->hide();
        m_picture->show();
        m_picture->raise();
    }
    Refresh();
}

void CPreviewChildDlg::OnOpen()
{
    // A failed open is reported in a message box; other results need nothing here.
    if (OpenFoundFile(m_entry, m_nodeId) == OPEN_FAILED)
        ShowMessageDlg(GetLangText(u"OpenFileFailed"));
}

void CPreviewChildDlg::OnRecover()
{
    RecoverCurrFile(m_entry, m_nodeId);
}

void CPreviewChildDlg::OnCloseButton()
{
    // The player is reset before the close signal, so nothing keeps playing and the slider starts
    // from 0 next time.
    ResetPlayer();
    emit CloseRequested();
}

void CPreviewChildDlg::keyPressEvent(QKeyEvent* event)
{
    // Esc goes on to the preview window, which closes as from its frame.
    if (event->key() == Qt::Key_Escape) {
        // Ignoring the key passes it up to the parent.
        event->ignore();
        return;
    }
    CSkinChildDialog::keyPressEvent(event);
}

void CPreviewChildDlg::SetPlayImages(bool playing)
{
    // While playing, the button shows the pause image and is named for pausing, so it always
    // offers the next action.
    const int id = playing ? 411 : 410;
    m_play->SetBitmaps(id, id, id, id, id);
    const QString name = Lang(playing ? "PauseVideo" : "PlayVideo");
    m_play->setToolTip(name);
    m_play->setAccessibleName(name);
    m_play->update();
}

void CPreviewChildDlg::StopPlayback()
{
    m_video->ClosePlayer();
    m_state = PLAYBACK_STOPPED;
    // -1 can never equal a real position, so the next timer tick counts as a change.
    m_lastPosition = -1.0;
    SetPlayImages(false);
    m_play->hide();
    m_position->hide();
    m_video->ShowDisplay(false);
    update();
}

void CPreviewChildDlg::ResetPlayer()
{
    StopPlayback();
    // m_movingBar makes OnPositionMoved skip this move, so resetting the bar never seeks.
    m_movingBar = true;
    m_position->setValue(0);
    m_movingBar = false;
}

void CPreviewChildDlg::OnPlayPause()
{
    MediaPlayer* player = m_video->Player();
    switch (m_state) {
    case PLAYBACK_PLAYING:
        m_state = PLAYBACK_PAUSED;
        if (player)
            player->Pause();
        break;
    case PLAYBACK_PAUSED: {
        double position = 0;
        // Play after the end restarts from the start. For example, with duration 30 and position
        // 30 the player seeks to 0 before playing.
        if (player && player->GetPosition(&position) && m_video->Duration() > 0 && position >= m_video->Duration())
            player->Seek(0);
        m_state = PLAYBACK_PLAYING;
        m_status->hide();
        // Clears the end-of-playback caption that OnPlaybackTimer leaves on the picture.
        m_video->SetCaption(QString());
        if (player) {
            m_edit->hide();
            m_video->ShowDisplay(true);
            m_video->raise();
            player->Play();
        }
        break;
    }
    case PLAYBACK_STOPPED: {
        // Without a request there are no runs to read, so the state stays stopped.
        if (!m_request)
            return;
        std::vector<FileRun> runs;
        // Nothing opens when the runs cannot be read or there are none.
        if (!GetFileRuns(m_request->entry, m_request->nodeId, runs) || runs.empty())
            return; // the information stays in view
        // No player runs now, so none reads the table being replaced.
        m_extents.clear();
        for (const FileRun& run : runs)
            m_extents.push_back({run.startSector, run.sectorCount});
        // The request's own device is used when it has one, otherwise the current device.
        const PartInfo& device = m_request->device ? *m_request->device : g_CurrentDevice;
        // The player reads the file straight from the device through the extent table, with a
        // length of skip plus size. If opening fails the state stays stopped and the button keeps
        // its play image.
        if (!m_video->OpenMedia(QStringLiteral("img.img"), int(m_extents.size()), m_extents.data(),
                                kv::U8(device.devicePath), m_request->skip + m_request->size))
            return;
        m_picture->hide();
        m_edit->hide();
        m_status->hide();
        m_position->show();
        m_video->ShowDisplay(true);
        m_video->raise();
        m_state = PLAYBACK_PLAYING;
        break;
    }
    }
    // The button image always follows the state that the switch leaves.
    SetPlayImages(m_state == PLAYBACK_PLAYING);
}

void CPreviewChildDlg::OnPlaybackTimer()
{
    MediaPlayer* player = m_video->Player();
    double position = 0;
    // Without a player or a readable position there is nothing to show; a duration of 0 is also
    // skipped, since it would divide by zero below.
    if (!player || !player->GetPosition(&position))
        return;
    const int duration = m_video->Duration();
    if (duration <= 0)
        return;
    if (position != m_lastPosition) {
        m_lastPosition = position;
        if (m_state == PLAYBACK_PLAYING) {
            m_movingBar = true;
            // The slider shows percent of the duration. For example, position 15 of 60 sets 25. It
            // moves only while playing, so a user dragging it in pause is not overridden.
            m_position->setValue(int(position * 100 / duration));
            m_movingBar = false;
        }
    }
    // At the end the player rewinds to 0, resets the slider and pauses, and the button goes back
    // to play.
    if (position >= duration) {
        player->Seek(0);
        m_movingBar = true;
        m_position->setValue(0);
        m_movingBar = false;
        m_state = PLAYBACK_PAUSED;
        SetPlayImages(false);
        player->Pause();
        // Said on the picture: the status line would cut across it.
        m_video->SetCaption(Lang("PlayEnd"));
    }
}

void CPreviewChildDlg::OnPositionMoved(int value)
{
    MediaPlayer* player = m_video->Player();
    // Moves made by the code, and moves made with no player or no duration, do not seek.
    if (m_movingBar || !player || m_video->Duration() <= 0)
        return;
    // Maps the slider's 0-100 range back to seconds. For example, value 25 with duration 60 seeks
    // to 15.0.
    player->Seek(double(m_video->Duration()) * value / m_position->maximum());
}

void CPreviewChildDlg::OnVideoNotify(uint32_t code, const QString& text)
{
    // Only a format error needs handling; clicks on the video are ignored here.
    if (code != VIDEOWND_FORMAT_ERROR)
        return; // clicks on the video need nothing
    // Playback stops and the player closes, but the play button stays, so a click opens the file
    // again from the stopped state.
    m_state = PLAYBACK_STOPPED;
    SetPlayImages(false);
    m_video->ClosePlayer();
    m_video->ShowDisplay(false);
    // The error text goes in the status line, centred in the closed video's area and raised above
    // the other controls.
    m_status->SetText(text);
    m_status->show();
    m_status->raise();
    update();
}
