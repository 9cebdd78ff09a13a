#include "WinEqualize.h"

#include "App.h"
#include "Dialogs.h"
#include "FileTypes.h"
#include "MenuBar1.h"
#include "Resources.h"
#include "Widgets.h"
#include "base/Kernels.h"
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

namespace {

WinEqualize* gInstance = nullptr;

constexpr int kListRowHeight = 18;

// A screen shows about 60 frames a second; painting the progress more often
// than that only slows the run.
constexpr qint64 kFrameMilliseconds = 16;

// A progress bar takes int; images are never that tall, but stay safe.
int clampToInt(std::int64_t value) { return int(std::clamp<std::int64_t>(value, 0, INT_MAX)); }

QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

// The name of a folder for the person to read: its last component.
QString folderName(const std::filesystem::path& folder) {
    std::filesystem::path p = folder.lexically_normal();
    if (!p.has_filename() && p.has_parent_path())
        p = p.parent_path();
    return toQString(p.filename());
}

// A run that meets a ticked row without a folder to find it in.
struct NilObject {};

bool isCancelKey(const QKeyEvent& key) {
    return key.key() == Qt::Key_Escape ||
           (key.key() == Qt::Key_Period && (key.modifiers() & Qt::ControlModifier));
}

bool sameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    const bool same = std::filesystem::equivalent(a, b, error);
    return error ? a.lexically_normal() == b.lexically_normal() : same;
}

} // namespace

// ---- The run's view of the window -------------------------------------------

class WinEqualize::RunObserver : public PipelineObserver {
public:
    explicit RunObserver(WinEqualize& window) : w(window) {}

    void status(const std::string& text) override { showStatus(fromUtf8(text)); }

    void subjectAccepted(TiffFile& subject) override {
        if (!w.ChkShowPreviews->isChecked())
            return;
        showStatus(tr("Creating subject preview: ") + toQString(subject.fi.filename()));
        w.psubject = subject.MakeScaledPictureDisk(w.CanSubject->width(), w.CanSubject->height());
        // Scheduled, not immediate: the canvas catches up at the next row's
        // event processing.
        w.CanSubject->update();
    }

    std::optional<std::filesystem::path> existingOutput(const std::filesystem::path& output) override {
        const QString title = tr("%1 already exists \u2014 save as").arg(toQString(output.filename()));
        return w.mDialogs.saveFile(fileTypes().ImageTiff(), output, title);
    }

    void correctionStarting(const TiffFile& subject) override {
        mCorrectionStarted = true;
        w.PrgEqualize->setMaximum(clampToInt(subject.ImageHeight));
        w.PrgEqualize->setValue(0);
        w.PrgEqualize->show();
        mPreview.emplace(subject, w.CanResult->width(), w.CanResult->height());
    }

    void rowCorrected(std::int64_t row, std::span<const std::uint8_t> bytes) override {
        if (mPreview)
            mPreview->addRow(row, bytes, w.ChkShowPreviews->isChecked());
    }

    void rowWritten(std::int64_t row) override {
        w.PrgEqualize->setValue(clampToInt(row + 1));
        // Rows come far faster than frames: the bar is painted at the
        // screen's pace, from the event processing below, not once per row.
        if (!mLastPaint.isValid() || mLastPaint.elapsed() >= kFrameMilliseconds) {
            w.PrgEqualize->update();
            mLastPaint.start();
        }
        // The window stays usable during a run, and the cancel key gets through.
        QCoreApplication::processEvents();
    }

    bool cancelRequested() override { return w.mCancelRequested; }

    void correctionEnded() override {
        if (mPreview) {
            w.presult = mPreview->takePicture();
            mPreview.reset();
            if (w.ChkShowPreviews->isChecked())
                w.CanResult->repaint();
        }
        w.PrgEqualize->hide();
        showStatus(QString());
    }

