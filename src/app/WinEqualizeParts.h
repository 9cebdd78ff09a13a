#pragma once

// Small helpers that the main window's files share; not for other files.

#include "Dialogs.h"

#include <QKeyEvent>
#include <QString>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace korvane::window {

// A screen shows about 60 frames a second; painting the progress more often
// than that only slows the run.
inline constexpr qint64 kFrameMilliseconds = 16;

// A progress bar takes int; images are never that tall, but stay safe.
inline int clampToInt(std::int64_t value) { return int(std::clamp<std::int64_t>(value, 0, INT_MAX)); }

inline QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

// The name of a folder for the person to read: its last component.
inline QString folderName(const std::filesystem::path& folder) {
    std::filesystem::path p = folder.lexically_normal();
    if (!p.has_filename() && p.has_parent_path())
        p = p.parent_path();
    return toQString(p.filename());
}

// A run that meets a ticked row without a folder to find it in.
struct NilObject {};

inline bool isCancelKey(const QKeyEvent& key) {
    return key.key() == Qt::Key_Escape ||
           (key.key() == Qt::Key_Period && (key.modifiers() & Qt::ControlModifier));
}

inline bool sameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    const bool same = std::filesystem::equivalent(a, b, error);
    return error ? a.lexically_normal() == b.lexically_normal() : same;
}

} // namespace korvane::window
