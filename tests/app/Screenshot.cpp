// Renders the main window after a whole run on the sample images, for the
// README: korvane-screenshot SAMPLES_FOLDER OUTPUT.png
//
// SAMPLES_FOLDER is what korvane-make-samples writes (white.tif and
// subjects/). The dialogs are answered by a script; the equalized files go to
// a temporary folder.

#include "App.h"
#include "ScriptedDialogs.h"
#include "WinEqualize.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    korvane::App app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: korvane-screenshot SAMPLES_FOLDER OUTPUT.png\n");
        return 2;
    }
    const std::filesystem::path samples = korvane::toPath(args.at(1));
    QTemporaryDir output;
    if (!output.isValid())
        return 1;

    korvane::fixtures::ScriptedDialogs dialogs;
    dialogs.openFiles.push_back(samples / "white.tif");
    dialogs.folders.push_back(samples / "subjects");
    dialogs.folders.push_back(korvane::toPath(output.path()));

    korvane::WinEqualize window(dialogs);
    window.show();
    window.BtnWhite->click();
    window.ChkShowToneMap->click();
    window.BtnSubject->click();
    window.ChkSelectAll->click();
    window.BtnProcess->click();
    window.LstSubject->setFocus();
    window.LstSubject->selectRow(0);
    QCoreApplication::processEvents();

    if (!dialogs.messages.isEmpty() || !dialogs.unexpected.isEmpty()) {
        std::fprintf(stderr, "the run did not go through: %s\n",
                     qPrintable((dialogs.messages + dialogs.unexpected).join(QStringLiteral("; "))));
        return 1;
    }
    if (!window.grab().save(args.at(2))) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(args.at(2)));
        return 1;
    }
    return 0;
}
