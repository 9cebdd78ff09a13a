#pragma once

// korvane-cli's JSON: one object a line, names that may not be UTF-8.

#include <nlohmann/json.hpp>

#include <string>

namespace korvane::cli {

using Json = nlohmann::ordered_json;

// A file name under key, readable; when it is not UTF-8 also its exact bytes
// in base64 under key + "_base64", so that a script can still find the file.
void putName(Json& object, const std::string& key, const std::string& name);

// One object on one line; bytes that are not UTF-8 (in a message quoting a
// name) become U+FFFD rather than an exception.
std::string jsonLine(const Json& object);

// The bytes in standard base64 with padding.
std::string base64(const std::string& bytes);

} // namespace korvane::cli
