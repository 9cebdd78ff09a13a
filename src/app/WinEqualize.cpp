#include "WinEqualize.h"
#include "SubjectFolder.h"
#include "WinEqualizeParts.h"

#include "App.h"
#include "Dialogs.h"
#include "FileTypes.h"
#include "MenuBar1.h"
#include "Resources.h"
#include "Widgets.h"
#include "equalize/Preview.h"
#include "tiff/IoError.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QWindow>

#include <algorithm>
#include <climits>
#include <cmath>
#include <system_error>

namespace korvane {

using namespace window;

namespace {

WinEqualize* gInstance = nullptr;

// Where a row of the subject list keeps its file's name as a path: its text
// cannot stand for a name that is not UTF-8.
constexpr int kSubjectNameRole = Qt::UserRole;

} // namespace

// ---- Construction ------------------------------------------------------------

WinEqualize::WinEqualize(Dialogs& dialogs, QWidget* parent) : QMainWindow(parent), mDialogs(dialogs) {
    if (!gInstance)
        gInstance = this;
    setObjectName(QStringLiteral("WinEqualize"));
    setWindowTitle(QString::fromUtf8(App::kWindowTitle));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setMenuBar(menuBar1());
    createControls();
    // The content is fixed at its size, and so is the window around it with
    // its menu bar; fixed before the window exists, so the platform gets it once.
    setFixedSize(sizeHint());
    FldScale_Open();
    qApp->installEventFilter(this);
}

WinEqualize::~WinEqualize() {
    qApp->removeEventFilter(this);
    if (gInstance == this)
        gInstance = nullptr;
}

// ---- Helpers -----------------------------------------------------------------

// During a run Process stays disabled whatever the rule says: a run started
// from the run's own event processing would pull its files from under it.
void WinEqualize::applyProcessRule() { BtnProcess->setEnabled(!mRunning && WhiteOpened && SubjectSelected); }

bool WinEqualize::rowTicked(int row) const {
    const QTableWidgetItem* cell = LstSubject->item(row, 1);
    return cell && cell->checkState() == Qt::Checked;
}

int WinEqualize::countTickedRows() const {
    int ticked = 0;
    for (int row = 0; row < LstSubject->rowCount(); ++row)
        ticked += rowTicked(row) ? 1 : 0;
    return ticked;
}

std::filesystem::path WinEqualize::subjectFileOfRow(int row) const {
    const QTableWidgetItem* cell = LstSubject->item(row, 2);
    const auto name =
        cell ? cell->data(kSubjectNameRole).value<std::filesystem::path>() : std::filesystem::path();
    return fsubject ? *fsubject / name : name;
}

void WinEqualize::setRowPicture(int row, const QString& pictureName) {
    QTableWidgetItem* cell = LstSubject->item(row, 0);
    if (!cell)
        return;
    const QSignalBlocker quiet(LstSubject);
    cell->setData(Qt::DecorationRole, resourcePicture(pictureName));
    LstSubject->viewport()->update();
}

void WinEqualize::showMessage(const QString& text) { mDialogs.message(text); }

QString WinEqualize::CreateOutputFileName(const QString& name) const {
    return fromUtf8(korvane::CreateOutputFileName(name.toStdString()));
}

// ---- White card --------------------------------------------------------------

void WinEqualize::BtnWhite_Action() {
    // A fresh start, whatever follows.
    EqualizationCompleted = false;
    for (QString& message : ErrorMessages)
        message.clear();
    TxtWhite->clear();
    TxtWhite->setToolTip(QString());
    TxtInfoWhite->clear();
    TxtStatusWhite->clear();
    TxtResult->clear();
    TxtMaxVal->clear();
    FldScale->setText(QStringLiteral("100.0"));
    FldScale->repaint();
    TxtMaxVal->repaint();
    AmountToApply = 1.0;
    WhiteOpened = false;
    SubjectSelected = false;
    LstSubject->setRowCount(0);
    for (Picture* picture : {&pwhite, &psubject, &presult, &ptone}) {
        if (!picture->isNull())
            picture->fill(Picture::rgb(255, 255, 255));
    }
    CanWhite->repaint();
    CanSubject->repaint();
    CanResult->repaint();

    const std::optional<std::filesystem::path> file = mDialogs.openFile(fileTypes().ImageTiff());
    if (!file)
        return;
    auto card = std::make_unique<TiffFile>();
    TiffFile* const opened = card.get();
    opened->fi = *file;
    TxtStatusWhite->setText(tr("Analyzing the white card image"));
    TxtStatusWhite->repaint();
    // The reader has described the card when the scan reports its first row.
    const WhiteCardAnalysis analysis = AnalyzeWhiteCard(*opened, StripRule::OneStrip, [&](std::int64_t row) {
        if (row == 0) {
            TxtInfoWhite->setText(QStringLiteral("%1 x %2 pixels  %3 bits/channel")
                                      .arg(opened->ImageWidth)
                                      .arg(opened->ImageHeight)
                                      .arg(opened->BitsPerSample));
            PrgAnalyze->setMaximum(clampToInt(opened->ImageHeight));
            PrgAnalyze->show();
        }
        PrgAnalyze->setValue(clampToInt(row + 1));
        PrgAnalyze->repaint();
    });
    PrgAnalyze->hide();
    TxtStatusWhite->clear();
    if (analysis.refusal) {
        // Where the brightest level lies is the old card's, which is no
        // longer in use; a cancelled Open does not get here and keeps it.
        TxtMaxLoc->clear();
        // The reader's refusal comes before the strip test, so a person reads
        // why the file itself is unusable.
        showMessage(tr("Error: ") + fromUtf8(analysis.refusal.message));
        return;
    }
    const WhiteCardReport& report = analysis.report;

    Tiffb = std::move(card);
    mWhiteReport = report;
    showName(*TxtWhite, toQString(Tiffb->fi.filename()));
    TxtWhite->repaint();
    TxtMaxVal->setText(fromUtf8(report.levelText(report.max)));
    TxtMaxLoc->setText(QStringLiteral("  x: %1  y: %2").arg(report.x).arg(report.y));
    WhiteOpened = true;
    applyProcessRule();

    try {
        if (ChkShowPreviews->isChecked()) {
            TxtStatusWhite->setText(tr("Creating the white card image preview"));
            TxtStatusWhite->repaint();
            pwhite = MakeScaledPictureDisk(*Tiffb, CanWhite->width(), CanWhite->height());
            ptone = Picture(pwhite.width(), pwhite.height());
            CreateToneMap();
            CanWhite->repaint();
        }
    } catch (const IoError& error) {
        showMessage(tr("Error: ") + QString::fromLocal8Bit(error.what()));
    }
    TxtStatusWhite->clear();
    TxtStatusWhite->repaint();
}

void WinEqualize::CreateToneMap() { ComputeToneMap(pwhite, ptone); }

void WinEqualize::ChkShowToneMap_Action() {
    if (ChkShowToneMap->isChecked()) {
        CanToneScale->show();
        if (!ptone.isNull())
            CanWhite->repaint();
    } else {
        CanToneScale->hide();
        if (!pwhite.isNull())
            CanWhite->repaint();
    }
    QCoreApplication::processEvents();
}

// ---- Subject list ------------------------------------------------------------

void WinEqualize::BtnSubject_Action() {
    const std::optional<std::filesystem::path> folder = mDialogs.chooseFolder(tr("Select the image folder"));
    // A cancelled choice keeps the folder of the rows still listed.
    if (!folder)
        return;
    fsubject = folder;
    EqualizationCompleted = false;
    TxtResult->clear();
    for (QString& message : ErrorMessages)
        message.clear();
    showName(*TxtSubjectFolder, folderName(*fsubject));

    const QSignalBlocker quiet(LstSubject);
    LstSubject->setRowCount(0);
    std::error_code error;
    for (const std::filesystem::path& file : tiffFilesIn(*fsubject, error)) {
        // The row shows the name as text; the run opens the name it holds.
        const QString name = toQString(file);
        const int row = LstSubject->rowCount();
        LstSubject->insertRow(row);
        auto* picture = new QTableWidgetItem;
        picture->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        auto* tick = new QTableWidgetItem;
        tick->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        tick->setCheckState(Qt::Unchecked);
        auto* fileName = new QTableWidgetItem(name);
        fileName->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        fileName->setToolTip(name);
        fileName->setData(kSubjectNameRole, QVariant::fromValue(file));
        LstSubject->setItem(row, 0, picture);
        LstSubject->setItem(row, 1, tick);
        LstSubject->setItem(row, 2, fileName);
    }
    ErrorMessages.assign(std::size_t(LstSubject->rowCount()), QString());
    if (error)
        showMessage(tr("IOException: ") + QString::fromLocal8Bit(error.message().c_str()));
}

void WinEqualize::LstSubject_CellAction(int row, int column) {
    (void)row;
    (void)column;
    SubjectSelected = countTickedRows() > 0;
    applyProcessRule();
}

void WinEqualize::LstSubject_Change() {
    if (!EqualizationCompleted)
        return;
    const QList<QTableWidgetItem*> selected = LstSubject->selectedItems();
    const int row = selected.isEmpty() ? -1 : selected.first()->row();
    // No row selected: there is no message to show.
    TxtResult->setText(row >= 0 && std::size_t(row) < ErrorMessages.size() ? ErrorMessages[std::size_t(row)]
                                                                           : QString());
}

void WinEqualize::ChkSelectAll_Action() {
    const bool tick = ChkSelectAll->isChecked();
    {
        const QSignalBlocker quiet(LstSubject);
        for (int row = 0; row < LstSubject->rowCount(); ++row) {
            if (QTableWidgetItem* cell = LstSubject->item(row, 1))
                cell->setCheckState(tick ? Qt::Checked : Qt::Unchecked);
        }
        LstSubject->viewport()->update();
    }
    ChkSelectAll->setText(tick ? tr("Unselect All") : tr("Select All"));
    ChkSelectAll->repaint();
    SubjectSelected = countTickedRows() > 0;
    applyProcessRule();
}

void WinEqualize::CanSubject_Paint(QPainter& g, const QRect& areas) {
    (void)areas;
    if (!psubject.isNull())
        g.drawImage(0, 0, imageOf(psubject));
}

// ---- Canvases and the amount field -------------------------------------------

void WinEqualize::CanWhite_Paint(QPainter& g, const QRect& areas) {
    (void)areas;
    if (pwhite.isNull())
        return;
    g.drawImage(0, 0, imageOf(pwhite));
    if (ChkShowToneMap->isChecked() && !ptone.isNull())
        g.drawImage(0, 0, imageOf(ptone));
}

void WinEqualize::CanResult_Paint(QPainter& g, const QRect& areas) {
    (void)areas;
    if (presult.isNull())
        return;
    // An earlier, larger preview must not show around a smaller one.
    g.fillRect(0, 0, CanResult->width(), CanResult->height(), CanResult->palette().window());
    g.drawImage(0, 0, imageOf(presult));
}

void WinEqualize::ChkShowPreviews_Action() { ChkShowToneMap->setVisible(ChkShowPreviews->isChecked()); }

void WinEqualize::FldScale_Open() { FldScale->setText(QString::number(AmountToApply * 100.0, 'f', 1)); }

void WinEqualize::FldScale_KeyUp(int key) {
    (void)key;
    // A field without a number (empty, or a lone ".") counts as 0.
    AmountToApply = QLocale::c().toDouble(FldScale->text()) / 100.0;
    EqualizationCompleted = false;
    applyProcessRule();
}

WinEqualize* winEqualize(Dialogs* dialogs) {
    if (!gInstance && dialogs)
        new WinEqualize(*dialogs);
    return gInstance;
}

} // namespace korvane
