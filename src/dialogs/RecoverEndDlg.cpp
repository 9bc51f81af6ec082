/*
 * Builds the end-of-recovery dialog: heading, the report's summary, read-only lists of problem and
 * renamed files, and, after a large recovery, the configured text and link lines. The constructor
 * places every control top to bottom with one running y, then PlaceButtons sizes the window from
 * where y ended. Link buttons and m_targets are appended in step, so the 1-based number a button
 * passes to OnLink indexes its target.
 */
#include "dialogs/RecoverEndDlg.h"

#include "Base/TextUtil.h"
#include "CkCtrl/ShellUtil.h"
#include "CkCtrl/UiFonts.h"
#include "dialogs/DlgText.h"

#include <QFontMetrics>

#include <algorithm>

namespace {

// The configured lines show only after a recovery of this size.
constexpr uint64_t kLinkLinesMinBytes = 0x1000000;
// Both limits must be exceeded, not merely reached: a recovery of exactly 30 files shows no
// configured lines.
constexpr uint32_t kLinkLinesMinFiles = 30;
constexpr int kLineHeight = 18;
constexpr int kProblemListHeight = 110;
constexpr int kRenamedListHeight = 80;

} // namespace

// Reads Link1 to Link5 in order and skips empty values, so at most five lines come back. A value
// splits at its first '*': "Help*target" gives text "Help" and a trimmed target. The text part is
// not trimmed, and a value ending in '*' gets an empty target, so it shows as plain text.
std::vector<RecoverLinkLine> ReadRecoverLinkLines()
{
    std::vector<RecoverLinkLine> lines;
    for (int n = 1; n <= 5; ++n) {
        const WString key = u"Link" + kv::ToW(QString::number(n));
        const QString value = kv::Q(GetSoftCfg(key));
        if (value.isEmpty())
            continue;
        const qsizetype star = value.indexOf(QLatin1Char('*'));
        lines.push_back(star < 0 ? RecoverLinkLine{value, QString()}
                                 : RecoverLinkLine{value.left(star), value.mid(star + 1).trimmed()});
    }
    return lines;
}

