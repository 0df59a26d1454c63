/*
 * Checks the water surface in three stages: drops raise cells of a height field, a step spreads
 * and damps them, and refraction draws a picture through the slopes. The effect keeps two fields,
 * the current heights and those before the last step, and each step needs both. Most cases use
 * fields so small that every expected number can be worked out by hand. Render() joins a step and
 * the refraction, so tests that need one stage alone call it through the helpers in the test
 * class.
 */
#include "ui/Random.h"
#include "ui/untWaterEffect.h"

#include <QImage>
#include <QList>
#include <QPoint>
#include <QtTest>

#include <numeric>
#include <random>
#include <vector>

using Row = QList<int>;

namespace {

// The heights lie row after row in one block: in a field 5 wide, column 2 of row 1 is element 1 *
// 5 + 2 = 7. The caller keeps both numbers inside the field.
int at(const TWaterEffect& water, int column, int row) {
    return water.Heights()[static_cast<std::size_t>(row * water.Width() + column)];
}

Row currentRow(const TWaterEffect& water, int row) {
    Row values;
    for (int column = 0; column < water.Width(); ++column) {
        values << at(water, column, row);
    }
    return values;
}

// After a step this shows the field as it was before that step.
Row previousRow(const TWaterEffect& water, int row) {
    Row values;
    for (int column = 0; column < water.Width(); ++column) {
        values << water.PreviousHeights()[static_cast<std::size_t>(row * water.Width() + column)];
    }
    return values;
}

// Lists the cells row by row from the top, left to right. Expected lists must use the same order,
// because QList compares element by element.
QList<QPoint> raisedCells(const TWaterEffect& water) {
    QList<QPoint> cells;
    for (int row = 0; row < water.Height(); ++row) {
        for (int column = 0; column < water.Width(); ++column) {
            if (at(water, column, row) != 0) {
                cells << QPoint(column, row);
            }
        }
    }
    return cells;
}

// Every pixel different, and far enough from 0 and 255 that small shifts do not clamp.
QImage patternPicture(int width, int height) {
    // The green byte depends on y alone and red then tells x apart, so a pixel taken from the
    // wrong place always shows. Even at 16 x 9 no byte exceeds 183.
    QImage picture(width, height, QImage::Format_BGR888);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            picture.setPixel(x, y, qRgb(60 + 7 * x + y, 70 + 3 * y, 80 + x + 11 * y));
        }
    }
    return picture;
}

// The blue, green and red bytes of a BGR888 pixel.
QList<int> bytesAt(const QImage& picture, int x, int y) {
    // Three bytes a pixel holds only for BGR888; a picture in another format must be converted
    // first.
    const uchar* p = picture.constScanLine(y) + 3 * x;
    return {p[0], p[1], p[2]};
}

// Works on its own copy of the bytes and clamps to 0..255, as the drawing is expected to do.
QList<int> shifted(QList<int> bytes, int by) {
    for (int& b : bytes) {
        b = qBound(0, b + by, 255);
    }
    return bytes;
}

bool columnRaised(const TWaterEffect& water, int column) {
    for (int row = 0; row < water.Height(); ++row) {
        if (at(water, column, row) != 0) {
            return true;
        }
    }
    return false;
}

bool rowRaised(const TWaterEffect& water, int row) {
    return currentRow(water, row).count(0) < water.Width();
}

