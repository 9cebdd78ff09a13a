// The run: Process, the rows one after another through the engine's per-file
// pipeline, what the window shows meanwhile, and the keys and the close that
// stop it.

#include "WinEqualize.h"
#include "WinEqualizeParts.h"

#include "App.h"
#include "Dialogs.h"
#include "FileTypes.h"
#include "Resources.h"
#include "Widgets.h"
#include "equalize/Batch.h"
#include "equalize/Preview.h"
#include "tiff/IoError.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QWindow>

#include <utility>
#include <vector>

namespace korvane {

using namespace window;

// ---- The run's view of the window -------------------------------------------

class WinEqualize::RunObserver : public BatchObserver {
public:
    explicit RunObserver(WinEqualize& window) : w(window) {}

    void status(const std::string& text) override { showStatus(fromUtf8(text)); }

    void subjectAccepted(TiffFile& subject) override {
        if (!w.ChkShowPreviews->isChecked())
            return;
        showStatus(tr("Creating subject preview: ") + toQString(subject.fi.filename()));
        w.psubject = MakeScaledPictureDisk(subject, w.CanSubject->width(), w.CanSubject->height());
        // Scheduled, not immediate: the canvas catches up at the next row's
        // event processing.
        w.CanSubject->update();
    }

    // The person chooses where to write; the dialog asks before replacing.
    // Cancelling it ends the run.
    ExistingOutput existingOutput(const std::filesystem::path& output) override {
        const QString title = tr("%1 already exists \u2014 save as").arg(toQString(output.filename()));
        const std::optional<std::filesystem::path> chosen =
            w.mDialogs.saveFile(fileTypes().ImageTiff(), output, title);
        if (!chosen)
            return {ExistingOutput::Answer::Stop, {}};
        if (*chosen == output)
            return {ExistingOutput::Answer::Replace, {}};
        return {ExistingOutput::Answer::WriteTo, *chosen};
    }

    void correctionStarting(const TiffFile& subject) override {
        mCancelled = false;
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

    // A yes stops the correction before its next row.
    bool cancelRequested() override {
        mCancelled = w.mCancelRequested;
        return mCancelled;
    }

    void correctionEnded() override {
        ++w.mFilesCorrected;
        if (mPreview) {
            // A cancelled file leaves nothing on the disk, so its half-made
            // preview would show what is nowhere: the last file written stays.
            if (!mCancelled) {
                w.presult = mPreview->takePicture();
                if (w.ChkShowPreviews->isChecked())
                    w.CanResult->repaint();
            }
            mPreview.reset();
        }
        w.PrgEqualize->hide();
        showStatus(QString());
    }

    // Each row gets its mark when its file has its name, a file named while
    // the next is corrected between that one's rows.
    void subjectFinished(const SubjectResult& done) override {
        const int j = mRows[done.index];
        const FileResult& result = done.result;
        if (result.outcome == Outcome::Written) {
            w.setRowPicture(j, QStringLiteral("Check.tif"));
        } else if (result.outcome == Outcome::Failed) {
            w.setRowPicture(j, QStringLiteral("Cross.tif"));
            if (std::size_t(j) < w.ErrorMessages.size())
                w.ErrorMessages[std::size_t(j)] = fromUtf8(result.problem.message);
        }
    }

    // The list's row of each subject of the run.
    std::vector<int> mRows;

private:
    // A status names a file: a long name is shortened in the middle, as the
    // window's other names are, rather than cut off at the label's edge.
    void showStatus(const QString& text) {
        showName(*w.TxtStatusSubject, text);
        w.TxtStatusSubject->repaint();
    }

    WinEqualize& w;
    std::optional<ResultPreview> mPreview;
    QElapsedTimer mLastPaint;
    bool mCancelled = false; // the last answer of cancelRequested
};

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
    const double target = mWhiteReport.target(AmountToApply);
    mRunning = true;
    mFilesCorrected = 0;
    mCancelRequested = false;
    mCloseRequested = false;
    mQuitRequested = false;
    holdInputsForRun(true);
    BtnProcess->repaint();
    forgetChecksOfAnotherFolder(*fequal);

    QString failure;
    try {
        runRows(target);
        EqualizationCompleted = true;
    } catch (const NilObject&) {
        // The run stops before any subject is opened: there is no reader's
        // refusal to add to the prefix.
        failure = tr("Nil Object: ");
    } catch (const IoError& error) {
        failure = tr("IOException: ") + fromUtf8(error.what());
    }

    mRunning = false;
    holdInputsForRun(false);
    // Whatever stopped the run, nothing is in work any more.
    PrgEqualize->hide();
    showName(*TxtStatusSubject, QString());
    if (!failure.isEmpty())
        showMessage(failure);
    if (mQuitRequested)
        QCoreApplication::exit(0);
    else if (mCloseRequested)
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
    // The ticked subjects, in the list's order; the card and every one of
    // them are inputs of the run: no output may replace one of them, whatever
    // the replace question was answered.
    std::vector<std::filesystem::path> subjects;
    for (int j = 0; j < LstSubject->rowCount(); ++j) {
        if (!rowTicked(j))
            continue;
        if (!fsubject)
            throw NilObject{};
        subjects.push_back(subjectFileOfRow(j));
        observer.mRows.push_back(j);
    }
    BatchSettings settings;
    settings.correction = target;
    settings.outputFolder = *fequal;
    settings.rule = StripRule::OneStrip;
    // One subject at a time on this thread, with the window's events
    // processed once per row.
    Batch(*Tiffb, settings).run(subjects, observer);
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

void WinEqualize::quitApplication() {
    if (!mRunning) {
        QCoreApplication::exit(0);
        return;
    }
    // exit() alone would end the event loop only once the run, which lets
    // events through but is no loop of its own, had written every file. The
    // run stops after its current row instead, as for a close, and the
    // application quits at its end.
    mCancelRequested = true;
    mQuitRequested = true;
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

} // namespace korvane