CSupportSoftDlg::CSupportSoftDlg(const RecoveryEndReport& report, const QString& saveFolder, QWidget* parent)
    : CSkinDialogEx(parent), m_saveFolder(saveFolder)
{
    setModal(true);
    LoadCaptionIcon();
    SetCaption(kv::Lang("RecoverOK"));
    const QFont textFont = CreateNamedFont(QStringLiteral("Desc"));

    m_heading = new CTransparentStatic(kv::Lang("RecoverEnd"), this);
    QFont headingFont = textFont;
    headingFont.setBold(true);
    m_heading->SetTextFont(headingFont);
    const QString summary = kv::Q(report.summary);
    m_summary = new CTransparentStatic(summary, this);
    m_summary->SetTextFont(textFont);
    m_summary->setAccessibleName(summary);

    bool large;
    {
        // The totals are shared, so they are read under their lock, held only for the comparison.
        std::lock_guard lock(g_SaveTotalsLock);
        large = g_SaveTotals.bytesSaved > kLinkLinesMinBytes && g_SaveTotals.filesSaved > kLinkLinesMinFiles;
    }
    const std::vector<RecoverLinkLine> links = large ? ReadRecoverLinkLines() : std::vector<RecoverLinkLine>();
    const bool lists = !report.problems.empty() || !report.renamed.empty();
    // The width is 520 with any problem or renamed list, 400 with only configured lines, and 300
    // otherwise; wide also picks the height formula given to PlaceButtons.
    const bool wide = !links.empty() || lists;
    // The reasons and new names are long lines: they get a wider dialog.
    const int w = lists ? 520 : wide ? 400 : 300;
    // Long lines of the summary wrap: each takes as many rows as it needs.
    const QFontMetrics metrics(textFont);
    int summaryLines = 0;
    for (const QString& line : summary.split(QLatin1Char('\n'))) {
        const int height = metrics.boundingRect(QRect(0, 0, w - 28, 1 << 20), Qt::TextWordWrap, line).height();
        // Rounds to the nearest whole row, at least one: with a line spacing of 15, a 45-pixel
        // paragraph counts 3 rows, 52 pixels also counts 3 ((52 + 7) / 15), and an empty paragraph
        // counts 1.
        summaryLines += std::max(1, (height + metrics.lineSpacing() / 2) / metrics.lineSpacing());
    }
    // The label draws its rows at the font's line spacing.
    const int rowHeight = metrics.lineSpacing();
    m_heading->setGeometry(14, 42, w - 28, 20);
    m_summary->setGeometry(14, 64, w - 28, std::max(kLineHeight, summaryLines * rowHeight + 3));
    // The next control starts below the last summary row: one row gives y 85, and each extra row
    // adds rowHeight.
    int y = 85 + (summaryLines - 1) * rowHeight;

    // A read-only list of lines, the ones beyond it counted.
    const auto addList = [&](const std::vector<WString>& lines, uint32_t unlisted, const char* nameKey, int height) {
        // An empty list creates no widget and does not move y; the null it returns is what the
        // ProblemList and RenamedList getters report.
        if (lines.empty())
            return static_cast<QPlainTextEdit*>(nullptr);
        QStringList text;
        for (const WString& line : lines)
            text << kv::Q(line);
        if (unlisted != 0)
            text << kv::Q(FormatLangText(GetLangText(u"RecoverMoreProblems"), {kv::ToW(QString::number(unlisted))}));
        auto* list = new QPlainTextEdit(text.join(QLatin1Char('\n')), this);
        list->setReadOnly(true);
        list->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        list->setFont(textFont);
        list->setAccessibleName(kv::Lang(nameKey));
        list->setGeometry(15, y + 4, w - 30, height);
        // y is captured by reference, so the renamed list lands below the problem list and the
        // configured lines below both.
        y += height + 12;
        return list;
    };
    m_problems = addList(report.problems, report.unlisted, "RecoverProblems", kProblemListHeight);
    m_renamed = addList(report.renamed, report.renamedUnlisted, "RecoverRenamedList", kRenamedListHeight);

    for (const RecoverLinkLine& line : links) {
        const QRect rect(15, y, 370, kLineHeight);
        // Lines without a target become labels and lines with one become link buttons, each kind
        // capped at five; every line advances y by 20.
        if (line.target.isEmpty() && m_textLines.size() < 5) {
            auto* label = new CTransparentStatic(line.text, this);
            label->SetTextFont(textFont);
            label->setGeometry(rect);
            m_textLines.push_back(label);
        } else if (!line.target.isEmpty() && m_linkButtons.size() < 5) {
            // n counts only link buttons, so it picks the button's id from kLinkIds and equals the
            // position of the target appended to m_targets just below.
            const int n = int(m_linkButtons.size()) + 1;
            auto* link = new CHyperlinkButton(this, kLinkIds[n - 1]);
            link->SetColors(0x000000, 0x00FF00);
            link->setFont(textFont);
            link->setText(line.text);
            link->setToolTip(line.target);
            link->setGeometry(rect);
            m_targets << line.target;
            m_linkButtons.push_back(link);
            connect(link, &QAbstractButton::clicked, this, [this, n] { OnLink(n); });
        }
        y += 20;
    }

    const QFont buttonFont = CreateNamedFont(QStringLiteral("MinBtn"));
    m_openFolder = NewTextButton(this, IDC_OPEN_FOLDER, kv::Lang("GoRecoveryFolder"), buttonFont);
    m_openFolder->SetBitmaps(374, 373, 373, 374, 374);
    m_openFolder->SetTextColor(0xFFFFFF);
    m_openFolder->SetDisabledTextColor(0x99A8AC);
    m_close = NewTextButton(this, IDC_CLOSE, kv::Lang("Close"), buttonFont);
    connect(m_openFolder, &QAbstractButton::clicked, this, &CSupportSoftDlg::OnOpenRecoveryFolder);
    connect(m_close, &QAbstractButton::clicked, this, &QDialog::reject);
    // With only a one-row summary, y stays 85 and the height is max(145, 85 + 60) = 145.
    PlaceButtons(w, wide ? y + 50 : std::max(145, y + 60));
    m_close->setFocus();
    CenterWindowInMain(this, width(), height());
}

void CSupportSoftDlg::PlaceButtons(int w, int h)
{
    // The open-folder button widens to a text longer than its 135 pixels.
    const int open = std::max(135, m_openFolder->fontMetrics().horizontalAdvance(m_openFolder->text()) + 24);
    // Centres both buttons and their 20-pixel gap: with w 300 and a 135-pixel open button, left is
    // (300 - 237) / 2 = 31 and Close starts at 186.
    const int left = (w - (open + 20 + 82)) / 2;
    m_openFolder->setGeometry(left, h - 45, open, 28);
    m_close->setGeometry(left + open + 20, h - 45, 82, 28);
    setFixedSize(w, h);
}

void CSupportSoftDlg::OnOpenRecoveryFolder()
{
    OpenLocalFolder(m_saveFolder);
}

void CSupportSoftDlg::OnLink(int n)
{
    if (n >= 1 && n <= m_targets.size() && !m_targets[n - 1].isEmpty())
        OpenUrl(m_targets[n - 1]);
}

void ShowRecoveryEndDlg(const RecoveryEndReport& report, const QString& saveFolder, QWidget* parent)
{
    CSupportSoftDlg dlg(report, saveFolder, parent);
    dlg.exec();
}