// Drops of radius 1 at places outside a 332 x 71 field must land with their centre in columns 2..330 and
// rows 2..69: then no disc is clipped, column 0 and row 0 stay at rest, and both ends of each range occur.
void dropOutsideMany(TWaterEffect& water, int draws) {
    water.SetSize(332, 71);
    // Both coordinates of each place lie outside the field, so column and row are both drawn at
    // random. The pair 332, 71 is the first value past each end.
    const QList<QPoint> outside = {{-1, -1}, {332, 71}, {-500, 1000}, {400, -3}};
    for (int draw = 0; draw < draws; ++draw) {
        const QPoint place = outside[draw % outside.size()];
        water.Blob(place.x(), place.y(), 1, 1);
    }
    const auto heights = water.Heights();
    // A disc of radius 1 has 5 cells and each drop adds 1 to them, so 6000 drops must sum to
    // 30000. A clipped disc, or a drop that overwrote instead of adding, would make the sum
    // smaller.
    QCOMPARE(std::accumulate(heights.begin(), heights.end(), 0LL), 5LL * draws);
    QVERIFY(!columnRaised(water, 0));
    QVERIFY(!rowRaised(water, 0));
    // Column 0 is at rest, so no centre lies in column 1, and only a centre in column 2 can reach
    // column 1 with its left arm. The three checks below work the same way. With 329 columns and
    // 6000 drops, each column gets about 18 on average.
    QVERIFY(columnRaised(water, 1));   // a centre in column 2
    QVERIFY(columnRaised(water, 331)); // a centre in column 330
    QVERIFY(rowRaised(water, 1));      // a centre in row 2
    QVERIFY(rowRaised(water, 70));     // a centre in row 69
}

} // namespace

class TestWaterEffect : public QObject {
    Q_OBJECT

    static void setCurrent(TWaterEffect& water, int column, int row, int height) {
        // Sets one cell directly, without the disc that Blob() draws, so a refraction case can
        // choose every height.
        water.FScanLine1[row][column] = height;
    }
    static void step(TWaterEffect& water) { water.StepHeights(); }
    // Draws without the step that Render() takes first, so the heights just set are the ones
    // refracted. The row stride is passed apart from the width because QImage pads rows: 5 pixels
    // take 15 bytes in a row of 16.
    static void refract(TWaterEffect& water, QImage& src, QImage& dst) {
        water.RefractImage({src.bits(), src.bytesPerLine(), src.width(), src.height()},
                           {dst.bits(), dst.bytesPerLine(), dst.width(), dst.height()});
    }

private slots:
    void constructedEmptyWithDamping20() {
        TWaterEffect water;
        QCOMPARE(water.Width(), 0);
        QCOMPARE(water.Height(), 0);
        QVERIFY(water.Heights().empty());
        QCOMPARE(int(water.Damping()), 20);
    }

    void dropAndTwoSteps() {
        TWaterEffect water;
        water.SetSize(5, 5);
        water.Blob(2, 2, 1, 500);
        step(water);

        // Next height = (sum of the 8 neighbours / 4 - previous height) * 204 / 256. The centre
        // has four neighbours of 500: 2000 / 4 = 500, and 500 * 204 / 256 = 398. Cell (1, 1) has
        // three: 375 gives 298. Cell (1, 0) has one: 125 gives 99.
        const QList<Row> expected = {
            {0, 99, 99, 99, 0},      {99, 298, 298, 298, 99}, {99, 298, 398, 298, 99},
            {99, 298, 298, 298, 99}, {0, 99, 99, 99, 0},
        };
        const QList<Row> drop = {
            {0, 0, 0, 0, 0}, {0, 0, 500, 0, 0}, {0, 500, 500, 500, 0}, {0, 0, 500, 0, 0}, {0, 0, 0, 0, 0},
        };
        for (int row = 0; row < 5; ++row) {
            QCOMPARE(currentRow(water, row), expected[row]);
            QCOMPARE(previousRow(water, row), drop[row]);
        }

        step(water);
        // The eight neighbours are 298 each: 2384 / 4 = 596, less the 500 of the drop before
        // leaves 96, and 96 * 204 / 256 = 76.
        QCOMPARE(at(water, 2, 2), 76);
        // (471 - 500) * 204 / 256 = -5916 / 256, truncated toward zero.
        QCOMPARE(at(water, 2, 1), -23);
    }

    void blobDisc_data() {
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("radius");
        QTest::addColumn<QList<QPoint>>("raised");

        QTest::newRow("corner, radius 1, clipped to three cells")
            << 0 << 0 << 1 << QList<QPoint>{{0, 0}, {1, 0}, {0, 1}};
        QTest::newRow("far corner, radius 1") << 4 << 4 << 1 << QList<QPoint>{{4, 3}, {3, 4}, {4, 4}};
        QTest::newRow("centre, radius 1")
            << 2 << 2 << 1 << QList<QPoint>{{2, 1}, {1, 2}, {2, 2}, {3, 2}, {2, 3}};
        QTest::newRow("radius 0, the centre alone") << 3 << 1 << 0 << QList<QPoint>{{3, 1}};
        // A cell belongs to the disc when dx * dx + dy * dy is at most radius * radius. With
        // radius 2, (2, 0) gives 4 and is in, while (2, 1) gives 5 and is out. The half left of
        // column 0 is cut off, not moved inside.
        QTest::newRow("radius 2 at the edge")
            << 0 << 2 << 2
            << QList<QPoint>{{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 2}, {0, 3}, {1, 3}, {0, 4}};
    }

