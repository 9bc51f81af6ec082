/*
 * Edits a copy of the found-file filter in a fixed-size modal dialog: a name key, a minimum and
 * maximum size in kilobytes and three date ranges, each bound in its own picker. Size edits are
 * checked as they are typed by ParseSizeKbText, falling back to the last accepted text, and a
 * label under each edit shows the size in readable units. On OK, Validate checks that no range
 * runs backwards, then every control is written into the copy as kilobyte counts and packed
 * date-times. RunFileFilterDialog hands the copy to SetFileFilter only when the dialog is
 * accepted.
 */
#include "dialogs/FileFilterDlg.h"

#include "Base/DateTime.h"
#include "CkCtrl/ShellUtil.h"
#include "CkCtrl/UiFonts.h"
#include "dialogs/DlgText.h"
#include "dialogs/MessageDlg.h"

#include <QDateTime>
#include <QLocale>

namespace {

// Layout in pixels: the dialog size, the x where the fields start, each field's width and the
// width of the "=>" between a range's two fields.
constexpr int kWidth = 630;
constexpr int kHeight = 290;
constexpr int kFieldX = 160;
constexpr int kFieldW = 205;
constexpr int kArrowW = 40;

// Shows a message box with the translated text of key and no extra button texts.
void Tell(const char* key, QWidget* parent)
{
    CMessageDlg::Show(kv::Lang(key), QString(), QString(), parent);
}

} // namespace

QString FormatSizeKb(uint32_t kb)
{
    // 0x100000 KB is 1048576 KB and the test is strict, so exactly 1048576 KB reads "1024.00(MB)"
    // while 2097152 KB reads "2.00(GB)".
    if (kb > 0x100000)
        return QStringLiteral("%1(GB)").arg(double(kb) / 1048576.0, 0, 'f', 2);
    // Up to 1024 KB the value stays a whole number: 1024 gives "1024(KB)", while 1025 gives
    // "1.00(MB)".
    if (kb <= 1024)
        return QStringLiteral("%1(KB)").arg(kb);
    return QStringLiteral("%1(MB)").arg(double(kb) / 1024.0, 0, 'f', 2);
}

int ParseSizeKbText(const QString& text, QString& readable)
{
    readable.clear();
    // At most nine digits are accepted, so every accepted value fits in uint32_t when toUInt reads
    // it.
    if (text.size() > 9)
        return 0;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    // The largest size is 139999999 KB.
    if (text.size() == 9 && (text[0] != QLatin1Char('1') || text[1] >= QLatin1Char('4')))
        return 0;
    // An empty text passes with an empty readable, so a cleared edit is accepted while typing;
    // SizeValue later treats it as the old bound.
    if (!text.isEmpty())
        readable = FormatSizeKb(text.toUInt());
    return 1;
}

// A packed year holds 1980 to 2043.
QDate FilterDateMin() { return QDate(1980, 1, 1); }
QDate FilterDateMax() { return QDate(2043, 12, 31); }

// A packed value that does not convert gives the earliest date; a converted one goes through Unix
// seconds to a date and is clamped into the pickers' range.
QDate PackedToFilterDate(uint32_t packed)
{
    uint64_t fileTime = 0;
    if (!PackedDateTimeToFileTime(packed, fileTime))
        return FilterDateMin();
    const QDate date = QDateTime::fromSecsSinceEpoch(kv::FileTimeToUnix(fileTime)).date();
    return std::clamp(date, FilterDateMin(), FilterDateMax());
}

uint32_t FilterDateToPacked(const QDate& date, bool endOfDay)
{
    // Clamping first keeps the year within 1980 to 2043 before the parts are handed to
    // PackDateTime.
    const QDate d = std::clamp(date, FilterDateMin(), FilterDateMax());
    return endOfDay ? PackDateTime(uint32_t(d.year()), uint32_t(d.month()), uint32_t(d.day()), 23, 59, 59)
                    : PackDateTime(uint32_t(d.year()), uint32_t(d.month()), uint32_t(d.day()), 0, 0, 0);
}

