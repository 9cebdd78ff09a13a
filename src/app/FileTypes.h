#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace korvane {

// A file type that the application declares, recognised by the extension of a
// file's name.
struct FileType {
    QString name;       // "image/tiff"
    QString extensions; // ".jfx;.tif;.tiff", separated by ";"
    QString typeCode;   // four-character codes for platforms that use them
    QString creatorCode;
    QString mimeType;   // empty for every declared type
    QString conformsTo; // no parent type
    bool imported = true;

    QStringList extensionList() const { return extensions.split(u';', Qt::SkipEmptyParts); }
    // True when fileName ends in one of the extensions, in any letter case.
    bool matches(const QString& fileName) const;
    // A filter for Qt's file dialogs: "image/tiff (*.jfx *.JFX *.tif ...)".
    QString dialogFilter() const;
};

// The declared file types, in their fixed order; only the TIFF type is used.
class FileTypes {
public:
    const FileType& Text() const { return mTypes[0]; }
    const FileType& ImageTiff() const { return mTypes[1]; }
    const FileType& ImagePict() const { return mTypes[2]; }
    const FileType& ImageGif() const { return mTypes[3]; }
    const FileType& ImageJpeg() const { return mTypes[4]; }
    const FileType& TextPlain() const { return mTypes[5]; }
    const FileType& ImageRaw() const { return mTypes[6]; }
    const FileType& Prof() const { return mTypes[7]; }

    const std::vector<FileType>& all() const { return mTypes; }

private:
    friend const FileTypes& fileTypes();
    FileTypes();

    std::vector<FileType> mTypes;
};

// The one FileTypes module, made on first use.
const FileTypes& fileTypes();

} // namespace korvane
