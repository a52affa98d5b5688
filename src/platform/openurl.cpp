/*
 * Converts the address from UTF-8 to a QUrl and leaves the rest to Qt.
 */
#include "platform/openurl.h"

#include <QDesktopServices>
#include <QUrl>

namespace orv::platform {

void openURL(const std::string& address) {
    (void)QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
}

}  // namespace orv::platform
