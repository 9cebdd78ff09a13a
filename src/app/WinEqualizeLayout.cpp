// The main window's controls, where each one sits: the layout as a table of
// window coordinates (left, top, width, height), then the controls made and
// wired to their handlers.

#include "WinEqualize.h"
#include "WinEqualizeParts.h"

#include "Resources.h"
#include "Widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTableWidget>

#include <cstring>
#include <stdexcept>

namespace korvane {

namespace {

// The name is both the key that placeOf() compares and the object name place() gives the control.
// The rectangle stays in window coordinates even for a control inside a group box.
struct Place {
    const char* name;
    QRect rect;
};

// Drawn for a 760 x 500 content area and 10-pixel type.
const Place kPlaces[] = {
    {"BtnWhite", {17, 30, 55, 20}},          {"FldScale", {120, 183, 40, 20}},
    {"ChkBlur", {195, 182, 50, 20}},         {"BtnSubject", {267, 30, 55, 20}},
    {"ChkSelectAll", {265, 55, 100, 20}},    {"LstSubject", {265, 80, 230, 132}},
    {"ChkShowPreviews", {10, 470, 100, 20}}, {"ChkShowToneMap", {130, 470, 100, 20}},
    {"BtnProcess", {593, 470, 80, 20}},      {"TxtWhite", {80, 30, 165, 30}},
    {"TxtInfoWhite", {18, 70, 225, 20}},     {"TxtStatusWhite", {18, 95, 225, 20}},
    {"TxtMax", {18, 138, 58, 20}},           {"TxtMaxVal", {78, 138, 100, 20}},
    {"TxtMaxLoc", {18, 160, 225, 20}},       {"StaticText6", {15, 182, 100, 20}},
    {"StaticText1", {164, 182, 15, 20}},     {"TxtSubjectFolder", {340, 30, 155, 30}},
    {"TxtResult", {518, 30, 227, 75}},       {"TxtStatusSubject", {518, 115, 225, 40}},
    {"PrgAnalyze", {29, 120, 200, 11}},      {"PrgEqualize", {529, 160, 200, 11}},
    {"CanToneScale", {15, 207, 230, 20}},    {"CanWhite", {15, 229, 230, 230}},
    {"CanSubject", {265, 229, 230, 230}},    {"CanResult", {515, 229, 230, 230}},
    {"GrpWhite", {10, 10, 240, 455}},        {"GrpSubject", {260, 10, 240, 455}},
    {"GrpResults", {510, 10, 240, 455}},
};

// Compares the text exactly, case included. A name without a row throws, so a control added to
// createControls() but not to the table stops the window's construction instead of landing at an
// arbitrary spot.
QRect placeOf(const char* name) {
    for (const Place& place : kPlaces)
        if (std::strcmp(place.name, name) == 0)
            return place.rect;
    throw std::logic_error(std::string("no place for control ") + name);
}

// At this height the 132-pixel list shows at most seven whole rows (7 x 18 = 126).
constexpr int kListRowHeight = 18;

} // namespace

// The order matters: the content widget comes first, then each group box before its controls,
// because place() reads the box's position, and the handlers last, so that setting initial states
// calls none of them. Every control is given a parent, which deletes it under Qt's ownership rule;
// the members only point to it.
void WinEqualize::createControls() {
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("content"));
    // Nothing here is managed by a layout, so the size is fixed. The table leaves a 10-pixel
    // margin: the last group ends at 510 + 240 = 750 and the lowest controls at 470 + 20 = 490.
    content->setFixedSize(760, 500);
    QPalette white = content->palette();
    white.setColor(QPalette::Window, Qt::white);
    content->setPalette(white);
    // A child widget normally lets its parent's background show through; the white palette is
    // painted only with this switched on.
    content->setAutoFillBackground(true);
    setCentralWidget(content);

    // The layout was drawn for 10-point type at 72 points to the inch of
    // screen, that is 10 pixels; Qt's points are larger (96 to the inch) and
    // would not fit the captions into their boxes.
    QFont font = QApplication::font();
    font.setPixelSize(10);
    // Sets the weight explicitly even where it is normal already. A child inherits the attributes
    // its own font leaves unset, so the controls would otherwise turn bold with their group box.
    font.setBold(false);
    QFont bold = font;
    bold.setBold(true);