    // Called before each file: whether its correction started is asked after it.
    void startFile() { mCorrectionStarted = false; }
    bool correctionStarted() const { return mCorrectionStarted; }

private:
    void showStatus(const QString& text) {
        w.TxtStatusSubject->setText(text);
        w.TxtStatusSubject->repaint();
    }

    WinEqualize& w;
    std::optional<ResultPreview> mPreview;
    QElapsedTimer mLastPaint;
    bool mCorrectionStarted = false;
};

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

void WinEqualize::createControls() {
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("content"));
    content->setFixedSize(760, 500);
    QPalette white = content->palette();
    white.setColor(QPalette::Window, Qt::white);
    content->setPalette(white);
    content->setAutoFillBackground(true);
    setCentralWidget(content);

    // The layout was drawn for 10-point type at 72 points to the inch of
    // screen, that is 10 pixels; Qt's points are larger (96 to the inch) and
    // would not fit the captions into their boxes.
    QFont font = QApplication::font();
    font.setPixelSize(10);
    font.setBold(false);
    QFont bold = font;
    bold.setBold(true);

    // Positions are window coordinates; a control inside a group box is
    // moved by the box's own position.
    auto place = [&](QWidget* control, QWidget* group, const char* name, int left, int top, int width,
                     int height) {
        control->setObjectName(QString::fromLatin1(name));
        const QPoint origin = group ? group->pos() : QPoint(0, 0);
        control->setGeometry(left - origin.x(), top - origin.y(), width, height);
        control->setFont(font);
    };
    auto group = [&](const char* name, const QString& title, int left) {
        auto* box = new QGroupBox(title, content);
        place(box, nullptr, name, left, 10, 240, 455);
        box->setFont(bold);
        return box;
    };
    auto label = [&](QWidget* parent, const char* name, const QString& text, int left, int top, int width,
                     int height) {
        auto* l = new QLabel(text, parent);
        place(l, parent == content ? nullptr : parent, name, left, top, width, height);
        return l;
    };
    auto multiLine = [](QLabel* l) {
        l->setWordWrap(true);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    };
    auto progress = [&](QWidget* parent, const char* name, int left, int top) {
        auto* bar = new QProgressBar(parent);
        place(bar, parent, name, left, top, 200, 11);
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setTextVisible(false);
        bar->hide();
        return bar;
    };
    auto canvas = [&](QWidget* parent, const char* name, int left, int top, int width, int height) {
        auto* c = new Canvas(parent);
        place(c, parent, name, left, top, width, height);
        return c;
    };

    // White card
    GrpWhite = group("GrpWhite", tr("White Image"), 10);
    BtnWhite = new QPushButton(tr("Open"), GrpWhite);
    place(BtnWhite, GrpWhite, "BtnWhite", 17, 30, 55, 20);
    TxtWhite = label(GrpWhite, "TxtWhite", QString(), 80, 30, 165, 30);
    multiLine(TxtWhite);
    TxtWhite->setTextFormat(Qt::PlainText); // a file name, never markup
    TxtInfoWhite = label(GrpWhite, "TxtInfoWhite", QString(), 18, 70, 225, 20);
    TxtStatusWhite = label(GrpWhite, "TxtStatusWhite", QString(), 18, 95, 225, 20);
    PrgAnalyze = progress(GrpWhite, "PrgAnalyze", 29, 120);
    TxtMax = label(GrpWhite, "TxtMax", tr("Maximum:"), 18, 138, 58, 20);
    TxtMaxVal = label(GrpWhite, "TxtMaxVal", QString(), 78, 138, 100, 20);
    TxtMaxVal->setFont(bold);
    TxtMaxLoc = label(GrpWhite, "TxtMaxLoc", QString(), 18, 160, 225, 20);
    StaticText6 = label(GrpWhite, "StaticText6", tr("Correction amount:"), 15, 182, 100, 20);
    StaticText6->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    FldScale = new KeyField(GrpWhite);
    place(FldScale, GrpWhite, "FldScale", 120, 183, 40, 20);
    FldScale->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Up to three digits, a decimal point and one digit, as the amount in percent.
    FldScale->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,3}(\\.\\d?)?")), FldScale));
    FldScale->setFrame(true);
    QPalette field = FldScale->palette();
    field.setColor(QPalette::Base, Qt::white);
    FldScale->setPalette(field);
    FldScale->setTextMargins(0, 0, 0, 0);
    StaticText1 = label(GrpWhite, "StaticText1", QStringLiteral("%"), 164, 182, 15, 20);
    ChkBlur = new QCheckBox(tr("Blur"), GrpWhite);
    place(ChkBlur, GrpWhite, "ChkBlur", 195, 182, 50, 20);
    ChkBlur->hide();
    CanToneScale = canvas(GrpWhite, "CanToneScale", 15, 207, 230, 20);
    CanToneScale->setBackdrop(resourcePicture(QStringLiteral("tone_scale.tif")));
    CanToneScale->hide();
    CanWhite = canvas(GrpWhite, "CanWhite", 15, 229, 230, 230);

    // Subject folder
    GrpSubject = group("GrpSubject", tr("Subject Folder"), 260);
    BtnSubject = new QPushButton(tr("Choose"), GrpSubject);
    place(BtnSubject, GrpSubject, "BtnSubject", 267, 30, 55, 20);
    TxtSubjectFolder = label(GrpSubject, "TxtSubjectFolder", QString(), 340, 30, 155, 30);
    multiLine(TxtSubjectFolder);
    TxtSubjectFolder->setTextFormat(Qt::PlainText);
    ChkSelectAll = new QCheckBox(tr("Select All"), GrpSubject);
    place(ChkSelectAll, GrpSubject, "ChkSelectAll", 265, 55, 100, 20);
    LstSubject = new QTableWidget(0, 3, GrpSubject);
    place(LstSubject, GrpSubject, "LstSubject", 265, 80, 230, 132);
    LstSubject->horizontalHeader()->hide();
    LstSubject->verticalHeader()->hide();
    LstSubject->verticalHeader()->setMinimumSectionSize(kListRowHeight);
    LstSubject->verticalHeader()->setDefaultSectionSize(kListRowHeight);
    LstSubject->horizontalHeader()->setMinimumSectionSize(15);
    LstSubject->setColumnWidth(0, 15);
    LstSubject->setColumnWidth(1, 20);
    LstSubject->horizontalHeader()->setStretchLastSection(true);
    LstSubject->setSelectionMode(QAbstractItemView::SingleSelection);
    LstSubject->setSelectionBehavior(QAbstractItemView::SelectRows);
    LstSubject->setEditTriggers(QAbstractItemView::NoEditTriggers);
    LstSubject->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LstSubject->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    LstSubject->setShowGrid(false);
    LstSubject->setWordWrap(false);
    // Names of one camera differ at their end: keep both ends in sight.
    LstSubject->setTextElideMode(Qt::ElideMiddle);
    LstSubject->setIconSize(QSize(12, 12));
    LstSubject->setFrameShape(QFrame::StyledPanel);
    CanSubject = canvas(GrpSubject, "CanSubject", 265, 229, 230, 230);

    // Results
    GrpResults = group("GrpResults", tr("Results"), 510);
    TxtResult = label(GrpResults, "TxtResult", QString(), 518, 30, 227, 75);
    multiLine(TxtResult);
    TxtStatusSubject = label(GrpResults, "TxtStatusSubject", QString(), 518, 115, 225, 40);
    multiLine(TxtStatusSubject);
    PrgEqualize = progress(GrpResults, "PrgEqualize", 529, 160);
    CanResult = canvas(GrpResults, "CanResult", 515, 229, 230, 230);

    // Below the groups
    ChkShowPreviews = new QCheckBox(tr("Show previews"), content);
    place(ChkShowPreviews, nullptr, "ChkShowPreviews", 10, 470, 100, 20);
    ChkShowPreviews->setChecked(true);
    ChkShowToneMap = new QCheckBox(tr("Show tone map"), content);
    place(ChkShowToneMap, nullptr, "ChkShowToneMap", 130, 470, 100, 20);
    BtnProcess = new QPushButton(tr("Process"), content);
    place(BtnProcess, nullptr, "BtnProcess", 593, 470, 80, 20);
    BtnProcess->setEnabled(false);

    // Handlers
    connect(BtnWhite, &QPushButton::clicked, this, &WinEqualize::BtnWhite_Action);
    connect(BtnSubject, &QPushButton::clicked, this, &WinEqualize::BtnSubject_Action);
    connect(LstSubject, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (item->column() == 1)
            LstSubject_CellAction(item->row(), item->column());
    });
    connect(LstSubject, &QTableWidget::itemSelectionChanged, this, &WinEqualize::LstSubject_Change);
    connect(ChkSelectAll, &QCheckBox::toggled, this, &WinEqualize::ChkSelectAll_Action);
    CanSubject->setPaintHandler([this](QPainter& g, const QRect& r) { CanSubject_Paint(g, r); });
    connect(FldScale, &KeyField::keyReleased, this, &WinEqualize::FldScale_KeyUp);
    // The edit menu changes the amount without a key in the field; it must
    // reach AmountToApply all the same.
    connect(FldScale, &QLineEdit::textEdited, this, [this] { FldScale_KeyUp(0); });
    CanWhite->setPaintHandler([this](QPainter& g, const QRect& r) { CanWhite_Paint(g, r); });
    CanResult->setPaintHandler([this](QPainter& g, const QRect& r) { CanResult_Paint(g, r); });
    connect(ChkShowPreviews, &QCheckBox::toggled, this, &WinEqualize::ChkShowPreviews_Action);
    connect(ChkShowToneMap, &QCheckBox::toggled, this, &WinEqualize::ChkShowToneMap_Action);
    connect(BtnProcess, &QPushButton::clicked, this, &WinEqualize::BtnProcess_Action);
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

