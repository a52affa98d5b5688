#pragma once
// Language-dependent texts of the window and its dialogs, and the choice of the UI language.

#include <map>
#include <string>
#include <string_view>

#include "base/settings.h"

namespace orv::shell {

// Language key ("en", "zh") to text key to UI text.
using TextTable = std::map<std::string, std::map<std::string, std::string>>;

// The full table; the page addresses are built on the web base addresses of the settings.
TextTable makeTranslations(const Settings& settings);

// The table and the UI language, fixed for the whole run and only read.
class UiTexts {
public:
    UiTexts(const Settings& settings, std::string selectedLang);

    // The text of key in language lang; the key itself when the language or key is missing.
    std::string translate(const std::string& lang, const std::string& key) const;
    // translate in the selected language.
    std::string operator()(const std::string& key) const { return translate(selectedLang_, key); }

    const std::string& selectedLang() const { return selectedLang_; }

private:
    TextTable translations_;
    std::string selectedLang_;
};

// The first two letters of the first entry of a preferred-language list printed the way
// "defaults read -g AppleLanguages" prints it ("" for an empty list).
std::string firstLanguageOf(std::string_view output);

// The first two letters of the system's first preferred language; "en" when the list
// cannot be read.
std::string getOSLanguage();

// "zh" or "en": the system language when it is one of the two, else "en".
std::string languageFor(const std::string& osLanguage);
std::string getlanguage();

}  // namespace orv::shell
