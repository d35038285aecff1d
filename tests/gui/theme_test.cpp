/*
 * Tests the theme helpers: application_icon loads the program icon from a folder, preferring the
 * vector file and falling back to the raster one, tinted_button_icon recolours an icon at a fixed
 * set of sizes, and APP_STYLESHEET paints the burn button. The icon tests write single-colour
 * files into a temporary folder and read back the centre pixel, and the stylesheet test grabs real
 * buttons and counts pixels of each exact colour.
 */
#include "gui/theme.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace kelvora::testing {
namespace {

QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// A 64 by 64 square filled with one colour, as SVG text.
QByteArray svg_of(const char* colour) {
    return QByteArray(
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
               "<rect width=\"64\" height=\"64\" fill=\"") +
           colour + "\"/></svg>";
}

// A 64 by 64 single-colour image encoded as PNG in memory.
QByteArray png_of(QColor colour) {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Renders at 32 by 32 and reads pixel (16, 16), which a single-colour square fills.
QRgb centre_of(const QIcon& icon) {
    const QImage image = icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
    return image.pixel(image.width() / 2, image.height() / 2);
}

// A missing or damaged SVG falls back to the PNG, and with no usable file the icon is null; an
// expected value of 0 cannot match a real colour, since qRgb always sets full alpha.
TEST(ApplicationIcon, TakesTheVectorFileThenTheRasterFallbackThenNothing) {
    struct Case {
        const char* what;
        QByteArray svg;  // empty: the file is absent
        QByteArray png;
        QRgb expected;  // 0: no icon
    };
    const QByteArray green_svg = svg_of("#00ff00");
    const QByteArray red_png = png_of(QColor(255, 0, 0));
    const Case cases[] = {
        {"both files", green_svg, red_png, qRgb(0, 255, 0)},
        {"vector file removed", {}, red_png, qRgb(255, 0, 0)},
        {"vector file damaged", "<svg not closed", red_png, qRgb(255, 0, 0)},
        {"both removed", {}, {}, 0},
        {"raster file damaged, vector removed", {}, "not a png", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (!c.svg.isEmpty()) dir.write("kelvora-icon.svg", c.svg.toStdString());
        if (!c.png.isEmpty()) dir.write("kelvora-icon.png", c.png.toStdString());
        const QIcon icon = application_icon(qpath(dir.path()));
        if (c.expected == 0) {
            EXPECT_TRUE(icon.isNull());
        } else {
            ASSERT_FALSE(icon.isNull());
            EXPECT_EQ(centre_of(icon), c.expected);
        }
    }
}

// The shipped resource folder must hold each listed file, and each must render at 24 by 24.
TEST(ApplicationIcon, TheProgramCarriesBothFilesInItsResourceTree) {
    EXPECT_FALSE(application_icon().isNull());
    for (const char* name : {"kelvora-icon.svg", "kelvora-icon.png", "donorbox-logo.svg", "report-send.svg"}) {
        SCOPED_TRACE(name);
        QFile file(resource_dir() + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(QIcon(file.fileName()).pixmap(QSize(24, 24)).isNull());
    }
    // The raster fallback alone must also give an icon.
    TempDir dir;
    ASSERT_TRUE(QFile::copy(resource_dir() + "/kelvora-icon.png", qpath(dir / "kelvora-icon.png")));
    EXPECT_FALSE(application_icon(qpath(dir.path())).isNull());
}

// A disc of radius 24 on a 64 by 64 canvas covers about 1810 of 4096 pixels, roughly 44%, so the
// check that more than a third of each size is visible has margin; there is one pixmap per entry
// of TINTED_ICON_SIZES, and the corner (0, 0) lies outside the disc.
TEST(TintedButtonIcon, AWhiteIconBecomesTheButtonColourAtEverySize) {
    // White disc on transparent, with antialiased edges, like a symbolic theme icon.
    QPixmap source(64, 64);
    source.fill(Qt::transparent);
    {
        QPainter painter(&source);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawEllipse(QRectF(8, 8, 48, 48));
    }
    const QIcon tinted = tinted_button_icon(QIcon(source));
    const QColor wanted(BUTTON_ICON_COLOR);
    ASSERT_EQ(tinted.availableSizes().size(), std::size(TINTED_ICON_SIZES));
    for (int size : TINTED_ICON_SIZES) {
        SCOPED_TRACE(size);
        const QImage image = tinted.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(size, size));
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "transparency kept";
        EXPECT_EQ(image.pixel(size / 2, size / 2), wanted.rgba()) << "opaque pixels take the colour exactly";
        int visible = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const QRgb pixel = image.pixel(x, y);
                if (qAlpha(pixel) < 128) continue;
                ++visible;
                // Half-transparent edge pixels carry the colour up to rounding of the alpha.
                EXPECT_NEAR(qRed(pixel), wanted.red(), 3);
                EXPECT_NEAR(qGreen(pixel), wanted.green(), 3);
                EXPECT_NEAR(qBlue(pixel), wanted.blue(), 3);
            }
        }
        EXPECT_GT(visible, size * size / 3);
    }
    // A null icon stays null rather than becoming a blank tinted one.
    EXPECT_TRUE(tinted_button_icon(QIcon()).isNull());
}

// An explicit colour replaces BUTTON_ICON_COLOR; a fully white square makes the centre pixel take
// it exactly.
TEST(TintedButtonIcon, TakesAnyColourGiven) {
    QPixmap source(16, 16);
    source.fill(Qt::white);
    const QImage image = tinted_button_icon(QIcon(source), QColor("#b00020")).pixmap(QSize(16, 16)).toImage();
    EXPECT_EQ(image.pixel(8, 8), QColor("#b00020").rgba());
}

/// Counts the pixels of an image that have exactly `colour`.
int count_of(const QImage& image, const QColor& colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) count += image.pixel(x, y) == colour.rgba() ? 1 : 0;
    }
    return count;
}

