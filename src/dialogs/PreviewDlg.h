// The preview window: one found file at a time. It is made hidden at
// start-up and kept for the whole run; ShowFilePreview fills it for a file,
// shows the file's name, size and times under a turning spinner while the
// preview worker reads, and replaces that waiting face by the preview pane
// when the content arrives. Content that a newer selection overtook, or that
// arrives while the window is hidden, is dropped.
#pragma once

#include "CkCtrl/SkinControls.h"
#include "CkCtrl/SkinDialog.h"
#include "content/PreviewLoader.h"
#include "dialogs/PreviewChildDlg.h"

#include <QTimer>

#include <array>
#include <optional>

class CPreviewDlg : public CSkinDialogEx, public PreviewHost {
    Q_OBJECT
public:
    enum { TIMER_PREVIEW_WAIT = 1 };
    // Content is shown this long after it arrived at the earliest.
    static constexpr int kShowDelayMs = 1000;

    explicit CPreviewDlg(QWidget* parent = nullptr);
    ~CPreviewDlg() override;

    // The program's preview window (the last one made), or null.
    static CPreviewDlg* Instance();

    int ShowFilePreview(uint32_t entry, uint32_t id);
    void ShowItem(const FileNode& node);
    // A block for request id on the interface thread: shown when it is still
    // the current request and the window is visible, else dropped.
    void OnPreviewDataReady(uint64_t requestId, PreviewContentPtr content, std::optional<PreviewRequest> request);

    bool IsContentShown() const { return m_contentShown; }
    uint64_t CurrentRequest() const { return m_currentRequest; }
    int SpinnerFrame() const { return m_spinnerFrame; }
    CPreviewChildDlg* Pane() const { return m_pane; }
    CTransparentStatic* Label(int id) const { return m_labels[size_t(id - 1115)]; }

    // PreviewHost, on the preview worker.
    void OnPreviewData(uint64_t requestId, PreviewContentPtr content, const PreviewRequest* request) override;
    void OnThumbReady(uint32_t entry, uint32_t id) override;

protected:
    void LayoutControls(int cx, int cy) override;
    void DrawExtraBackground(QPainter& background) override;
    // Esc, the frame's close and close() all end here.
    void reject() override;

private:
    CPreviewChildDlg* m_pane;
    std::array<CTransparentStatic*, 5> m_labels{}; // 1115-1119
    QImage m_spinner;
    int m_spinnerFrame = 0;
    int m_spinnerLeft = -1;
    bool m_contentShown = false;
    bool m_laidOut = false;
    uint64_t m_currentRequest = 0;
    QTimer m_waitTimer;
};

// Opens the preview of a found file in the program's preview window; 1 when
// the file was found.
int ShowFilePreview(uint32_t entry, uint32_t id);

// The user interface's side of the preview: Qt's picture readers, the
// desktop's URL handler for opened files, the progress dialog of the copy,
// and the views' preview action.
void InstallPreviewServices();
