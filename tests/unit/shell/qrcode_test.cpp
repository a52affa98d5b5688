/*
 * Checks the file getQRCode leaves in a folder: that the image carries the right symbol, and what
 * happens when the file is already there or cannot be written. The symbol is compared with one
 * that libqrencode makes from the same text, so the picture need not be decoded.
 */
#include "shell/qrcode.h"

#include <qrencode.h>
#include <sys/stat.h>

#include <QImage>
#include <filesystem>
#include <fstream>
#include <memory>

#include "qtapp.h"

namespace orv::shell {
namespace {

namespace fs = std::filesystem;

class QrCodeTest : public testing::QtTest {
protected:
    void SetUp() override {
        QtTest::SetUp();
        dir_ = fs::temp_directory_path() / ("orv-qr-" + std::to_string(::getpid()));
        // getQRCode reuses a file that is already there, so a leftover image would be tested in
        // place of a new one.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        QtTest::TearDown();
    }
    fs::path dir_;
};

constexpr const char* kSN = "0123456789abcdef0123456789abcdef";

// The modules that libqrencode gives for the text, read back from the image by sampling
// each module's centre: the image must show exactly that symbol with a white quiet zone.
TEST_F(QrCodeTest, WritesTheSymbolAt200x200) {
    const std::string path = getQRCode(kSN, dir_.string());
    ASSERT_EQ(path, (dir_ / "snqr.png").string());
    QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 200);
    EXPECT_EQ(image.height(), 200);

    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeString(kSN, 0, QR_ECLEVEL_L, QR_MODE_8, 1), QRcode_free);
    ASSERT_TRUE(code);
    // Width is 17 + 4 * version, so 25 for version 2; its 32 bytes at level L in 8-bit mode are
    // exactly the length of kSN.
    EXPECT_EQ(code->width, 25);  // version 2
    // Find the symbol's extent from its dark pixels.
    int left = 200, top = 200, right = -1, bottom = -1;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x)
            if (qGray(image.pixel(x, y)) < 128) {
                left = std::min(left, x), top = std::min(top, y);
                right = std::max(right, x), bottom = std::max(bottom, y);
            }
    // The finder patterns in three corners put dark modules on all four edges, so the dark extent
    // is the whole symbol. With four clear modules on both sides, 33 modules must fit in 200
    // pixels: at most 6 pixels each.
    const int side = right - left + 1;
    ASSERT_EQ(side, bottom - top + 1);
    ASSERT_EQ(side % code->width, 0);
    const int module = side / code->width;
    EXPECT_GE(left, 4 * module);  // quiet zone
    EXPECT_GE(200 - 1 - right, 4 * module);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x) {
            const bool dark = qGray(image.pixel(left + x * module + module / 2,
                                                top + y * module + module / 2)) < 128;
            ASSERT_EQ(dark, (code->data[y * code->width + x] & 1) != 0) << x << "," << y;
        }
}

TEST_F(QrCodeTest, AnExistingFileIsReusedUnchanged) {
    const fs::path file = dir_ / "snqr.png";
    { std::ofstream(file) << "not a png"; }
    EXPECT_EQ(getQRCode(kSN, dir_.string()), file.string());
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "not a png");
}

TEST_F(QrCodeTest, AFolderThatCannotTakeTheFileGivesEmpty) {
    EXPECT_EQ(getQRCode(kSN, (dir_ / "missing").string()), "");
}

TEST_F(QrCodeTest, FileIsReadableByEveryone) {
    // Under umask 022 a file made with 0666 gets 0644. The mask belongs to the whole process, so
    // it is put back before a failed check can leave the test.
    const mode_t old = ::umask(022);
    const std::string path = getQRCode(kSN, dir_.string());
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace orv::shell
