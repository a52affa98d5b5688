#pragma once
// The user's preferred languages, in the form that macOS prints them, so that one parser
// serves every platform.

#include <optional>
#include <string>
#include <vector>

namespace orv::platform {

// The preferred-language list as "defaults read -g AppleLanguages" prints it. On macOS it is
// that command's output (none when it cannot be run or fails); elsewhere Qt's UI languages
// (which follow LANGUAGE, LC_ALL, LC_MESSAGES and LANG) in the same form.
std::optional<std::string> preferredLanguagesOutput();

// Language tags in that printed form: one quoted entry a line between parentheses.
std::string formatLanguageList(const std::vector<std::string>& tags);

}  // namespace orv::platform
