#pragma once

#include "base/Picture.h"
#include "equalize/OutputName.h"
#include "equalize/Pipeline.h"
#include "equalize/ResultPreview.h"
#include "equalize/ToneMap.h"
#include "equalize/WhiteCard.h"
#include "tiff/TiffFile.h"

#include <QMainWindow>
#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPainter;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

namespace korvane {

class Canvas;
class Dialogs;
class KeyField;

// The main window: the white card, the subject folder and the results side by
// side, and the state that joins them. Every modal question goes through the
// Dialogs seam given at construction, which must outlive the window.
class WinEqualize : public QMainWindow {
    Q_OBJECT
public:
    explicit WinEqualize(Dialogs& dialogs, QWidget* parent = nullptr);
    ~WinEqualize() override;

    // ---- Controls; positions are given in window coordinates ----
    QGroupBox* GrpWhite;
    QPushButton* BtnWhite;
    QLabel* TxtWhite;
    QLabel* TxtInfoWhite;
    QLabel* TxtStatusWhite;
    QProgressBar* PrgAnalyze;
    QLabel* TxtMax;
    QLabel* TxtMaxVal;
    QLabel* TxtMaxLoc;
    QLabel* StaticText6;
    KeyField* FldScale;
    QLabel* StaticText1;
    QCheckBox* ChkBlur;
    Canvas* CanToneScale;
    Canvas* CanWhite;

    QGroupBox* GrpSubject;
    QPushButton* BtnSubject;
    QLabel* TxtSubjectFolder;
    QCheckBox* ChkSelectAll;
    QTableWidget* LstSubject;
    Canvas* CanSubject;

    QGroupBox* GrpResults;
    QLabel* TxtResult;
    QLabel* TxtStatusSubject;
    QProgressBar* PrgEqualize;
    Canvas* CanResult;

    QCheckBox* ChkShowPreviews;
    QCheckBox* ChkShowToneMap;
    QPushButton* BtnProcess;

    // ---- State ----
    std::unique_ptr<TiffFile> Tiffb; // the analyzed white card; its stream stays open
    std::optional<std::filesystem::path> fsubject;
    std::optional<std::filesystem::path> fequal;
    bool WhiteOpened = false;
    bool SubjectSelected = false;
    bool EqualizationCompleted = false;
    std::vector<QString> ErrorMessages; // index = row of LstSubject
    double AmountToApply = 1.0;
    Picture pwhite;
    Picture ptone;
    Picture psubject;
    Picture presult;

    // ---- Handlers ----
    void BtnWhite_Action();
    void BtnSubject_Action();
    void LstSubject_CellAction(int row, int column);
    void LstSubject_Change();
    void ChkSelectAll_Action();
    void CanSubject_Paint(QPainter& g, const QRect& areas);
    void FldScale_Open();
    void FldScale_KeyUp(int key);
    void CanWhite_Paint(QPainter& g, const QRect& areas);
    void CanResult_Paint(QPainter& g, const QRect& areas);
    void ChkShowPreviews_Action();
    void ChkShowToneMap_Action();
    void BtnProcess_Action();

    // ---- Methods ----
    void CreateToneMap();
    QString CreateOutputFileName(const QString& name) const;

    // File > Exit: quits at once; during a run, first cancels the run as
    // closing the window does and quits when it has ended.
    void quitApplication();

    // True while BtnProcess_Action works through the rows.
    bool running() const { return mRunning; }
    // Files of the run whose rows have all been worked on. A written file
    // gets its check a moment later, when the disk has it and it has its name.
    int filesCorrected() const { return mFilesCorrected; }

protected:
    // The cancel keys of a run: Escape and Ctrl+. aimed at this window.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // During a run, closing cancels the run and closes the window when it has ended.
    void closeEvent(QCloseEvent* event) override;

private:
    class RunObserver;

    void createControls();
    void applyProcessRule();
    int countTickedRows() const;
    void setRowPicture(int row, const QString& pictureName);
    // The subject file of a row: the listed folder and the name as that
    // folder gave it, whatever bytes it holds.
    std::filesystem::path subjectFileOfRow(int row) const;
    bool rowTicked(int row) const;
    void runRows(double target);
    void holdInputsForRun(bool hold);
    void forgetChecksOfAnotherFolder(const std::filesystem::path& output);
    bool aimsAtThisWindow(QObject* watched) const;
    void showMessage(const QString& text);

    Dialogs& mDialogs;
    WhiteCardReport mWhiteReport; // of Tiffb
    bool mRunning = false;
    int mFilesCorrected = 0;
    bool mCancelRequested = false;
    bool mCloseRequested = false;
    bool mQuitRequested = false;
    // The key whose press cancelled the run, until its release: its repeats
    // and its release are the run's too.
    int mCancelKeyHeld = 0;
    // Where the last run wrote, which its row checks stand for.
    std::optional<std::filesystem::path> mChecksFolder;
};

// The one main window: the one made last, or, when there is none, a new one
// using dialogs (which must then be given).
WinEqualize* winEqualize(Dialogs* dialogs = nullptr);

} // namespace korvane
