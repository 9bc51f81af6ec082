// The two menu pages where the user picks a recovery mode: the classic page
// with three large picture buttons and five help lines that follow the
// pointer, and the big-button page with a column of modes, the selected
// mode's feature description and a Start button. The main window shows one
// of them (the brand setting NewMenu chooses).
#pragma once

#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinControls.h"
#include "CkCtrl/SkinDialog.h"

#include <QStringList>

#include <array>
#include <vector>

class CKorvaneDlg;

class CMainMenuDlg : public CSkinChildDialog {
    Q_OBJECT
public:
    enum ControlId {
        IDC_DELETED = 1000,
        IDC_PARTITION = 1010,
        IDC_DEVICE = 1007,
        IDC_SUPPORT = 1002,
        IDC_HELP_LINE1 = 1011, // 1011-1015
    };

    explicit CMainMenuDlg(CKorvaneDlg* mainWnd);
    CBmpButton* Button(int id) const;
    // The five help lines as shown.
    QStringList HelpLines() const;
    // A button reported the pointer entering (kHoverEnter) or leaving it.
    void OnButtonHover(int id, int code);

protected:
    void LayoutControls(int cx, int cy) override;

private:
    void SetHelpLines(const QStringList& lines);
    void StartMode(int mode);

    CKorvaneDlg* m_mainWnd;
    std::array<CBmpButton*, 4> m_buttons{}; // 1000, 1010, 1007, 1002
    std::array<CTransparentStatic*, 5> m_lines{};
};

// The texts of one mode of the big-button page.
struct BitMenuItem {
    QString title;
    QString subtitle;
    std::array<QString, 6> lines;
};

class CBitMenuDlg : public CSkinChildDialog {
    Q_OBJECT
public:
    enum ControlId {
        IDC_MODE_ALL = 1120, // 1120-1125: recovery modes 1-6
        IDC_MODE_DISK = 1125,
        IDC_EXPERT_ITEM = 1126,
        IDC_START = 1127,
        IDC_TUTORIAL = 1128,
        IDC_ANDROID = 1129,
        IDC_IPHONE = 1130,
        IDC_NEED_EXPERT = 1131,
    };

    explicit CBitMenuDlg(CKorvaneDlg* mainWnd);
    CTabButton* ModeButton(int id) const;
    CSkinButton* PushButton(int id) const;
    int SelectedId() const;
    void SelectModeButton(CTabButton* button);
    const BitMenuItem& Item(int id) const;

protected:
    void DrawExtraBackground(QPainter& background) override;

private:
    void CreateModeButtons();
    void LoadFeatureTexts();
    void OnStartRecovery();
    void OnTutorial();
    void OnNeedExpert();
    bool ExpertSelected() const;
    void UpdatePushButtons();
    QString TutorialLink() const;

    CKorvaneDlg* m_mainWnd;
    std::vector<CTabButton*> m_modeButtons; // in the order of kModes
    std::vector<BitMenuItem> m_items;       // one per mode button
    CSkinButton* m_start = nullptr;
    CSkinButton* m_tutorial = nullptr;
    CSkinButton* m_needExpert = nullptr;
    QImage m_bullet;
};
