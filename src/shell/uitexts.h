#pragma once
// Language-dependent texts of the window and its dialogs.

#include <string>

namespace orv::shell {

// The UI text of key in language lang ("en" or "zh"); the key itself when unknown.
std::string translate(const std::string& lang, const std::string& key);

// The UI language from the system's preferred languages: "zh" or "en".
std::string getlanguage();

}  // namespace orv::shell
