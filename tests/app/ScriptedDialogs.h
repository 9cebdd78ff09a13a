#pragma once

#include "Dialogs.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

namespace korvane::fixtures {

// Answers the window's dialogs from a script, in order, and records what was
// asked. A dialog without a scripted answer counts as cancelled and is noted
// in `unexpected`, so a test can tell a missing answer from a wanted cancel.
class ScriptedDialogs : public Dialogs {
public:
    using Answer = std::optional<std::filesystem::path>;

    std::deque<Answer> folders;
    std::deque<Answer> openFiles;
    std::deque<Answer> saveFiles;

    QStringList folderPrompts;
    QStringList openFilters;
    std::vector<std::filesystem::path> saveDefaults;
    QStringList saveTitles;
    QStringList messages;
    QStringList unexpected;

    Answer chooseFolder(const QString& prompt) override {
        folderPrompts << prompt;
        return next(folders, QStringLiteral("folder: ") + prompt);
    }
    Answer openFile(const FileType& type) override;
    Answer saveFile(const FileType& type, const std::filesystem::path& defaultFile,
                    const QString& title) override {
        (void)type;
        saveDefaults.push_back(defaultFile);
        saveTitles << title;
        return next(saveFiles, QStringLiteral("save"));
    }
    void message(const QString& text) override { messages << text; }

private:
    Answer next(std::deque<Answer>& script, const QString& what) {
        if (script.empty()) {
            unexpected << what;
            return std::nullopt;
        }
        Answer answer = script.front();
        script.pop_front();
        return answer;
    }
};

} // namespace korvane::fixtures