QString WinEqualize::fileNameOfRow(int row) const {
    const QTableWidgetItem* cell = LstSubject->item(row, 2);
    return cell ? cell->text() : QString();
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
    try {
        // The reader's refusal comes before the strip test, so a person reads
        // why the file itself is unusable.
        const std::string refusal = OpenWhiteCard(*opened);
        if (!refusal.empty()) {
            showMessage(tr("Error: ") + fromUtf8(refusal));
            return;
        }
        TxtInfoWhite->setText(QStringLiteral("%1 x %2 pixels  %3 bits/channel")
                                  .arg(opened->ImageWidth)
                                  .arg(opened->ImageHeight)
                                  .arg(opened->BitsPerSample));
        TxtStatusWhite->setText(tr("Analyzing the white card image"));
        TxtStatusWhite->repaint();

        PrgAnalyze->setMaximum(clampToInt(opened->ImageHeight));
        PrgAnalyze->setValue(0);
        PrgAnalyze->show();
        opened->FindMaxLuminanceDisk([this](std::int64_t row) {
            PrgAnalyze->setValue(clampToInt(row));
            PrgAnalyze->repaint();
        });
        PrgAnalyze->hide();

        Tiffb = std::move(card);
        showName(*TxtWhite, toQString(Tiffb->fi.filename()));
        TxtWhite->repaint();
        const auto maximum = std::int64_t(Tiffb->MaxLuminance);
        if (Tiffb->sixteenBit())
            TxtMaxVal->setText(
                QStringLiteral("%1 (%2)").arg(maximum).arg(std::lround(Tiffb->MaxLuminance / 257.0)));
        else
            TxtMaxVal->setText(QString::number(maximum));
        TxtMaxLoc->setText(QStringLiteral("  x: %1  y: %2").arg(Tiffb->pxmax).arg(Tiffb->pymax));
        WhiteOpened = true;
        applyProcessRule();

        if (ChkShowPreviews->isChecked()) {
            TxtStatusWhite->setText(tr("Creating the white card image preview"));
            TxtStatusWhite->repaint();
            pwhite = Tiffb->MakeScaledPictureDisk(CanWhite->width(), CanWhite->height());
            ptone = Picture(pwhite.width(), pwhite.height());
            CreateToneMap();
            CanWhite->repaint();
        }
        TxtStatusWhite->clear();
        TxtStatusWhite->repaint();
    } catch (const IoError& error) {
        const QString reason =
            opened->errstr.empty() ? QString::fromLocal8Bit(error.what()) : fromUtf8(opened->errstr);
        showMessage(tr("Error: ") + reason);
    }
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
    const FileType& tiff = fileTypes().ImageTiff();
    std::error_code error;
    for (std::filesystem::directory_iterator it(*fsubject, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code kindError;
        if (it->is_directory(kindError))
            continue;
        const QString name = toQString(it->path().filename());
        if (!tiff.matches(name))
            continue;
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

// ---- The run -----------------------------------------------------------------

void WinEqualize::BtnProcess_Action() {
    // A click or key that reached Process from a run's event processing.
    if (mRunning)
        return;
    fequal = mDialogs.chooseFolder(tr("Select the folder for the equalized images"));
    if (!fequal)
        return;
    if (!Tiffb) {
        showMessage(tr("Nil Object: "));
        return;
    }
    const double target = targetLevel(Tiffb->MaxLuminance, Tiffb->MinLuminance, AmountToApply);
    mRunning = true;
    mCancelRequested = false;
    mCloseRequested = false;
    holdInputsForRun(true);
    BtnProcess->repaint();
    forgetChecksOfAnotherFolder(*fequal);
    Tiffi = std::make_unique<TiffFile>();

    QString failure;
    try {
        runRows(target);
        EqualizationCompleted = true;
    } catch (const NilObject&) {
        failure = tr("Nil Object: ") + fromUtf8(Tiffi->errstr);
    } catch (const IoError& error) {
        const std::string reason = Tiffi->errstr.empty() ? std::string(error.what()) : Tiffi->errstr;
        failure = tr("IOException: ") + fromUtf8(reason);
    }

    mRunning = false;
    holdInputsForRun(false);
    // Whatever stopped the run, nothing is in work any more.
    PrgEqualize->hide();
    TxtStatusSubject->clear();
    if (!failure.isEmpty())
        showMessage(failure);
    if (mCloseRequested)
        close();
}

void WinEqualize::holdInputsForRun(bool hold) {
    // The run reads the white card, the folder, the list and the preview
    // switch as it goes, and the amount field and the ticks would start a
    // run inside it through the Process rule: all of them wait for its end.
    // The keys go to the window meanwhile, not to whichever control Qt would
    // pass the focus on to from a disabled one.
    if (hold)
        setFocus();
    BtnProcess->setEnabled(false);
    for (QWidget* input : std::initializer_list<QWidget*>{BtnWhite, BtnSubject, ChkSelectAll, FldScale,
                                                          ChkShowPreviews, ChkShowToneMap})
        input->setEnabled(!hold);
    {
        const QSignalBlocker quiet(LstSubject);
        constexpr Qt::ItemFlags tickable = Qt::ItemIsEnabled | Qt::ItemIsUserCheckable;
        for (int row = 0; row < LstSubject->rowCount(); ++row) {
            if (QTableWidgetItem* cell = LstSubject->item(row, 1))
                cell->setFlags(hold ? cell->flags() & ~tickable : cell->flags() | tickable);
        }
    }
}

void WinEqualize::forgetChecksOfAnotherFolder(const std::filesystem::path& output) {
    // A check says "written into the output folder"; after a run into another
    // folder it would point at a file that is not there. A cross keeps its
    // message, which is about the file itself.
    if (mChecksFolder && !sameFolder(*mChecksFolder, output)) {
        const QImage& check = resourcePicture(QStringLiteral("Check.tif"));
        const QSignalBlocker quiet(LstSubject);
        for (int row = 0; row < LstSubject->rowCount(); ++row) {
            QTableWidgetItem* cell = LstSubject->item(row, 0);
            if (cell && cell->data(Qt::DecorationRole).value<QImage>() == check)
                cell->setData(Qt::DecorationRole, QVariant());
        }
    }
    mChecksFolder = output;
}

void WinEqualize::runRows(double target) {
    RunObserver observer(*this);
    // The card and every ticked subject are inputs of the run: no output may
    // replace one of them, whatever the replace question was answered.
    RunFiles runFiles;
    runFiles.addInput(Tiffb->fi);
    for (int j = 0; fsubject && j < LstSubject->rowCount(); ++j) {
        if (rowTicked(j))
            runFiles.addInput(*fsubject / toPath(fileNameOfRow(j)));
    }
    // The row count is read again before every row.
    for (int j = 0; j <= LstSubject->rowCount() - 1; ++j) {
        if (!rowTicked(j))
            continue;
        if (!fsubject)
            throw NilObject{};
        const std::filesystem::path subjectFile = *fsubject / toPath(fileNameOfRow(j));
        observer.startFile();
        const FileResult result =
            EqualizeSubjectFile(*Tiffi, *Tiffb, target, subjectFile, *fequal, observer, &runFiles);
        if (result.outcome == Outcome::Cancelled) {
            // Nothing of the file was written: its half-made preview goes too.
            if (observer.correctionStarted()) {
                presult = Picture();
                CanResult->update();
            }
            break;
        }
        if (result.outcome == Outcome::Written) {
            setRowPicture(j, QStringLiteral("Check.tif"));
        } else {
            setRowPicture(j, QStringLiteral("Cross.tif"));
            if (std::size_t(j) < ErrorMessages.size())
                ErrorMessages[std::size_t(j)] = fromUtf8(result.message);
        }
    }
}

// A key reaches the application first at the window (the platform's) and
// then at its focus widget: both count as aimed at this window. Keys of other
// windows, a modal dialog's above all, are theirs.
bool WinEqualize::aimsAtThisWindow(QObject* watched) const {
    if (watched == static_cast<QObject*>(windowHandle()))
        return true;
    return watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == this;
}

bool WinEqualize::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if ((type == QEvent::KeyPress || type == QEvent::KeyRelease) && aimsAtThisWindow(watched)) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // The repeats and the release of the key that cancelled are the
        // run's as well: the release would otherwise reach the amount field,
        // whose key-up applies the Process rule, even after the run.
        if (mCancelKeyHeld != 0 && key->key() == mCancelKeyHeld) {
            if (type == QEvent::KeyRelease || key->isAutoRepeat()) {
                if (type == QEvent::KeyRelease && !key->isAutoRepeat())
                    mCancelKeyHeld = 0;
                return true;
            }
            mCancelKeyHeld = 0; // a new stroke: its release was lost elsewhere
        }
        if (type == QEvent::KeyPress && mRunning && isCancelKey(*key)) {
            mCancelRequested = true;
            mCancelKeyHeld = key->key();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void WinEqualize::closeEvent(QCloseEvent* event) {
    if (mRunning) {
        // Closing during a run is a cancel: the run stops after its current
        // row, which leaves nothing half-written, and then closes the window.
        mCancelRequested = true;
        mCloseRequested = true;
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

WinEqualize* winEqualize(Dialogs* dialogs) {
    if (!gInstance && dialogs)
        new WinEqualize(*dialogs);
    return gInstance;
}

} // namespace korvane
