// korvane-cli cards: what equalize --cards would choose from in a folder.

#include "Commands.h"
#include "Json.h"
#include "Reporter.h"

#include "base/Messages.h"
#include "equalize/CardLibrary.h"
#include "tiff/Paths.h"

#include <cmath>
#include <memory>
#include <sstream>

namespace korvane::cli {

namespace {

struct CardsOptions {
    bool json = false;
    std::string folder;
};

// A rational as people read it: "50", "5.6".
std::string valueText(double value) {
    std::ostringstream text;
    text.precision(6);
    text << value;
    return text.str();
}

std::string tagsText(const ShotTags& tags) {
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (tags.make)
        add("Make \"" + *tags.make + "\"");
    if (tags.model)
        add("Model \"" + *tags.model + "\"");
    if (tags.lensModel)
        add("LensModel \"" + *tags.lensModel + "\"");
    if (tags.focalLength)
        add(valueText(*tags.focalLength) + " mm");
    if (tags.fNumber)
        add("f/" + valueText(*tags.fNumber));
    if (tags.dateTime)
        add(*tags.dateTime);
    return text.empty() ? "no tags" : text;
}

void putText(Json& object, const char* key, const std::optional<std::string>& text) {
    if (text)
        object[key] = *text;
    else
        object[key] = nullptr;
}

void putValue(Json& object, const char* key, const std::optional<double>& value) {
    if (value)
        object[key] = *value;
    else
        object[key] = nullptr;
}

int cards(const CardsOptions& options, const Context& context) {
    const std::unique_ptr<Reporter> reporter = options.json
                                                   ? makeJsonReporter(context.out, context.err, false)
                                                   : makeTextReporter(context.out, context.err, false);
    CardFolder folder;
    if (Problem problem = listCards(utf8ToPath(options.folder), folder)) {
        reporter->fileError(options.folder, problem);
        return kUsage;
    }
    std::ostream& out = context.out;
    for (const CardFile& card : folder.cards) {
        const std::string name = pathToUtf8(card.file);
        if (options.json) {
            Json object;
            putName(object, "card", name);
            object["width"] = card.width;
            object["height"] = card.height;
            object["bits"] = card.bits;
            putText(object, "make", card.tags.make);
            putText(object, "model", card.tags.model);
            putText(object, "lensModel", card.tags.lensModel);
            putValue(object, "focalLength", card.tags.focalLength);
            putValue(object, "fNumber", card.tags.fNumber);
            putText(object, "dateTime", card.tags.dateTime);
            out << jsonLine(object) << "\n";
        } else {
            out << printable(name) << ": " << card.width << " x " << card.height << ", " << card.bits
                << " bits; " << printable(tagsText(card.tags)) << "\n";
        }
    }
    for (const RefusedCard& refused : folder.refused) {
        const std::string name = pathToUtf8(refused.file);
        if (options.json) {
            Json object;
            putName(object, "refused", name);
            object["error"] = refused.problem.message;
            object["code"] = refused.problem.codeName();
            out << jsonLine(object) << "\n";
        } else {
            out << printable(name) << ": refused: " << printable(refused.problem.message) << "\n";
        }
    }
    for (const std::vector<std::size_t>& group : sharedSettings(folder.cards)) {
        if (options.json) {
            Json object;
            Json names = Json::array();
            for (const std::size_t i : group)
                names.push_back(pathToUtf8(folder.cards[i].file));
            object["sameSetting"] = names;
            out << jsonLine(object) << "\n";
        } else {
            out << "Same setting:";
            for (std::size_t k = 0; k < group.size(); ++k)
                out << (k == 0 ? " " : ", ") << printable(pathToUtf8(folder.cards[group[k]].file));
            out << "\n";
        }
    }
    out.flush();
    if (folder.cards.empty()) {
        reporter->fileError(options.folder, {ProblemCode::NoCards, msg::kNoCardsInFolder});
        return kUsage;
    }
    return kOk;
}

} // namespace

CommandRun defineCards(CLI::App& command) {
    auto options = std::make_shared<CardsOptions>();
    once(command.add_flag("--json", options->json, "Print one JSON object a line per card"));
    command.add_option("DIR", options->folder, "The folder of white cards")->required();
    return [options](const Context& context) { return cards(*options, context); };
}

} // namespace korvane::cli
