// The window's run for scripts/bench, next to korvane-cli on the same files:
//
//   korvane-window-bench WHITE SUBJECT_FOLDER OUTDIR
//
// Drives the main window as a person would, with previews on: opens the white
// card, lists the folder, ticks every row and processes them into OUTDIR,
// with the folder choosers answered from the command line. Prints the time
// of the run alone, from Process to its end, in seconds. Meant to run with
// QT_QPA_PLATFORM=offscreen.

#include "App.h"
#include "Dialogs.h"
#include "WinEqualize.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTableWidget>

#include <cstdio>
#include <deque>

namespace {

using korvane::Dialogs;
using korvane::FileType;
namespace fs = std::filesystem;

// Answers the window's questions from a list; any other question fails the run.
class ListedAnswers : public Dialogs {
public:
    std::deque<fs::path> folders;
    fs::path card;
    QStringList problems;

    std::optional<fs::path> chooseFolder(const QString& prompt) override {
        if (folders.empty()) {
            problems << prompt;
            return std::nullopt;
        }
        fs::path folder = folders.front();
        folders.pop_front();
        return folder;
    }
    std::optional<fs::path> openFile(const FileType&) override { return card; }
    std::optional<fs::path> saveFile(const FileType&, const fs::path& defaultFile, const QString&) override {
        problems << QStringLiteral("the output exists: ") + korvane::toQString(defaultFile);
        return std::nullopt;
    }
    void message(const QString& text) override { problems << text; }
};

} // namespace

int main(int argc, char** argv) {
    korvane::App app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: korvane-window-bench WHITE SUBJECT_FOLDER OUTDIR\n");
        return 2;
    }
    ListedAnswers answers;
    answers.card = korvane::toPath(args.at(1));
    answers.folders = {korvane::toPath(args.at(2)), korvane::toPath(args.at(3))};

    korvane::WinEqualize window(answers);
    window.show();
    window.BtnWhite->click();
    window.BtnSubject->click();
    window.ChkSelectAll->click();
    if (!window.BtnProcess->isEnabled() || !window.ChkShowPreviews->isChecked()) {
        std::fprintf(stderr, "korvane-window-bench: nothing to process: %s\n",
                     qPrintable(answers.problems.join(QStringLiteral("; "))));
        return 1;
    }
    QElapsedTimer run;
    run.start();
    window.BtnProcess->click();
    const double seconds = double(run.nsecsElapsed()) / 1e9;

    const QImage check(QStringLiteral(":/Check.tif"));
    for (int row = 0; row < window.LstSubject->rowCount(); ++row) {
        if (window.LstSubject->item(row, 0)->data(Qt::DecorationRole).value<QImage>() != check)
            answers.problems << QStringLiteral("not written: ") + window.LstSubject->item(row, 2)->text();
    }
    if (!answers.problems.isEmpty()) {
        std::fprintf(stderr, "korvane-window-bench: %s\n",
                     qPrintable(answers.problems.join(QStringLiteral("; "))));
        return 1;
    }
    std::printf("%.3f\n", seconds);
    return 0;
}
