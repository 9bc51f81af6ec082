// The preview pane: the content of one found file as a picture, a text or
// a hex dump, with the file's information, a hint, and Open, Recover and
// Close. It is a self-contained child panel: the preview window shows it,
// and the found-file page may embed it as well.
#pragma once

#include "CkCtrl/FocusCue.h"
#include "CkCtrl/PicWnd.h"
#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinControls.h"
#include "CkCtrl/SkinDialog.h"
#include "content/PreviewLoader.h"
#include "dialogs/VideoWnd.h"

#include <QPlainTextEdit>
#include <QSlider>
#include <QTimer>

#include <optional>
#include <span>

// The hex dump of the first 16384 bytes: a heading row, then rows of 16
// bytes (offset, bytes, characters), CR LF between rows.
QString BuildPreviewText(std::span<const uint8_t> bytes);
// Name, creation time, modification time and size, a line each (CR LF).
QString FormatFileInfo(const FileNode& node);

// The read-only text of the pane, framed like the skin's edits, with the
// frame opened under the active tab (1 the hex tab, 2 the second tab). It has
// no caret: while the keyboard is on it a dotted frame goes round the text.
class CPreviewEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit CPreviewEdit(QWidget* parent = nullptr);
    void SetTabMarker(int marker) { m_marker = marker; update(); }
    int TabMarker() const { return m_marker; }

protected:
    bool event(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int m_marker = 0;
    CFocusCue m_focusCue;
};

class CPreviewChildDlg : public CSkinChildDialog {
    Q_OBJECT
public:
    enum ControlId {
        IDC_BROWSE_HEX = 1012,
        IDC_BROWSE_IMAGE = 1013,
        IDC_PICTURE = 1046,
        IDC_CONTENT = 1114,
        IDC_CLOSE = 1116,
        IDC_RECOVER = 1117,
        IDC_OPEN = 1118,
        IDC_HINT = 1119,
        IDC_POSITION = 1131,
        IDC_PLAY = 1132,
        IDC_STATUS = 1133,
    };

    explicit CPreviewChildDlg(QWidget* parent = nullptr);

    // Shows a loaded block. Without a request (an empty file) the previous
    // request stays and the block's kind is the content type.
    void SetPreviewData(PreviewContentPtr content, const PreviewRequest* request);
    // The file the Open and Recover buttons act on.
    void SetItem(uint32_t entry, uint32_t id)
    {
        m_entry = entry;
        m_nodeId = id;
    }
    void SetFileInfo(const FileNode& node) { m_infoText = FormatFileInfo(node); }
    enum PlaybackState { PLAYBACK_STOPPED = 0, PLAYBACK_PLAYING = 1, PLAYBACK_PAUSED = 2 };
    // Stops and closes a player that plays or is paused; hides the play
    // button, the position bar and the video window.
    void StopPlayback();
    // StopPlayback, and the position bar back to 0.
    void ResetPlayer();
    // The play button: plays the file's extents, pauses, resumes.
    void OnPlayPause();
    // The position timer's step (every second while the pane lives).
    void OnPlaybackTimer();
    // The video window's notice: a format error stops and shows its text.
    void OnVideoNotify(uint32_t code, const QString& text);

    void OnBrowseHex();
    void OnBrowseImage();
    void OnOpen();
    void OnRecover();
    void OnCloseButton();

    int ContentType() const { return m_contentType; }
    const QString& DisplayText() const { return m_displayText; }
    const QString& HexText() const { return m_hexText; }
    const QString& InfoText() const { return m_infoText; }
    const std::optional<PreviewRequest>& Request() const { return m_request; }
    CSkinButton* HexTab() const { return m_hexTab; }
    CSkinButton* SecondTab() const { return m_secondTab; }
    CPreviewEdit* Edit() const { return m_edit; }
    CPicWnd* PictureWindow() const { return m_picture; }
    CSkinButton* OpenButton() const { return m_open; }
    CSkinButton* RecoverButton() const { return m_recover; }
    CSkinButton* CloseButton() const { return m_close; }
    CTransparentStatic* HintLine() const { return m_hint; }
    CVideoWndUI* VideoWindow() const { return m_video; }
    CSkinButton* PlayButton() const { return m_play; }
    QSlider* PositionBar() const { return m_position; }
    CTransparentStatic* StatusLine() const { return m_status; }
    PlaybackState State() const { return m_state; }

signals:
    // The Close button: the window holding the pane hides.
    void CloseRequested();

protected:
    void LayoutControls(int cx, int cy) override;
    void DrawExtraBackground(QPainter& background) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void ShowContent();
    bool IsPictureContent() const;
    void ShowText(const QString& text, int marker);
    void Refresh();
    // Audio and video offer playback when the player plug-in loads.
    bool OffersPlayback(int typeId) const;
    void SetPlayImages(bool playing);
    void OnPositionMoved(int value);

    CSkinButton* m_hexTab;
    CSkinButton* m_secondTab;
    CPicWnd* m_picture;
    CPreviewEdit* m_edit;
    CSkinButton* m_open;
    CSkinButton* m_recover;
    CSkinButton* m_close;
    CSkinButton* m_play;
    CTransparentStatic* m_hint;
    CTransparentStatic* m_status;
    QSlider* m_position;
    CVideoWndUI* m_video;
    QTimer m_positionTimer;

    std::optional<PreviewRequest> m_request;
    PreviewContentPtr m_content;
    uint32_t m_entry = 0;
    uint32_t m_nodeId = 0;
    int m_contentType = FILE_TYPE_FIRST - 1; // nothing shown yet: below every type
    QString m_hexText;
    QString m_displayText;
    QString m_infoText;
    std::vector<MediaExtent> m_extents; // of the media playing; the player reads them
    PlaybackState m_state = PLAYBACK_STOPPED;
    double m_lastPosition = -1.0;
    bool m_movingBar = false; // the timer moves the bar, not the user
};