// The filter is copied into m_filter; the controls show that copy, and it changes only in
// OnOkButton.
CFileFilterSetDlg::CFileFilterSetDlg(const FileFilter& filter, QWidget* parent)
    : CSkinDialogEx(parent), m_filter(filter)
{
    setModal(true);
    LoadCaptionIcon();
    SetCaption(kv::Lang("FileSearchSet"));
    setFixedSize(kWidth, kHeight);
    const QFont textFont = CreateNamedFont(QStringLiteral("Desc"));
    const auto label = [&](const QString& text, int x, int y, int w) {
        auto* l = new CTransparentStatic(text, this);
        l->SetTextFont(textFont);
        l->SetAlign(CTransparentStatic::kCenterImage);
        l->setGeometry(x, y, w, 26);
        return l;
    };
    const QString from = kv::Lang("RangeFrom");
    const QString to = kv::Lang("RangeTo");
    // The x of each range's second field, after the first field and the arrow: 160 + 205 + 40 =
    // 405.
    const int toX = kFieldX + kFieldW + kArrowW;

    const QString nameText = kv::Lang("InputNameKey");
    label(nameText + QStringLiteral(": "), 20, 50, kFieldX - 20);
    m_name = new CSkinEdit(this);
    m_name->setAccessibleName(nameText);
    // The name edit spans from the field column to 20 pixels short of the dialog's right edge.
    m_name->setGeometry(kFieldX, 50, kWidth - 20 - kFieldX, 26);
    if (!m_filter.NameKey.empty())
        m_name->setText(kv::Q(m_filter.NameKey));

    const QString sizeText = kv::Lang("FileBigSize") + QStringLiteral("(KB)");
    label(sizeText + QStringLiteral(": "), 20, 90, kFieldX - 20);
    label(QStringLiteral("=>"), kFieldX + kFieldW, 90, kArrowW)->SetAlign(CTransparentStatic::kCenter);
    const uint32_t sizes[2] = {m_filter.SizeMinKb, m_filter.SizeMaxKb};
    for (int i = 0; i < 2; ++i) {
        const int x = i == 0 ? kFieldX : toX;
        auto* edit = new CSkinEdit(this);
        edit->setAccessibleName(sizeText + QLatin1Char(' ') + (i == 0 ? from : to));
        edit->setGeometry(x, 90, kFieldW, 26);
        m_sizeEdits[size_t(i)] = edit;
        m_sizeTexts[size_t(i)] = label(QString(), x, 118, kFieldW);
        // The starting bound as text is the first fallback, so a bad edit before any valid typing
        // returns to it; a bound of 0 shows "0" with "0(KB)" beneath.
        m_lastValidSize[size_t(i)] = QString::number(sizes[i]);
        edit->setText(m_lastValidSize[size_t(i)]);
        QString readable;
        ParseSizeKbText(edit->text(), readable);
        m_sizeTexts[size_t(i)]->SetText(readable);
        // textEdited fires on typing only, not on setText, so restoring a text in OnSizeEdited
        // does not run the check again.
        connect(edit, &QLineEdit::textEdited, this, [this, i] { OnSizeEdited(i); });
    }

    // Creation, modification and access ranges; the access row is kept but
    // hidden (found files carry no access time).
    const char* const rangeKeys[3] = {"CreateBigTime", "FixBigTime", "AccessBigTime"};
    const uint32_t packed[3][2] = {{m_filter.CreateMin, m_filter.CreateMax},
                                   {m_filter.FixMin, m_filter.FixMax},
                                   {m_filter.AccessMin, m_filter.AccessMax}};
    const QString dateFormat = QLocale().dateFormat(QLocale::LongFormat);
    for (int r = 0; r < 3; ++r) {
        const int y = 150 + r * 40;
        const QString rangeText = kv::Lang(rangeKeys[r]);
        CTransparentStatic* rowLabel = label(rangeText + QStringLiteral(": "), 20, y, kFieldX - 20);
        CTransparentStatic* arrow = label(QStringLiteral("=>"), kFieldX + kFieldW, y, kArrowW);
        arrow->SetAlign(CTransparentStatic::kCenter);
        for (int i = 0; i < 2; ++i) {
            auto* date = new QDateEdit(this);
            date->setCalendarPopup(true);
            date->setDisplayFormat(dateFormat);
            date->setDateRange(FilterDateMin(), FilterDateMax());
            // PackedToFilterDate gives 1980-01-01 for a bound it cannot convert; other bounds come
            // back clamped into the picker's range.
            date->setDate(PackedToFilterDate(packed[r][i]));
            date->setAccessibleName(rangeText + QLatin1Char(' ') + (i == 0 ? from : to));
            date->setGeometry(i == 0 ? kFieldX : toX, y, kFieldW, 26);
            m_dates[size_t(r)][size_t(i)] = date;
            // The access pickers stay hidden, yet Validate still reads them and OnOkButton writes
            // them back, so the stored access bounds come back as whole days of the dates these
            // pickers hold.
            if (r == kAccess)
                date->hide();
        }
        if (r == kAccess) {
            rowLabel->hide();
            arrow->hide();
        }
    }

    const QFont buttonFont = CreateNamedFont(QStringLiteral("MinBtn"));
    m_ok = NewTextButton(this, 1, kv::Lang("OK"), buttonFont);
    // OK sits left of Cancel: both are 82 wide, with 20 pixels between them and 20 from the right
    // edge, 48 up from the bottom.
    m_ok->setGeometry(kWidth - 20 - 82 - 20 - 82, kHeight - 48, 82, 28);
    m_cancel = NewTextButton(this, 2, kv::Lang("Cancel"), buttonFont);
    m_cancel->setGeometry(kWidth - 20 - 82, kHeight - 48, 82, 28);
    connect(m_ok, &QAbstractButton::clicked, this, &CFileFilterSetDlg::OnOkButton);
    connect(m_cancel, &QAbstractButton::clicked, this, &QDialog::reject);
    // Enter in the name edit acts as OK and goes through the same validation.
    connect(m_name, &QLineEdit::returnPressed, this, &CFileFilterSetDlg::OnOkButton);
    m_name->setFocus();
    CenterWindowInMain(this, width(), height());
}

