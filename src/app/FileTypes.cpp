#include "FileTypes.h"

namespace korvane {

bool FileType::matches(const QString& fileName) const {
    const QStringList list = extensionList();
    for (const QString& extension : list) {
        if (fileName.endsWith(extension, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

QString FileType::dialogFilter() const {
    // Qt's dialogs compare patterns with letter case on some platforms, so
    // both spellings are given.
    QStringList patterns;
    const QStringList list = extensionList();
    for (const QString& extension : list) {
        const QString bare = extension.startsWith(u'.') ? extension.mid(1) : extension;
        patterns << QStringLiteral("*.") + bare.toLower() << QStringLiteral("*.") + bare.toUpper();
    }
    return name + QStringLiteral(" (") + patterns.join(u' ') + u')';
}

FileTypes::FileTypes() {
    auto add = [this](const char* name, const char* extensions, const char* type, const char* creator) {
        mTypes.push_back({QString::fromLatin1(name), QString::fromLatin1(extensions),
                          QString::fromLatin1(type), QString::fromLatin1(creator), QString(), QString(),
                          true});
    };
    add("text", ".text;.txt", "TEXT", "????");
    add("image/tiff", ".jfx;.tif;.tiff", "TIFF", "????");
    add("image/pict", ".pict;.pic;.pct", "PICT", "ttxt");
    add("image/gif", ".gif", "GIFf", "prvw");
    add("image/jpeg", ".jfif;.jpe;.jpeg;.jpg", "JPEG", "prvw");
    add("text/plain", ".text;.txt", "TEXT", "????");
    add("image/raw", ".raw", "raw", "????");
    add("prof", "icc", "prof", "sync");
}

const FileTypes& fileTypes() {
    static const FileTypes types;
    return types;
}

} // namespace korvane
