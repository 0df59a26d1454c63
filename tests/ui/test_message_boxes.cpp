/*
 * Checks MessageBoxes::show() in both of its modes: with a real QMessageBox answered by a
 * simulated key, and with a responder that answers without a box. show() returns only once it has
 * an answer, so the key press has to be queued before the call. What the box looked like is noted
 * while it is open and compared after it has closed. The owner and the responder are set through
 * static calls and outlast a test, so both are put back to null.
 */
#include "ui/MessageBoxes.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

struct Seen {
    QWidget* parent = nullptr;
    Qt::WindowModality modality = Qt::NonModal;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QString title;
    QString text;
};

// Answers the box that show() is about to open with a key press, after noting what it looks like.
void answerNextBox(Seen& seen, Qt::Key key) {
    // The timer fires only once an event loop runs, which here is the one inside show(), so the
    // box is already open by then. seen is held by reference and must outlive that call; key is
    // copied because this function has returned by then.
    QTimer::singleShot(0, [&seen, key] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        seen = {box->parentWidget(),    box->windowModality(), box->icon(),
                box->standardButtons(), box->windowTitle(),    box->text()};
        QTest::keyClick(box, key);
        // A key the box does not take must not leave the test waiting.
        if (box->isVisible())
            box->done(QMessageBox::Cancel);
    });
}

} // namespace

class TestMessageBoxes : public QObject {
    Q_OBJECT

private slots:
    void realBox_data() {
        QTest::addColumn<MessageBoxes::Kind>("kind");
        QTest::addColumn<int>("key");
        QTest::addColumn<QMessageBox::Icon>("icon");
        QTest::addColumn<QMessageBox::StandardButtons>("buttons");
        QTest::addColumn<QMessageBox::StandardButton>("answer");

        // Each cell must have its column's exact type: a bare QMessageBox::Ok is a StandardButton,
        // not the StandardButtons flags the column holds.
        const auto yesNo = QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No);
        const auto ok = QMessageBox::StandardButtons(QMessageBox::Ok);
        QTest::newRow("error, Enter") << MessageBoxes::Kind::Error << int(Qt::Key_Return)
                                      << QMessageBox::Critical << ok << QMessageBox::Ok;
        // Ok is the only button, so Qt lets Escape press it and the answer is still Ok.
        QTest::newRow("warning, Escape") << MessageBoxes::Kind::Warning << int(Qt::Key_Escape)
                                         << QMessageBox::Warning << ok << QMessageBox::Ok;
        QTest::newRow("question, Enter is Yes") << MessageBoxes::Kind::Question << int(Qt::Key_Return)
                                                << QMessageBox::Question << yesNo << QMessageBox::Yes;
        QTest::newRow("question, Escape is No") << MessageBoxes::Kind::Question << int(Qt::Key_Escape)
                                                << QMessageBox::Question << yesNo << QMessageBox::No;
        // The same icon as a warning but with Yes and No, and here Enter must land on No.
        QTest::newRow("caution, Enter is No") << MessageBoxes::Kind::Caution << int(Qt::Key_Return)
                                              << QMessageBox::Warning << yesNo << QMessageBox::No;
    }

    void realBox() {
        QFETCH(MessageBoxes::Kind, kind);
        QFETCH(int, key);
        QFETCH(QMessageBox::Icon, icon);
        QFETCH(QMessageBox::StandardButtons, buttons);
        QFETCH(QMessageBox::StandardButton, answer);

        QWidget owner;
        owner.show();
        MessageBoxes::setOwner(&owner);
        Seen seen;
        answerNextBox(seen, Qt::Key(key));
        const auto pressed = MessageBoxes::show(kind, QStringLiteral("This port is already in the list !"),
                                                QStringLiteral("Port Already added"));
        // Cleared before the comparisons: a failing QCOMPARE returns at once, and owner is about
        // to leave the stack.
        MessageBoxes::setOwner(nullptr);

        QCOMPARE(pressed, answer);
        QCOMPARE(seen.parent, &owner);
        QCOMPARE(seen.modality, Qt::ApplicationModal);
        QCOMPARE(seen.icon, icon);
        QCOMPARE(seen.buttons, buttons);
        QCOMPARE(seen.title, QStringLiteral("Port Already added"));
        QCOMPARE(seen.text, QStringLiteral("This port is already in the list !"));
    }

    void responderTakesThePlaceOfTheBox() {
        QList<MessageBoxes::Kind> asked;
        MessageBoxes::setResponder([&asked](MessageBoxes::Kind kind, const QString&, const QString&) {
            asked.append(kind);
            return QMessageBox::No;
        });
        QCOMPARE(MessageBoxes::show(MessageBoxes::Kind::Question, QStringLiteral("Sure ?"),
                                    QStringLiteral("Are you sure ?")),
                 QMessageBox::No);
        MessageBoxes::setResponder(nullptr);
        // A single entry also proves that the responder was called just once.
        QCOMPARE(asked, QList<MessageBoxes::Kind>{MessageBoxes::Kind::Question});
    }
};

QTEST_MAIN(TestMessageBoxes)
#include "test_message_boxes.moc"
