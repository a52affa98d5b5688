#include "shell/uitexts.h"

#include <gtest/gtest.h>

#include "platform/language.h"

namespace orv::shell {
namespace {

Settings sites() {
    Settings s;
    s.downloadSite = "https://dl.example/";
    s.productSite = "https://product.example/";
    s.chineseSite = "https://cn.example/";
    return s;
}

TEST(Translate, UnknownKeyOrLanguageGivesTheKey) {
    const UiTexts texts(sites(), "en");
    // translate takes the language as an argument, while the call operator uses the one given to
    // the constructor; both give back the key when there is no text.
    EXPECT_EQ(texts.translate("en", "nosuchkey"), "nosuchkey");
    EXPECT_EQ(texts.translate("fr", "title"), "title");
    EXPECT_EQ(texts.translate("", "exit"), "exit");
    EXPECT_EQ(texts("nosuchkey"), "nosuchkey");
}

TEST(Translate, TextsAreExactInBothLanguages) {
    const UiTexts texts(sites(), "zh");
    struct Case { const char* lang; const char* key; const char* text; };
    const Case cases[] = {
        {"en", "title", "Orvanelkt"},
        {"zh", "title", "Velmaro存储"},
        {"en", "newversion", "New version: "},
        {"zh", "newversion", "新版本: "},
        {"en", "servicestopped", "Starting..."},
        {"zh", "trasparent", "透传"},
        {"en", "trasparent", "Transparent"},
        {"en", "downloadclent", "Client app download"},
        {"en", "setstoragesizetitle", "Set Size(GB)"},
        {"en", "clipboardok", "SN has been copied to the clipboard."},
        {"zh", "exitalert", "退出应用后客户端将不能访问存储，确实要退出应用吗？"},
        {"en", "exitalert",
         "After exiting the application, the client will not be able to access the storage, "
         "Are you sure you want to quit?"},
        {"en", "clienturl", "https://dl.example/download/"},
        {"zh", "clienturl", "https://dl.example/zh/download/"},
        {"en", "supporturl", "https://product.example/documentation/"},
        {"zh", "supporturl", "https://cn.example/orvanelkt-install-guide/"},
    };
    for (const Case& c : cases) EXPECT_EQ(texts.translate(c.lang, c.key), c.text) << c.lang << " " << c.key;
    EXPECT_EQ(texts("title"), "Velmaro存储");
}

TEST(Translate, BothLanguagesHaveTheSameKeys) {
    const TextTable table = makeTranslations(sites());
    ASSERT_EQ(table.size(), 2u);
    const auto& en = table.at("en");
    const auto& zh = table.at("zh");
    ASSERT_EQ(en.size(), 26u);
    ASSERT_EQ(en.size(), zh.size());
    for (const auto& [key, text] : en) {
        EXPECT_TRUE(zh.count(key)) << key;
        EXPECT_NE(text, zh.at(key)) << key;
    }
}

TEST(Language, FirstEntryOfThePrintedList) {
    struct Case { const char* output; const char* first; const char* chosen; };
    // Only the first entry counts: de before zh-Hans-CN gives de, and so en. Entries may come
    // quoted or bare, a one-letter entry stays as it is, and a list without entries also ends in
    // en.
    const Case cases[] = {
        {"(\n    \"zh-Hans-CN\",\n    \"en-CN\"\n)\n", "zh", "zh"},
        {"(\n    \"en-US\",\n    \"zh-Hans-CN\"\n)\n", "en", "en"},
        {"(\n    \"de-DE\",\n    \"zh-Hans-CN\"\n)\n", "de", "en"},
        {"(\n    \"zh-Hant-TW\"\n)\n", "zh", "zh"},
        {"(\n    \"en-GB\"\n)\n", "en", "en"},
        {"(\n    en\n)\n", "en", "en"},
        {"  (\n    zh,\n    en\n)  \n", "zh", "zh"},
        {"(\n    e\n)\n", "e", "en"},
        {"(\n)\n", "", "en"},
        {"", "", "en"},
        {"\n\n", "", "en"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(firstLanguageOf(c.output), c.first) << c.output;
        EXPECT_EQ(languageFor(firstLanguageOf(c.output)), c.chosen) << c.output;
    }
}

TEST(Language, LocaleListsGoThroughTheSameRules) {
    struct Case { std::vector<std::string> tags; const char* chosen; };
    const Case cases[] = {
        {{"zh-CN", "zh", "en-US"}, "zh"},
        {{"zh-Hant-TW"}, "zh"},
        {{"en-US", "en"}, "en"},
        {{"de-DE", "zh-CN"}, "en"},
        {{"C"}, "en"},
        {{}, "en"},
    };
    // The tags are first printed as a list and then parsed again, so locale names take the same
    // path as the printed text above.
    for (const Case& c : cases)
        EXPECT_EQ(languageFor(firstLanguageOf(platform::formatLanguageList(c.tags))), c.chosen)
            << (c.tags.empty() ? "(none)" : c.tags.front());
}

TEST(Language, ChoiceIsAlwaysOneOfTheTwo) {
    // The answer depends on the machine's own settings, so the test can check just the range.
    const std::string lang = getlanguage();
    EXPECT_TRUE(lang == "en" || lang == "zh") << lang;
}

}  // namespace
}  // namespace orv::shell
