#include "shell/uitexts.h"

#include <map>

namespace orv::shell {

namespace {
using TextTable = std::map<std::string, std::map<std::string, std::string>>;

const TextTable& translations() {
    static const TextTable table = {
        {"en",
         {{"title", "Orvanelkt"},
          {"exit", "Exit"},
          {"exitalert",
           "After exiting the application, the client will not be able to access the storage, "
           "Are you sure you want to quit?"}}},
        {"zh",
         {{"title", "Velmaro存储"},
          {"exit", "退出应用"},
          {"exitalert", "退出应用后客户端将不能访问存储，确实要退出应用吗？"}}},
    };
    return table;
}
}  // namespace

std::string translate(const std::string& lang, const std::string& key) {
    auto language = translations().find(lang);
    if (language == translations().end()) return key;
    auto text = language->second.find(key);
    return text == language->second.end() ? key : text->second;
}

std::string getlanguage() { return "en"; }

}  // namespace orv::shell