void CFileFilterSetDlg::OnSizeEdited(int i)
{
    CSkinEdit* edit = m_sizeEdits[size_t(i)];
    QString readable;
    // A valid text updates the readable label and becomes the fallback; an invalid one (a letter,
    // ten digits, or 140000000 and above) brings back the last valid text and a warning.
    if (ParseSizeKbText(edit->text(), readable)) {
        m_sizeTexts[size_t(i)]->SetText(readable);
        m_sizeTexts[size_t(i)]->update();
        m_lastValidSize[size_t(i)] = edit->text();
        return;
    }
    edit->setText(m_lastValidSize[size_t(i)]);
    Tell("InputFileSizeErr", this);
}

uint32_t CFileFilterSetDlg::SizeValue(int i, uint32_t current) const
{
    const QString text = m_sizeEdits[size_t(i)]->text();
    // An empty edit keeps the bound it had; otherwise the digits ParseSizeKbText accepted are
    // read.
    return text.isEmpty() ? current : text.toUInt();
}

bool CFileFilterSetDlg::Validate()
{
    // Compares the values OK would store: with a minimum of 500 and an emptied maximum edit over
    // an old maximum of 100, 100 < 500 fails.
    if (SizeValue(1, m_filter.SizeMaxKb) < SizeValue(0, m_filter.SizeMinKb)) {
        Tell("FileSizeErr", this);
        return false;
    }
    static const char* const kErrors[3] = {"FileCreateTimeErr", "FileFixTimeErr", "FileAccessTimeErr"};
    for (int r = 0; r < 3; ++r) {
        // A range from a day to the same day covers that day.
        if (m_dates[size_t(r)][0]->date() > m_dates[size_t(r)][1]->date()) {
            Tell(kErrors[r], this);
            return false;
        }
    }
    return true;
}

void CFileFilterSetDlg::OnOkButton()
{
    // Nothing is written unless every check passes, so a refused OK leaves m_filter as it was.
    if (!Validate())
        return;
    m_filter.NameKey = kv::ToW(m_name->text());
    m_filter.SizeMinKb = SizeValue(0, m_filter.SizeMinKb);
    m_filter.SizeMaxKb = SizeValue(1, m_filter.SizeMaxKb);
    uint32_t* const bounds[3][2] = {{&m_filter.CreateMin, &m_filter.CreateMax},
                                    {&m_filter.FixMin, &m_filter.FixMax},
                                    {&m_filter.AccessMin, &m_filter.AccessMax}};
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 2; ++i)
            *bounds[r][i] = FilterDateToPacked(m_dates[size_t(r)][size_t(i)]->date(), i == 1);
    accept();
}

bool RunFileFilterDialog(QWidget* parent)
{
    FileFilter filter;
    // The dialog works on a local copy; the stored filter changes only through SetFileFilter after
    // the dialog is accepted.
    CopyFileFilterTo(&filter);
    CFileFilterSetDlg dlg(filter, parent);
    if (dlg.exec() != QDialog::Accepted)
        return false;
    SetFileFilter(&dlg.Filter());
    return true;
}