    // Positions come from the table, in window coordinates; a control inside
    // a group box is moved by the box's own position.
    auto place = [&](QWidget* control, QWidget* group, const char* name) {
        control->setObjectName(QString::fromLatin1(name));
        const QPoint origin = group ? group->pos() : QPoint(0, 0);
        // BtnWhite at (17, 30) in GrpWhite at (10, 10) goes to (7, 20) inside the box, its size
        // unchanged. A box not yet placed would report the wrong origin and shift its controls.
        control->setGeometry(placeOf(name).translated(-origin));
        control->setFont(font);
    };
    auto group = [&](const char* name, const QString& title) {
        auto* box = new QGroupBox(title, content);
        place(box, nullptr, name);
        // Must follow place(), which has just set the plain font.
        box->setFont(bold);
        return box;
    };
    auto label = [&](QWidget* parent, const char* name, const QString& text) {
        auto* l = new QLabel(text, parent);
        place(l, parent == content ? nullptr : parent, name);
        return l;
    };
    // A QLabel centres its text vertically by default; top alignment keeps a single line at the
    // upper edge of a box meant for several.
    auto multiLine = [](QLabel* l) {
        l->setWordWrap(true);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    };
    // The bar stays hidden until work starts. The range is only a start: for PrgEqualize a run
    // sets the maximum to the image's height and counts rows.
    auto progress = [&](QWidget* parent, const char* name) {
        auto* bar = new QProgressBar(parent);
        place(bar, parent, name);
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setTextVisible(false);
        bar->hide();
        return bar;
    };
    // A canvas gets its picture source later: a backdrop for CanToneScale, a paint handler for the
    // other three.
    auto canvas = [&](QWidget* parent, const char* name) {
        auto* c = new Canvas(parent);
        place(c, parent, name);
        return c;
    };

