#include "shell/qrcode.h"

#include <fcntl.h>
#include <qrencode.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <memory>

#include "api/common.h"

namespace orv::shell {

namespace {

// Quiet zone around the symbol, in modules, so that readers find its edges.
constexpr int kQuietZone = 4;

struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

// The symbol on white, each module a whole square of pixels, centred in size x size; scaled
// by nearest neighbour only when the symbol has more modules than pixels.
QImage renderSymbol(const QRcode& code, int size) {
    const int modules = code.width + 2 * kQuietZone;
    QImage symbol(modules, modules, QImage::Format_Grayscale8);
    symbol.fill(255);
    for (int y = 0; y < code.width; ++y)
        for (int x = 0; x < code.width; ++x)
            if (code.data[y * code.width + x] & 1)
                symbol.setPixel(x + kQuietZone, y + kQuietZone, qRgb(0, 0, 0));
    const int scale = size / modules;
    if (scale < 1) return symbol.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    const QImage grown = symbol.scaled(modules * scale, modules * scale, Qt::IgnoreAspectRatio,
                                       Qt::FastTransformation);
    QImage image(size, size, QImage::Format_Grayscale8);
    image.fill(255);
    const int offset = (size - grown.width()) / 2;
    for (int y = 0; y < grown.height(); ++y)
        for (int x = 0; x < grown.width(); ++x)
            image.setPixel(x + offset, y + offset, grown.pixel(x, y));
    return image;
}

}  // namespace

std::string getQRCode(const std::string& content, const std::string& exeDir) {
    const std::string qrname = exeDir + "/snqr.png";
    if (api::checkFileExists(qrname)) return qrname;

    std::unique_ptr<QRcode, QrFree> code(
        QRcode_encodeString(content.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1));
    if (!code) return "";
    const QImage image = renderSymbol(*code, kQrImageSize);
    if (image.isNull()) return "";

    const int fd = ::open(qrname.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return "";
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // A failed write is not reported: the path is given all the same.
    if (image.save(&buffer, "PNG")) {
        const char* p = png.constData();
        qsizetype left = png.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
            if (n <= 0) break;
            p += n;
            left -= n;
        }
    }
    ::close(fd);
    return qrname;
}

}  // namespace orv::shell
