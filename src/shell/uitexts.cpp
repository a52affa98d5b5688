#include "shell/uitexts.h"

#include <utility>

#include "platform/language.h"

namespace orv::shell {

TextTable makeTranslations(const Settings& settings) {
    return {
        {"en",
         {
             {"title", "Orvanelkt"},
             {"storagepath", "Storage Path"},
             {"clipboardok", "SN has been copied to the clipboard."},
             {"setstoragesizetitle", "Set Size(GB)"},
             {"confirm", "Confirm"},
             {"cancel", "Cancel"},
             {"exitalert",
              "After exiting the application, the client will not be able to access the "
              "storage, Are you sure you want to quit?"},
             {"pleaseenter", "please enter"},
             {"exit", "Exit"},
             {"downloadclent", "Client app download"},
             {"clienturl", settings.downloadSite + "download/"},
             {"supporturl", settings.productSite + "documentation/"},
             {"supportstr", "Usage Guidelines"},
             {"qrcode", "QR Code"},
             {"newversion", "New version: "},
             {"onlinedevice", "Online Terminals"},
             {"servicestarted", "Started"},
             {"servicestopped", "Starting..."},
             {"softwarever", "Software Version"},
             {"trasparent", "Transparent"},
             {"devname", "Device Name"},
             {"storagestatus", "Storage Status"},
             {"devinfo", "Device Information"},
             {"useddata", "Used"},
             {"totalspace", "Cloud Storage"},
             {"storagepathunwritable", "Files cannot be stored in this folder."},
         }},
        {"zh",
         {
             {"title", "Velmaro存储"},
             {"storagepath", "存储路径"},
             {"clipboardok", "设备序列号已复制到剪贴板"},
             {"setstoragesizetitle", "设置存储空间(GB)"},
             {"confirm", "确定"},
             {"cancel", "取消"},
             {"exitalert", "退出应用后客户端将不能访问存储，确实要退出应用吗？"},
             {"pleaseenter", "请输入"},
             {"exit", "退出应用"},
             {"downloadclent", "下载客户端应用"},
             {"clienturl", settings.downloadSite + "zh/download/"},
             {"supporturl", settings.chineseSite + "orvanelkt-install-guide/"},
             {"supportstr", "使用指南"},
             {"qrcode", "二维码"},
             {"newversion", "新版本: "},
             {"onlinedevice", "在线终端"},
             {"servicestarted", "已启动"},
             {"servicestopped", "启动中..."},
             {"softwarever", "软件版本"},
             {"trasparent", "透传"},
             {"devname", "设备名称"},
             {"storagestatus", "存储状态"},
             {"devinfo", "设备信息"},
             {"useddata", "已使用"},
             {"totalspace", "存储空间"},
             {"storagepathunwritable", "无法在此文件夹中存储文件。"},
         }},
    };
}

// The language is not checked here; with one the table lacks, every text comes out as its key.
UiTexts::UiTexts(const Settings& settings, std::string selectedLang)
    : translations_(makeTranslations(settings)), selectedLang_(std::move(selectedLang)) {}

// Uses find because operator[] would add missing entries and cannot be called on a const map. For
// example, translate("fr", "exit") gives "exit".
std::string UiTexts::translate(const std::string& lang, const std::string& key) const {
    const auto language = translations_.find(lang);
    if (language == translations_.end()) return key;
    const auto text = language->second.find(key);
    return text == language->second.end() ? key : text->second;
}

namespace {

std::string_view trimSet(std::string_view s, std::string_view set) {
    // When s holds nothing but characters of the set, first is npos and substr would throw, hence
    // the early return. The result points into s and must not outlive it.
    const auto first = s.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(set);
    return s.substr(first, last - first + 1);
}

}  // namespace

// Example: a list with the lines (, "zh-Hans-CN", "en-US" and ) is joined to one line, loses its
// parentheses, is cut at the comma to "zh-Hans-CN" and ends as zh.
std::string firstLanguageOf(std::string_view output) {
    std::string joined;
    for (char c : output)
        if (c != '\n') joined += c;
    // Blanks go first, since the parentheses can only be trimmed once they stand at the very ends.
    std::string_view rest = trimSet(joined, " \t\r\v\f");
    rest = trimSet(rest, "()");
    // Without a comma find gives npos, and substr then takes the whole single entry.
    const std::string_view first = trimSet(rest.substr(0, rest.find(',')), "\" ");
    return std::string(first.substr(0, 2));
}

std::string getOSLanguage() {
    const auto output = platform::preferredLanguagesOutput();
    return output ? firstLanguageOf(*output) : "en";
}

// The comparison is exact, so "fr" and the empty text of an empty list both become "en".
std::string languageFor(const std::string& osLanguage) {
    return osLanguage == "zh" || osLanguage == "en" ? osLanguage : "en";
}

std::string getlanguage() { return languageFor(getOSLanguage()); }

}  // namespace orv::shell
