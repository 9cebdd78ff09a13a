#include "Dialogs.h"

#include "tiff/Paths.h"

#include "App.h"
#include "FileTypes.h"
#include "equalize/Equalize.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

#include <system_error>

namespace korvane {

std::filesystem::path toPath(const QString& text) { return utf8ToPath(text.toStdString()); }

QString toQString(const std::filesystem::path& path) { return QString::fromStdString(pathToUtf8(path)); }

std::optional<std::filesystem::path> QtDialogs::chooseFolder(const QString& prompt) {
    // Qt's folder chooser has no prompt line of its own; its title carries it.
    const QString folder = QFileDialog::getExistingDirectory(mParent, prompt);
    if (folder.isEmpty())
        return std::nullopt;
    return toPath(folder);
}

std::optional<std::filesystem::path> QtDialogs::openFile(const FileType& type) {
    const QString file = QFileDialog::getOpenFileName(mParent, QString(), QString(), type.dialogFilter());
    if (file.isEmpty())
        return std::nullopt;
    return toPath(file);
}

std::optional<std::filesystem::path>
QtDialogs::saveFile(const FileType& type, const std::filesystem::path& defaultFile, const QString& title) {
    std::filesystem::path offered = defaultFile;
    for (;;) {
        // The dialog's own question whether to replace a file would carry the
        // dialog's title, which may name another file: the question is asked
        // here instead.
        const QString file =
            QFileDialog::getSaveFileName(mParent, title, toQString(offered), type.dialogFilter(), nullptr,
                                         QFileDialog::DontConfirmOverwrite);
        if (file.isEmpty())
            return std::nullopt;
        // The dialog deals in text, which cannot hold a name that is not
        // UTF-8: the name offered and kept comes back as its own bytes.
        const std::filesystem::path chosen =
            QDir::cleanPath(file) == QDir::cleanPath(toQString(offered)) ? offered : toPath(file);
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(chosen, error)) ||
            replaceConfirmed(chosen))
            return chosen;
        // No: the dialog again, where the person left it.
        offered = chosen;
    }
}

bool QtDialogs::replaceConfirmed(const std::filesystem::path& file) {
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(App::kWindowTitle),
                    QCoreApplication::translate("Dialogs", "%1 already exists.\nDo you want to replace it?")
                        .arg(toQString(file.filename())),
                    QMessageBox::Yes | QMessageBox::No, mParent);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void QtDialogs::message(const QString& text) {
    QMessageBox box(mParent);
    box.setWindowTitle(QString::fromUtf8(App::kWindowTitle));
    box.setText(text);
    box.exec();
}

} // namespace korvane