    void blobDisc() {
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(int, radius);
        QFETCH(QList<QPoint>, raised);
        TWaterEffect water;
        water.SetSize(5, 5);
        water.Blob(x, y, radius, 70);
        QCOMPARE(raisedCells(water), raised);
        for (const QPoint& cell : raised) {
            QCOMPARE(at(water, cell.x(), cell.y()), 70);
        }
        // A drop goes into the current heights only. The previous field stays flat until a step.
        QVERIFY(std::all_of(water.PreviousHeights().begin(), water.PreviousHeights().end(),
                            [](int h) { return h == 0; }));
    }

    void randomPlaceKeepsTheDiscInside() {
        QList<int> asked;
        // A fixed seed, so each run draws the same places.
        std::mt19937 engine(12345);
        TWaterEffect water([&](int n) {
            asked << n;
            // The distribution includes both ends, hence n - 1: the effect expects a number from 0
            // to n - 1.
            return std::uniform_int_distribution<int>(0, n - 1)(engine);
        });
        dropOutsideMany(water, 6000);
        // The effect asks for the same range whatever the field's size, and fits the number to the
        // columns or rows itself.
        QVERIFY(std::all_of(asked.begin(), asked.end(), [](int n) { return n == 32767; }));
    }

    void randomPlaceFromTheProgramsGenerator() {
        SeedRandom();
        TWaterEffect water;
        // Same checks as above, but with no generator handed in, so the effect's own default must
        // also reach both ends of each range.
        dropOutsideMany(water, 6000);
    }

    void randomPlaceOnAFieldTooNarrowIsNoDrop() {
        TWaterEffect water([](int) { return 0; });
        // For radius 1 a centre must lie between column 2 and width - 2. With width 3 that is
        // 2..1, an empty range, so the drop is dropped rather than clipped or placed by a division
        // by zero.
        water.SetSize(3, 9);
        water.Blob(-1, 4, 1, 100);
        QVERIFY(raisedCells(water).isEmpty());
    }

    void refraction_data() {
        QTest::addColumn<Row>("heights"); // row 1 of a 5 x 3 field; rows 0 and 2 are flat
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<QPoint>("from");
        QTest::addColumn<int>("shift");

        // dx is the left height less the right one, dy the one above less the one below, and a
        // neighbour past the edge is the edge cell itself. Pixel (1, 1) has dx = 5 - 2 = 3, so it
        // shows column 1 + 3 = 4, darker by 3. If the place falls outside the picture, the pixel
        // keeps its own colour unshaded.
        const Row heights = {5, 0, 2, 0, 0};
        QTest::newRow("dx 3 takes column 4, three darker") << heights << 1 << 1 << QPoint(4, 1) << -3;
        QTest::newRow("dx 5 points outside: own pixel") << heights << 0 << 1 << QPoint(0, 1) << 0;
        QTest::newRow("dy -5 points outside: own pixel") << heights << 0 << 0 << QPoint(0, 0) << 0;
        QTest::newRow("dx 2 points outside: own pixel") << heights << 3 << 1 << QPoint(3, 1) << 0;
        QTest::newRow("dy 5 points outside: own pixel") << heights << 0 << 2 << QPoint(0, 2) << 0;
        QTest::newRow("flat pixel keeps its own") << heights << 4 << 0 << QPoint(4, 0) << 0;
        QTest::newRow("left edge, dx 2 from the clamped left")
            << Row{2, 0, 0, 0, 0} << 0 << 1 << QPoint(2, 1) << -2;
        QTest::newRow("right edge, dx -2 from the clamped right")
            << Row{0, 0, 0, 0, 2} << 4 << 1 << QPoint(2, 1) << 2;
        // Here dy = 0 - (-1) = 1 and dx = 0. The pixel comes from the row below but keeps its
        // brightness: only dx shades.
        QTest::newRow("corner, dy 1 from the clamped row above")
            << Row{-1, 0, 0, 0, 0} << 0 << 0 << QPoint(0, 1) << 0;
        QTest::newRow("top edge, dy 1 from the clamped row above")
            << Row{0, 0, -1, 0, 0} << 2 << 0 << QPoint(2, 1) << 0;
    }

