/*
 * Tests the About dialog: its layout and texts, how it closes, the water effect on its banner and
 * the links it opens. Each test builds its own dialog and drives it by events or by calling its
 * timer methods directly, which makes ticks countable. Water checks read the height field behind
 * the banner, and link checks put a catcher in place of the browser. The list file path and the
 * URL handler belong to the whole process, so the tests that change them undo that before they
 * check the results.
 */
#include "store/UntSqliteUtils.h"
#include "ui/AboutLinks.h"
#include "ui/UntAbout.h"
#include "ui/untWaterEffect.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include <numeric>

namespace {

// A drop that lies wholly inside the field adds a fixed amount to this sum wherever it falls, so a
// drop at an unknown place can still be checked.
long long totalHeight(const TFrmAbout& about) {
    const auto heights = about.water().Heights();
    return std::accumulate(heights.begin(), heights.end(), 0LL);
}

void moveMouseOver(QWidget* widget, QPoint position) {
    // The event goes straight to the widget and is handled before the call returns; the position
    // may lie outside the widget.
    QMouseEvent move(QEvent::MouseMove, QPointF(position), widget->mapToGlobal(QPointF(position)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

// Receives the addresses the dialog hands to the desktop, in place of the browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
    // QDesktopServices calls this by its name, so it must be invokable through the meta-object.
    Q_INVOKABLE void open(const QUrl& url) { opened << url; }
};

} // namespace

class TestAboutDialog : public QObject {
    Q_OBJECT

private slots:
    void windowAndControls() {
        TFrmAbout about;
        QCOMPARE(about.windowTitle(), QStringLiteral("About Orvanel5"));
        QCOMPARE(about.size(), QSize(335, 343));
        QCOMPARE(about.Panel1->geometry(), QRect(0, 0, 335, 73));
        QCOMPARE(about.img->geometry(), QRect(-4, 0, 332, 71));
        QCOMPARE(about.memoabout->geometry(), QRect(8, 79, 314, 186));
        QVERIFY(about.memoabout->isReadOnly());
        QCOMPARE(about.pbottom->geometry(), QRect(0, 302, 335, 41));
        QCOMPARE(about.lsite->text(), QString::fromUtf8(aboutLinks.siteCaption));
        QCOMPARE(about.lsite->y(), 271);
        const QList<QLabel*> links = {about.imgyoutube, about.Image1, about.Image2, about.Image3,
                                      about.Image4};
        for (int i = 0; i < links.size(); ++i) {
            // Pictures 24 wide stand 30 apart from x = 8, so their left edges are 8, 38, 68, 98
            // and 128.
            QCOMPARE(links[i]->geometry(), QRect(8 + 30 * i, 9, 24, 24));
            QCOMPARE(links[i]->cursor().shape(), Qt::PointingHandCursor);
        }
        QCOMPARE(about.SpeedButton2->text(), QStringLiteral("OK"));
        QCOMPARE(about.SpeedButton2->geometry(), QRect(249, 8, 73, 27));
        // The water timer runs from construction, before the dialog is shown, while the fade timer
        // is set up but idle.
        QVERIFY(about.Timer->isActive());
        QCOMPARE(about.Timer->interval(), 70);
        QVERIFY(!about.blend->isActive());
        QCOMPARE(about.blend->interval(), 10);
        QCOMPARE(about.water().Width(), 332);
        QCOMPARE(about.water().Height(), 71);
    }

    // The port list file the window serves, as plain text between the site link and the bottom bar; a long
    // path is shortened in the middle and shown whole in the tooltip.
    void listFileLine_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("shown");
        QTest::newRow("short") << "/var/lib/orvanel5/cvor.db"
                               << "Port list: /var/lib/orvanel5/cvor.db";
        QTest::newRow("markup stays text") << "/tmp/<b>x</b>/cvor.db"
                                           << "Port list: /tmp/<b>x</b>/cvor.db";
        QTest::newRow("none chosen") << ""
                                     << "Port list: none";
    }
    void listFileLine() {
        QFETCH(QString, path);
        QFETCH(QString, shown);
        // The path is put back before the first check, because a failing check returns from the
        // test at once and would leave the changed path to later tests. The dialog must therefore
        // have read it by the time showAbout returns.
        const std::u16string saved = DatabasePath;
        DatabasePath = path.toStdU16String();
        TFrmAbout about;
        about.showAbout();
        DatabasePath = saved;
        QCOMPARE(about.llist->text(), shown);
        QCOMPARE(about.llist->toolTip(), shown);
        QCOMPARE(about.llist->textFormat(), Qt::PlainText);
        // QRect::bottom() is the last pixel row inside the rectangle, so neighbours that touch
        // without overlapping pass: a line ending at row 301 clears a bar that starts at 302.
        QVERIFY2(about.lsite->geometry().bottom() < about.llist->y() &&
                     about.llist->geometry().bottom() < about.pbottom->y(),
                 qPrintable(QStringLiteral("link ends at %1, list line from %2 to %3, bar from %4")
                                .arg(about.lsite->geometry().bottom())
                                .arg(about.llist->y())
                                .arg(about.llist->geometry().bottom())
                                .arg(about.pbottom->y())));
    }

    void longListFileIsShortenedInTheMiddle() {
        const std::u16string saved = DatabasePath;
        // The path has 6 + 200 + 8 = 214 characters, far too wide for the dialog, so the label has
        // to shorten it.
        const QString path = QStringLiteral("/home/") + QString(200, u'd') + QStringLiteral("/cvor.db");
        DatabasePath = path.toStdU16String();
        TFrmAbout about;
        about.showAbout();
        DatabasePath = saved;
        const QString text = about.llist->text();
        QVERIFY(text.startsWith(QStringLiteral("Port list: /home/")));
        QVERIFY(text.endsWith(QStringLiteral("/cvor.db")));
        QVERIFY(text.contains(QChar(0x2026)));
        QVERIFY(about.llist->fontMetrics().horizontalAdvance(text) <= about.llist->width());
        QCOMPARE(about.llist->toolTip(), QStringLiteral("Port list: ") + path);
    }

    void description() {
        TFrmAbout about;
        // The text is compared letter for letter, spaces at line ends included. Wrapping at the
        // widget's width puts no line breaks into toPlainText(), so it does not alter this list.
        const QStringList expected = {
            "Orvanel5 is a tiny but efficient network tool that allows ",
            "you to create a socks5 server proxy in your own machine.",
            "You will then be able to surf to your home IP address from ",
            "anywhere, using compatible software (browsers for ",
            "example).",
            "",
            "This software is multiport/multithread and secured (you can ",
            "use Socks Authentification). Also, your port profiles are ",
            "stored in a local database and your username and ",
            "password are hashed.",
            "",
            "Notice: You must forward your port(s) to connect throught ",
            "your socks 5 server from the outside.",
        };
        QCOMPARE(about.memoabout->toPlainText().split(u'\n'), expected);
        QCOMPARE(about.memoabout->lineWrapMode(), QTextEdit::WidgetWidth);
    }

    // The text fits, so the memo shows no scroll bar; it would come should the text not fit.
    void memoScrollsOnlyWhenNeeded() {
        TFrmAbout about;
        about.showAbout();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        QVERIFY(!about.memoabout->verticalScrollBar()->isVisible());
        // Forty empty lines outgrow the memo's 186 pixels. QTRY_VERIFY keeps handling events, as
        // the scroll bar may appear only after a new layout.
        about.memoabout->append(QString(40, u'\n'));
        QTRY_VERIFY(about.memoabout->verticalScrollBar()->isVisible());
    }

    void linkPicturesNameTheirSites() {
        TFrmAbout about;
        QCOMPARE(about.imgyoutube->toolTip(), QString::fromUtf8(aboutLinks.videoName));
        QCOMPARE(about.Image1->toolTip(), QString::fromUtf8(aboutLinks.microblogName));
        QCOMPARE(about.Image2->toolTip(), QString::fromUtf8(aboutLinks.socialName));
        QCOMPARE(about.Image3->toolTip(), QString::fromUtf8(aboutLinks.searchName));
        QCOMPARE(about.Image4->toolTip(), QString::fromUtf8(aboutLinks.contactName));
        // This catches a name that is empty in aboutLinks itself, which the comparisons above
        // would let pass.
        for (const QLabel* link : {about.imgyoutube, about.Image1, about.Image2, about.Image3, about.Image4})
            QVERIFY(!link->toolTip().isEmpty());
    }

    // Enter, wherever the focus is, fades as "OK" does; Space presses nothing, as "OK" never takes the focus.
    void enterFadesAndSpacePressesNothing() {
        TFrmAbout about;
        about.showAbout();
        QVERIFY(QTest::qWaitForWindowActive(&about));
        for (int stop = 0; stop < 4; ++stop) {
            QWidget* focus = QApplication::focusWidget();
            QTest::keyClick(focus ? focus : &about, Qt::Key_Space);
            QVERIFY(about.isVisible());
            QVERIFY(!about.blend->isActive());
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &about, Qt::Key_Tab);
        }
        QVERIFY(!about.SpeedButton2->isDefault());
        QCOMPARE(about.SpeedButton2->focusPolicy(), Qt::NoFocus);
        // Return and the keypad's Enter are separate key codes. Each gets a dialog of its own, as
        // the first press leaves its dialog fading.
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            TFrmAbout fading;
            fading.showAbout();
            QVERIFY(QTest::qWaitForWindowActive(&fading));
            QWidget* focus = QApplication::focusWidget();
            QTest::keyClick(focus ? focus : &fading, key);
            QVERIFY2(fading.blend->isActive(), qPrintable(QKeySequence(key).toString()));
        }
    }

    // Esc closes at once, without a fade, as the caption's close button does.
    void escapeHidesAtOnce() {
        TFrmAbout about;
        about.showAbout();
        QVERIFY(QTest::qWaitForWindowActive(&about));
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : &about, Qt::Key_Escape);
        QVERIFY(!about.isVisible());
        QVERIFY(!about.blend->isActive());
    }

    // The caption's close button hides the dialog at once, without a fade.
    void closeButtonHidesAtOnce() {
        TFrmAbout about;
        about.showAbout();
        QVERIFY(about.close());
        QVERIFY(!about.isVisible());
        QVERIFY(!about.blend->isActive());
        QCOMPARE(about.windowOpacity(), 1.0);
    }

    void okFadesOutOnceIn41Ticks() {
        TFrmAbout about;
        about.showAbout();
        QVERIFY(about.isVisible());
        QTest::mouseClick(about.SpeedButton2, Qt::LeftButton);
        // A second click before the first tick must change nothing: the fade still takes 41 ticks.
        QTest::mouseClick(about.SpeedButton2, Qt::LeftButton);
        QVERIFY(about.blend->isActive());

        int ticks = 0;
        // The limit of 100 ends the loop if the dialog never hides.
        while (about.isVisible() && ticks < 100) {
            about.blendTimer();
            ++ticks;
            if (about.isVisible()) {
                QCOMPARE(about.alphaBlendValue(), 255 - 5 * ticks);
            }
        }
        QCOMPARE(ticks, 41); // 250, 245, ..., 55 shown; gone at 50
        QVERIFY(!about.blend->isActive());
        // Hiding puts the opacity back to full, so the next showing starts opaque.
        QCOMPARE(about.alphaBlendValue(), 255);
        QCOMPARE(about.windowOpacity(), 1.0);

        about.showAbout();
        QVERIFY(about.isVisible());
        QCOMPARE(about.windowOpacity(), 1.0);
    }

    void opacityFollowsTheFade() {
        TFrmAbout about;
        about.showAbout();
        QTest::mouseClick(about.SpeedButton2, Qt::LeftButton);
        for (int tick = 0; tick < 20; ++tick) {
            about.blendTimer();
        }
        // Twenty ticks of 5 take 255 down to 155, an opacity of about 0.608. The tolerance of 0.01
        // leaves room for rounding, yet is less than one tick, which is about 0.02.
        QCOMPARE(about.alphaBlendValue(), 155);
        QVERIFY(qAbs(about.windowOpacity() - 155 / 255.0) < 0.01);
        // Showing again during the fade does not stop it.
        about.showAbout();
        QVERIFY(about.blend->isActive());
    }

    void lsiteStaysCentred_data() {
        QTest::addColumn<int>("clientWidth");
        QTest::addColumn<int>("labelWidth");
        QTest::addColumn<int>("left");
        // Each half is cut to a whole number before the subtraction: 335 and 117 give 167 - 58 =
        // 109, 600 and 117 give 300 - 58 = 242, 401 and 90 give 200 - 45 = 155. Halving the
        // difference instead would give 241 in the second row.
        QTest::newRow("design width") << 335 << 117 << 109;
        QTest::newRow("wider") << 600 << 117 << 242;
        QTest::newRow("odd label") << 401 << 90 << 155;
    }

    void lsiteStaysCentred() {
        QFETCH(int, clientWidth);
        QFETCH(int, labelWidth);
        QFETCH(int, left);
        TFrmAbout about;
        // A width set by hand keeps the expected positions independent of the font on the test
        // machine.
        about.lsite->resize(labelWidth, about.lsite->height());
        about.show();
        about.resize(clientWidth, 343);
        QCOMPARE(about.width(), clientWidth);
        QCOMPARE(about.lsite->x(), left);
        QCOMPARE(about.lsite->y(), 271);
        // The aligned panels follow the edges.
        QCOMPARE(about.Panel1->width(), clientWidth);
        QCOMPARE(about.pbottom->geometry(), QRect(0, 302, clientWidth, 41));
    }

    void panelsFollowAHeightChange() {
        TFrmAbout about;
        about.show();
        about.resize(335, 400);
        // The bar keeps its height of 41 and rests on the bottom edge: 400 - 41 = 359.
        QCOMPARE(about.pbottom->geometry(), QRect(0, 359, 335, 41));
    }

    void mouseMoveAddsADrop() {
        TFrmAbout about;
        about.showAbout();
        // Heights lie row by row, so the cell at x, y has the index y * 332 + x; for 10, 20 that
        // is 6650.
        const int before = about.water().Heights()[20 * 332 + 10];
        moveMouseOver(about.img, {10, 20});
        QCOMPARE(about.water().Heights()[20 * 332 + 10] - before, 500);
        QCOMPARE(about.water().Heights()[19 * 332 + 10], 500); // radius 1: the cell above too
    }

    void mouseOutsideTheBannerDropsAtRandom_data() {
        QTest::addColumn<QPoint>("position");
        QTest::newRow("left of it") << QPoint(-6, 30);
        QTest::newRow("below it") << QPoint(100, 90);
        QTest::newRow("beyond both") << QPoint(400, -20);
    }

    void mouseOutsideTheBannerDropsAtRandom() {
        QFETCH(QPoint, position);
        TFrmAbout about;
        about.showAbout();
        const long long before = totalHeight(about);
        moveMouseOver(about.img, position);
        // The place of the drop is not known, so the sum over the field is compared. A disc of
        // radius 1 is the centre and its four direct neighbours, 5 cells of 500, or 2500; one cut
        // by an edge would add less.
        QCOMPARE(totalHeight(about) - before, 5 * 500); // the whole disc, inside the field
    }

    void dragBeyondTheBannerStillDrops() {
        TFrmAbout about;
        about.showAbout();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        about.Timer->stop(); // only the mouse changes the surface here
        QTest::mousePress(about.img, Qt::LeftButton, {}, QPoint(50, 30));
        // The sum is taken after the press, so that anything the press changed is not counted as
        // the move's.
        const long long before = totalHeight(about);
        QTest::mouseMove(about.img, QPoint(-40, 30));
        QCOMPARE(totalHeight(about) - before, 5 * 500);
        QTest::mouseRelease(about.img, Qt::LeftButton, {}, QPoint(-40, 30));
    }

    void framesShowTheRipple() {
        TFrmAbout about;
        about.showAbout();
        const QImage atRest = about.img->grab().toImage();
        moveMouseOver(about.img, {160, 35});
        for (int frame = 0; frame < 3; ++frame) {
            about.TimerTimer();
        }
        QVERIFY(about.img->grab().toImage() != atRest);
    }

    void linksOpenTheirAddresses_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("address");
        // Controls are named as text because the labels belong to a dialog that the test builds
        // later; the hash there turns each name into its label.
        QTest::newRow("lsite") << "lsite" << aboutLinks.site;
        QTest::newRow("imgyoutube") << "imgyoutube" << aboutLinks.video;
        QTest::newRow("Image1") << "Image1" << aboutLinks.microblog;
        QTest::newRow("Image2") << "Image2" << aboutLinks.social;
        QTest::newRow("Image3") << "Image3" << aboutLinks.search;
        QTest::newRow("Image4") << "Image4" << aboutLinks.contact;
    }

    void linksOpenTheirAddresses() {
        QFETCH(QString, control);
        QFETCH(QString, address);
        TFrmAbout about;
        const QHash<QString, QLabel*> controls = {
            {"lsite", about.lsite},   {"imgyoutube", about.imgyoutube}, {"Image1", about.Image1},
            {"Image2", about.Image2}, {"Image3", about.Image3},         {"Image4", about.Image4},
        };
        about.showAbout();
        UrlCatcher catcher;
        // The handler covers https alone, so an address with another scheme would not reach the
        // catcher.
        QDesktopServices::setUrlHandler("https", &catcher, "open");
        QTest::mouseClick(controls.value(control), Qt::LeftButton);
        // The handler goes before the check, because a failing check returns at once and the
        // catcher would be destroyed while still registered.
        QDesktopServices::unsetUrlHandler("https");
        QCOMPARE(catcher.opened, QList<QUrl>{QUrl(address)});
    }
};

// This supplies main() with a QApplication. The moc file is included below because the Q_OBJECT
// classes are defined in this source file and not in a header.
QTEST_MAIN(TestAboutDialog)
#include "test_about_dialog.moc"