    // White card
    GrpWhite = group("GrpWhite", tr("White Image"));
    BtnWhite = new QPushButton(tr("Open"), GrpWhite);
    place(BtnWhite, GrpWhite, "BtnWhite");
    TxtWhite = label(GrpWhite, "TxtWhite", QString());
    multiLine(TxtWhite);
    TxtWhite->setTextFormat(Qt::PlainText); // a file name, never markup
    TxtInfoWhite = label(GrpWhite, "TxtInfoWhite", QString());
    TxtStatusWhite = label(GrpWhite, "TxtStatusWhite", QString());
    PrgAnalyze = progress(GrpWhite, "PrgAnalyze");
    TxtMax = label(GrpWhite, "TxtMax", tr("Maximum:"));
    TxtMaxVal = label(GrpWhite, "TxtMaxVal", QString());
    // Replaces the plain font that label() set through place().
    TxtMaxVal->setFont(bold);
    TxtMaxLoc = label(GrpWhite, "TxtMaxLoc", QString());
    StaticText6 = label(GrpWhite, "StaticText6", tr("Correction amount:"));
    StaticText6->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    FldScale = new KeyField(GrpWhite);
    place(FldScale, GrpWhite, "FldScale");
    FldScale->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Up to three digits, a decimal point and one digit, as the amount in percent.
    FldScale->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,3}(\\.\\d?)?")), FldScale));
    FldScale->setFrame(true);
    QPalette field = FldScale->palette();
    field.setColor(QPalette::Base, Qt::white);
    FldScale->setPalette(field);
    FldScale->setTextMargins(0, 0, 0, 0);
    StaticText1 = label(GrpWhite, "StaticText1", QStringLiteral("%"));
    ChkBlur = new QCheckBox(tr("Blur"), GrpWhite);
    place(ChkBlur, GrpWhite, "ChkBlur");
    ChkBlur->hide();
    CanToneScale = canvas(GrpWhite, "CanToneScale");
    CanToneScale->setBackdrop(resourcePicture(QStringLiteral("tone_scale.tif")));
    CanToneScale->hide();
    CanWhite = canvas(GrpWhite, "CanWhite");

    // Subject folder
    GrpSubject = group("GrpSubject", tr("Subject Folder"));
    BtnSubject = new QPushButton(tr("Choose"), GrpSubject);
    place(BtnSubject, GrpSubject, "BtnSubject");
    TxtSubjectFolder = label(GrpSubject, "TxtSubjectFolder", QString());
    multiLine(TxtSubjectFolder);
    TxtSubjectFolder->setTextFormat(Qt::PlainText);
    ChkSelectAll = new QCheckBox(tr("Select All"), GrpSubject);
    place(ChkSelectAll, GrpSubject, "ChkSelectAll");
    // Column 0 carries the row's result mark, column 1 its tick box and the last column takes the
    // remaining width. The list starts without rows.
    LstSubject = new QTableWidget(0, 3, GrpSubject);
    place(LstSubject, GrpSubject, "LstSubject");
    LstSubject->horizontalHeader()->hide();
    LstSubject->verticalHeader()->hide();
    // The style's own minimum could otherwise keep rows taller than the height wanted here.
    LstSubject->verticalHeader()->setMinimumSectionSize(kListRowHeight);
    LstSubject->verticalHeader()->setDefaultSectionSize(kListRowHeight);
    // Lowered to match column 0, the narrowest, at 15 pixels.
    LstSubject->horizontalHeader()->setMinimumSectionSize(15);
    LstSubject->setColumnWidth(0, 15);
    LstSubject->setColumnWidth(1, 20);
    LstSubject->horizontalHeader()->setStretchLastSection(true);
    LstSubject->setSelectionMode(QAbstractItemView::SingleSelection);
    LstSubject->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Stops the cell text from being edited; ticking still works, since a check box is toggled by
    // the item's flags and not by an edit trigger.
    LstSubject->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A permanent bar keeps the last column's width the same whether or not the rows overflow the
    // list.
    LstSubject->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LstSubject->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    LstSubject->setShowGrid(false);
    LstSubject->setWordWrap(false);
    // Names of one camera differ at their end: keep both ends in sight.
    LstSubject->setTextElideMode(Qt::ElideMiddle);
    LstSubject->setIconSize(QSize(12, 12));
    LstSubject->setFrameShape(QFrame::StyledPanel);
    CanSubject = canvas(GrpSubject, "CanSubject");

    // Results
    GrpResults = group("GrpResults", tr("Results"));
    TxtResult = label(GrpResults, "TxtResult", QString());
    multiLine(TxtResult);
    TxtStatusSubject = label(GrpResults, "TxtStatusSubject", QString());
    multiLine(TxtStatusSubject);
    PrgEqualize = progress(GrpResults, "PrgEqualize");
    CanResult = canvas(GrpResults, "CanResult");

    // Below the groups
    ChkShowPreviews = new QCheckBox(tr("Show previews"), content);
    place(ChkShowPreviews, nullptr, "ChkShowPreviews");
    // Set before the handler is connected below, so ChkShowPreviews_Action does not run while the
    // window is still being built.
    ChkShowPreviews->setChecked(true);
    ChkShowToneMap = new QCheckBox(tr("Show tone map"), content);
    place(ChkShowToneMap, nullptr, "ChkShowToneMap");
    BtnProcess = new QPushButton(tr("Process"), content);
    place(BtnProcess, nullptr, "BtnProcess");
    BtnProcess->setEnabled(false);

    // Handlers
    connect(BtnWhite, &QPushButton::clicked, this, &WinEqualize::BtnWhite_Action);
    connect(BtnSubject, &QPushButton::clicked, this, &WinEqualize::BtnSubject_Action);
    // itemChanged reports every kind of change to a cell, a new mark in column 0 included; only
    // column 1, the ticks, may count as a choice. Code that alters cells of column 1 without
    // meaning a choice has to block the list's signals, as holdInputsForRun() does when it changes
    // their flags.
    connect(LstSubject, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (item->column() == 1)
            LstSubject_CellAction(item->row(), item->column());
    });
    connect(LstSubject, &QTableWidget::itemSelectionChanged, this, &WinEqualize::LstSubject_Change);
    // Unlike clicked, toggled also fires when code changes the state, so a setChecked() that
    // alters it runs the handler too.
    connect(ChkSelectAll, &QCheckBox::toggled, this, &WinEqualize::ChkSelectAll_Action);
    // The handler holds a plain pointer to the window; the canvas is the window's descendant and
    // is deleted with it.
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

} // namespace korvane