    void refraction() {
        QFETCH(Row, heights);
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(QPoint, from);
        QFETCH(int, shift);
        TWaterEffect water;
        water.SetSize(5, 3);
        for (int column = 0; column < 5; ++column) {
            setCurrent(water, column, 1, heights[column]);
        }
        QImage src = patternPicture(5, 3);
        QImage dst(5, 3, QImage::Format_BGR888);
        dst.fill(Qt::black);
        refract(water, src, dst);
        QCOMPARE(bytesAt(dst, x, y), shifted(bytesAt(src, from.x(), from.y()), shift));
    }

    void refractionClampsEachByte() {
        TWaterEffect water;
        water.SetSize(8, 3);
        setCurrent(water, 0, 1, 5); // pixel (1, 1): dx = 5, takes (6, 1)
        setCurrent(water, 7, 1, 5); // pixel (6, 1): dx = -5, takes (1, 1)
        QImage src = patternPicture(8, 3);
        src.setPixel(6, 1, qRgb(2, 3, 200));
        src.setPixel(1, 1, qRgb(254, 251, 100));
        QImage dst(8, 3, QImage::Format_BGR888);
        refract(water, src, dst);
        // The source bytes 200, 3, 2 less 5 give 195, -2, -3. Without the clamp the last two would
        // wrap to 254 and 253, bright specks in a dark place.
        QCOMPARE(bytesAt(dst, 1, 1), (QList<int>{195, 0, 0}));     // blue, green, red
        QCOMPARE(bytesAt(dst, 6, 1), (QList<int>{105, 255, 255})); // 251 + 5 clamps as well
    }

    void damping_data() {
        QTest::addColumn<int>("written");
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("nextHeight");

        // A 1 x 1 field at 256 over 0: every neighbour is the cell itself, so the next height is
        // (8 * 256 / 4 - 0) * factor / 256 = 2 * factor.
        QTest::newRow("0 ignored") << 0 << 20 << 408;
        // Only 1 to 99 are taken; any other value leaves the damping as it was, here the initial
        // 20.
        QTest::newRow("100 ignored") << 100 << 20 << 408;
        QTest::newRow("-1 ignored") << -1 << 20 << 408;
        QTest::newRow("300 ignored") << 300 << 20 << 408;
        // The factor is 256 * (100 - damping) / 100, rounded down: 1 gives 25344 / 100 = 253, and
        // so a next height of 506.
        QTest::newRow("1 gives 253") << 1 << 1 << 506;
        QTest::newRow("99 gives 2") << 99 << 99 << 4;
        QTest::newRow("50 gives 128") << 50 << 50 << 256;
    }

    void damping() {
        QFETCH(int, written);
        QFETCH(int, stored);
        QFETCH(int, nextHeight);
        TWaterEffect water;
        water.SetDamping(written);
        QCOMPARE(int(water.Damping()), stored);
        water.SetSize(1, 1);
        water.Blob(0, 0, 0, 256);
        step(water);
        QCOMPARE(at(water, 0, 0), nextHeight);
    }

