// The About dialog (name, version, build date, web site, maker, support
// mail, copyright, service number) and the support dialog (support contacts
// in a normal form, or the expert service's in its expert form).
#pragma once

#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinControls.h"
#include "CkCtrl/SkinDialog.h"

#include <QStringList>

#include <utility>
#include <vector>

// The build date as the About dialog shows it: "year.month.day", or
// "dd/mm/yyyy" for the English layout (base setting language "EN").
QString FormatBuildDate(const QString& buildDate, bool english);

// Opens the support chat of the brand setting QQ. Only a web link opens: an
// account number alone would need a chat client's own link scheme, which the
// program never hands to the desktop. 0 when nothing opened.
int OpenSupportChat();

class CAboutDlg : public CSkinDialogEx {
    Q_OBJECT
public:
    enum ControlId {
        IDC_NAME = 1037,
        IDC_COPYRIGHT = 1038,
        IDC_WEBSITE = 1008,
        IDC_VERSION = 1002,
        IDC_BUILD_DATE = 1003,
        IDC_MAKER = 1004,
        IDC_MAIL = 1005,
        IDC_SERVICE_NO = 1006,
    };
    explicit CAboutDlg(QWidget* parent = nullptr);
    CTransparentStatic* Label(int id) const;
    CSkinButton* OkButton() const { return m_ok; }

private:
    void AddLabel(int id, const QString& text, bool visible);
    void LayoutLabels();

    std::vector<std::pair<int, CTransparentStatic*>> m_labels;
    CSkinButton* m_ok = nullptr;
};

class CSupporterDlg : public CSkinDialogEx {
    Q_OBJECT
public:
    enum ControlId { IDC_CONSULT = 1131, IDC_CLOSE = 2 };
    // expert: the expert-service form.
    CSupporterDlg(QWidget* parent, bool expert);
    bool IsExpert() const { return m_expert; }
    const QStringList& Lines() const { return m_lines; }
    CSkinButton* ConsultButton() const { return m_consult; }
    CSkinButton* CloseButton() const { return m_close; }

protected:
    void DrawExtraBackground(QPainter& background) override;

private:
    bool m_expert;
    QStringList m_lines;
    CSkinButton* m_consult = nullptr;
    CSkinButton* m_close = nullptr;
    uint32_t m_textColor = 0x000000;
};
