/*
 * Checks the artwork that Assets hands out by rendering it to pixels and reading sizes, colours
 * and alpha values back. The pair pictureSizes_data and pictureSizes puts a list of getters
 * through one common check, while the banner and the bar background get stricter pixel checks of
 * their own. The tests share no state and can run in any order. QTEST_MAIN supplies the
 * application object that pixmaps need.
 */
#include "ui/Assets.h"

#include <QTest>

#include <functional>

class TestAssets : public QObject {
    Q_OBJECT

private slots:
    void img16EveryIndexDrawn() {
        for (int index = 0; index < Assets::Img16Count; ++index) {
            const QImage image = Assets::img16(index).pixmap(16, 16).toImage();
            QCOMPARE(image.size(), QSize(16, 16));
            // A glyph may leave its centre open, so a second point is tried: any alpha at (8, 8)
            // or (4, 12) counts as drawn. The index is printed on failure because the loop does
            // not name it.
            QVERIFY2(image.pixelColor(8, 8).alpha() > 0 || image.pixelColor(4, 12).alpha() > 0,
                     qPrintable(QString::number(index)));
        }
        // The neighbours of the valid range, -1 and Img16Count, must give a null icon.
        QVERIFY(Assets::img16(-1).isNull());
        QVERIFY(Assets::img16(Assets::Img16Count).isNull());
    }

    void pictureSizes_data() {
        // The column holds the getter, not its pixmap, so a picture is made only when its own row
        // runs.
        QTest::addColumn<std::function<QPixmap()>>("picture");
        QTest::addColumn<QSize>("size");
        QTest::newRow("main banner") << std::function(Assets::mainBanner) << QSize(250, 60);
        QTest::newRow("about banner") << std::function(Assets::aboutBanner) << QSize(332, 71);
        QTest::newRow("bar background") << std::function(Assets::barBackground) << QSize(1, 43);
        QTest::newRow("shield ok") << std::function(Assets::shieldOk) << QSize(32, 32);
        QTest::newRow("shield error") << std::function(Assets::shieldError) << QSize(32, 32);
        QTest::newRow("hide triangle") << std::function(Assets::hideTriangle) << QSize(13, 7);
        QTest::newRow("video link") << std::function(Assets::linkVideo) << QSize(24, 24);
        QTest::newRow("microblog link") << std::function(Assets::linkMicroblog) << QSize(24, 24);
        QTest::newRow("social link") << std::function(Assets::linkSocial) << QSize(24, 24);
        QTest::newRow("search link") << std::function(Assets::linkSearch) << QSize(24, 24);
        QTest::newRow("mail link") << std::function(Assets::linkMail) << QSize(24, 24);
    }

    void pictureSizes() {
        QFETCH(std::function<QPixmap()>, picture);
        QFETCH(QSize, size);
        const QImage image = picture().toImage();
        QCOMPARE(image.size(), size);
        // Integer division keeps the sample inside odd and one-pixel sizes: 13x7 is read at (6,
        // 3), 1x43 at (0, 21).
        QVERIFY(image.pixelColor(size.width() / 2, size.height() / 2).alpha() > 0);
    }

    // The ripple effect reads the banner as plain 24-bit pixels: no transparency anywhere, dark at the edges
    // where the panel's colour meets it.
    void aboutBannerOpaqueOnPanelColour() {
        const QImage image = Assets::aboutBanner().toImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                QCOMPARE(image.pixelColor(x, y).alpha(), 255);
        QCOMPARE(image.pixelColor(0, image.height() - 1), QColor(34, 41, 54));
    }

    void barBackgroundStrip() {
        const QImage strip = Assets::barBackground().toImage();
        // Allows one level of rounding but no tint: for 0xf0, a red of 239 to 241 passes if green
        // and blue equal it.
        const auto near = [](QColor actual, int grey) {
            return qAbs(actual.red() - grey) <= 1 && actual.red() == actual.green() &&
                   actual.green() == actual.blue();
        };
        QCOMPARE(strip.pixelColor(0, 0), QColor(0xb4, 0xb4, 0xb4));
        QCOMPARE(strip.pixelColor(0, 1), QColor(0xff, 0xff, 0xff));
        QVERIFY(near(strip.pixelColor(0, 2), 0xf0));
        QVERIFY(near(strip.pixelColor(0, 42), 0xd8));
        // From row 3 down a row may repeat or darken the one above, but not lighten.
        for (int y = 3; y < 43; ++y)
            QVERIFY(strip.pixelColor(0, y).red() <= strip.pixelColor(0, y - 1).red());
    }

    void glyphsAndAppIcon() {
        for (const QIcon& icon :
             {Assets::glyphAdd(), Assets::glyphAbout(), Assets::glyphLaunch(), Assets::glyphStop(),
              Assets::glyphFinalize(), Assets::glyphOk(), Assets::appIcon()})
            QVERIFY(!icon.pixmap(16, 16).isNull());
        // QIcon may return a pixmap smaller than requested, so the exact size matters here.
        QCOMPARE(Assets::appIcon().pixmap(256, 256).size(), QSize(256, 256));
    }
};

QTEST_MAIN(TestAssets)
#include "test_assets.moc"
