#include "ui/PortSpinBox.h"

namespace {

// Longer than any port, short enough to read as a number.
constexpr int kLongestTyped = 9;

bool isDigits(const QString& text) {
    if (text.isEmpty() || text.size() > kLongestTyped)
        return false;
    for (const QChar c : text) {
        if (!c.isDigit() || c.unicode() > u'9')
            return false;
    }
    return true;
}

} // namespace

long long PortSpinBox::typedNumber() const {
    const QString text = cleanText();
    return isDigits(text) ? text.toLongLong() : 0;
}

QValidator::State PortSpinBox::validate(QString& input, int& pos) const {
    const QValidator::State state = QSpinBox::validate(input, pos);
    // Kept while being edited; the add button says why it is no port.
    if (state == QValidator::Invalid && isDigits(input.trimmed()) && input.trimmed().toLongLong() > maximum())
        return QValidator::Intermediate;
    return state;
}
