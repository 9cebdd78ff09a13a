#include "Dialogs.h"

#include "tiff/Paths.h"

#include "App.h"
#include "FileTypes.h"
#include "equalize/Equalize.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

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
    // Choosing a file that exists, the offered one included, brings up the
    // platform's own question whether to replace it.
    const QString file =
        QFileDialog::getSaveFileName(mParent, title, toQString(defaultFile), type.dialogFilter());
    if (file.isEmpty())
        return std::nullopt;
    return toPath(file);
}

void QtDialogs::message(const QString& text) {
    QMessageBox box(mParent);
    box.setWindowTitle(QString::fromUtf8(App::kWindowTitle));
    box.setText(text);
    box.exec();
}

} // namespace korvane