    void setSizeWithoutAreaIsEmpty_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("zero width") << 0 << 5;
        QTest::newRow("zero height") << 5 << 0;
        QTest::newRow("negative width") << -1 << 5;
        QTest::newRow("negative height") << 5 << -3;
        QTest::newRow("both negative") << -2 << -2;
    }

    void setSizeWithoutAreaIsEmpty() {
        QFETCH(int, width);
        QFETCH(int, height);
        TWaterEffect water;
        // Starts from a real field, so the empty result comes from the second SetSize() and not
        // from construction.
        water.SetSize(4, 4);
        water.SetSize(width, height);
        QCOMPARE(water.Width(), 0);
        QCOMPARE(water.Height(), 0);
        QVERIFY(water.Heights().empty());
        QVERIFY(water.PreviousHeights().empty());
        // An empty effect takes drops and frames without effect.
        water.Blob(-1, -1, 1, 500);
        water.Blob(0, 0, 1, 500);
        QImage src = patternPicture(2, 2);
        QImage dst = src.copy();
        water.Render(src, dst);
        QCOMPARE(dst, src);
    }

    void setSizeClearsTheWater() {
        TWaterEffect water;
        water.SetSize(5, 5);
        water.Blob(2, 2, 1, 500);
        // The step leaves heights in both fields, so the checks below prove that each one is
        // cleared.
        step(water);
        water.SetSize(6, 4);
        QCOMPARE(water.Width(), 6);
        QCOMPARE(water.Height(), 4);
        QCOMPARE(water.Heights().size(), std::size_t(24));
        QVERIFY(raisedCells(water).isEmpty());
        QVERIFY(std::all_of(water.PreviousHeights().begin(), water.PreviousHeights().end(),
                            [](int h) { return h == 0; }));
    }

    void bottomUpPicturesDrawTheSame() {
        const int width = 16, height = 9;
        // Two effects with the same drops, since Render() also moves the water on: one effect
        // drawing twice would show two different surfaces.
        TWaterEffect topDown, bottomUp;
        for (TWaterEffect* water : {&topDown, &bottomUp}) {
            water->SetSize(width, height);
            water->Blob(7, 4, 2, 6);
            water->Blob(0, 8, 1, -5);
        }
        QImage src = patternPicture(width, height);
        QImage dst(width, height, QImage::Format_BGR888);
        topDown.Render(src, dst);
        QVERIFY(dst != src); // the surface is not flat, so the drawing moved pixels

        // The same pixels held bottom row first, with rows padded to a multiple of four bytes.
        const int stride = (3 * width + 3) / 4 * 4;
        std::vector<uchar> srcMemory(std::size_t(stride * height)), dstMemory(srcMemory.size());
        for (int y = 0; y < height; ++y) {
            std::copy_n(src.constScanLine(y), 3 * width, srcMemory.data() + (height - 1 - y) * stride);
        }
        const std::ptrdiff_t lastRow = std::ptrdiff_t(height - 1) * stride;
        // The pointer is to the top row, which lies last in memory, at 8 * 48 = 384. The negative
        // stride then walks back towards the start of the block.
        bottomUp.Render({srcMemory.data() + lastRow, -stride, width, height},
                        {dstMemory.data() + lastRow, -stride, width, height});

        for (int y = 0; y < height; ++y) {
            const uchar* row = dstMemory.data() + (height - 1 - y) * stride;
            QVERIFY2(std::equal(row, row + 3 * width, dst.constScanLine(y)), qPrintable(QString::number(y)));
        }
    }

    void renderConvertsOtherFormats() {
        TWaterEffect water;
        water.SetSize(4, 4);
        QImage src = patternPicture(4, 4).convertToFormat(QImage::Format_RGB32);
        QImage dst(4, 4, QImage::Format_ARGB32);
        water.Render(src, dst);
        // Both pictures are converted in place, so the caller's own images have a new format
        // afterwards.
        QCOMPARE(src.format(), QImage::Format_BGR888);
        QCOMPARE(dst.format(), QImage::Format_BGR888);
        QCOMPARE(dst, src); // a surface at rest shows the source unchanged
    }

    void picturesSmallerThanTheFieldAreLeftAlone() {
        TWaterEffect water;
        water.SetSize(6, 6);
        water.Blob(3, 3, 1, 500);
        // One column narrower than the field is enough for the drawing to be left out.
        QImage src = patternPicture(5, 6);
        QImage dst(6, 6, QImage::Format_BGR888);
        dst.fill(Qt::black);
        const QImage before = dst.copy();
        water.Render(src, dst);
        QCOMPARE(dst, before);
        // The same 398 as the centre in dropAndTwoSteps(), one step after a drop of 500.
        QCOMPARE(at(water, 3, 3), 398); // the step still ran
    }
};

QTEST_MAIN(TestWaterEffect)
#include "test_water_effect.moc"
