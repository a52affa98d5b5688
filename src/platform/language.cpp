/*
 * Obtains the language list as text, from the system's own tool on macOS and from Qt's locale
 * elsewhere.
 */
#include "platform/language.h"

#include <QLocale>
#include <QStringList>

#if defined(__APPLE__)
#include <QProcess>
#endif

namespace orv::platform {

// The tags en-US and fr give two indented, quoted lines, the first ending in a comma; an empty
// list gives just the two parentheses.
std::string formatLanguageList(const std::vector<std::string>& tags) {
    std::string out = "(\n";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        out += "    \"" + tags[i] + "\"";
        if (i + 1 < tags.size()) out += ",";
        out += "\n";
    }
    out += ")\n";
    return out;
}

std::optional<std::string> preferredLanguagesOutput() {
#if defined(__APPLE__)
    QProcess defaults;
    defaults.start("defaults", {"read", "-g", "AppleLanguages"});
    // Waits without a time limit. A command that could not be started makes waitForFinished return
    // false.
    if (!defaults.waitForFinished(-1) || defaults.exitStatus() != QProcess::NormalExit ||
        defaults.exitCode() != 0)
        return std::nullopt;
    return defaults.readAllStandardOutput().toStdString();
#else
    std::vector<std::string> tags;
    for (const QString& tag : QLocale::system().uiLanguages()) tags.push_back(tag.toStdString());
    return formatLanguageList(tags);
#endif
}

}  // namespace orv::platform
