#pragma once

#include <QString>

#include <filesystem>
#include <optional>

class QWidget;

namespace korvane {

struct FileType;

// Everything modal that the window shows goes through this seam, so that
// tests can answer the dialogs with a script instead of blocking on them.
// A result of nullopt means the person cancelled.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    virtual std::optional<std::filesystem::path> chooseFolder(const QString& prompt) = 0;
    virtual std::optional<std::filesystem::path> openFile(const FileType& type) = 0;
    // Offers defaultFile (folder and name) under title and returns where to
    // write; a file that exists is written only after the person confirmed.
    // The offered file, when kept, comes back as that very path, whatever
    // bytes its name holds.
    virtual std::optional<std::filesystem::path>
    saveFile(const FileType& type, const std::filesystem::path& defaultFile, const QString& title) = 0;
    virtual void message(const QString& text) = 0;
};

// The seam as the application uses it: Qt's own dialogs, parented to the
// window that is passed in (which may be null).
class QtDialogs : public Dialogs {
public:
    explicit QtDialogs(QWidget* parent = nullptr) : mParent(parent) {}
    void setParent(QWidget* parent) { mParent = parent; }

    std::optional<std::filesystem::path> chooseFolder(const QString& prompt) override;
    std::optional<std::filesystem::path> openFile(const FileType& type) override;
    std::optional<std::filesystem::path>
    saveFile(const FileType& type, const std::filesystem::path& defaultFile, const QString& title) override;
    void message(const QString& text) override;

private:
    // Asks whether to replace file, which exists; the title is the
    // application's, so that it names no other file.
    bool replaceConfirmed(const std::filesystem::path& file);

    QWidget* mParent;
};

// Paths and Qt text, in UTF-8 on every platform.
std::filesystem::path toPath(const QString& text);
QString toQString(const std::filesystem::path& path);

} // namespace korvane