// Buttons are grabbed as RGB32 so pixels compare as opaque colours, and && in the label shows a
// literal &; sampling at x = 8 on the middle row reads the background beside the text. Enabled,
// the burn button is mostly #fb6a16 with some #fefefe text; disabled, it is mostly #d9dcdf with
// neither orange nor white, and the plain button stays #fefefe.
TEST(AppStylesheet, TheBurnButtonIsOrangeWithWhiteTextAndGreyWhenDisabled) {
    QWidget root;
    root.setObjectName("kelvoraRoot");
    root.setStyleSheet(APP_STYLESHEET);
    auto* layout = new QVBoxLayout(&root);
    auto* burn = new QPushButton("Review && burn MMMM");
    burn->setObjectName("primaryBurn");
    burn->setFixedSize(220, 44);
    auto* plain = new QPushButton("Other");
    plain->setFixedSize(220, 44);
    layout->addWidget(burn);
    layout->addWidget(plain);
    root.show();

    const QImage enabled = burn->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(enabled.pixel(8, enabled.height() / 2), QColor("#fb6a16").rgba());
    // More than half the pixels: with the fixed 220 by 44 size at scale 1 that is over 4840 of
    // 9680.
    EXPECT_GT(count_of(enabled, QColor("#fb6a16")), enabled.width() * enabled.height() / 2);
    EXPECT_GT(count_of(enabled, QColor("#fefefe")), 10) << "white text";
    EXPECT_EQ(count_of(enabled, QColor("#d9dcdf")), 0);

    const QImage other = plain->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(other.pixel(8, other.height() / 2), QColor("#fefefe").rgba()) << "the orange is the burn button's own";

    burn->setEnabled(false);
    const QImage disabled = burn->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(disabled.pixel(8, disabled.height() / 2), QColor("#d9dcdf").rgba());
    EXPECT_GT(count_of(disabled, QColor("#d9dcdf")), disabled.width() * disabled.height() / 2);
    EXPECT_EQ(count_of(disabled, QColor("#fb6a16")), 0);
    EXPECT_EQ(count_of(disabled, QColor("#fefefe")), 0) << "no white text when disabled";
}

}  // namespace
}  // namespace kelvora::testing
