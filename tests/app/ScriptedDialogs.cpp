/*
 * Records the requested type's name, then returns the next scripted answer for opening.
 */
#include "ScriptedDialogs.h"

#include "FileTypes.h"

namespace korvane::fixtures {

ScriptedDialogs::Answer ScriptedDialogs::openFile(const FileType& type) {
    openFilters << type.name;
    return next(openFiles, QStringLiteral("open"));
}

} // namespace korvane::fixtures
