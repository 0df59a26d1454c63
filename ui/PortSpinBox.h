#pragma once

#include <QSpinBox>

// The port number box. A number typed past the highest port stays as typed (70000 does not silently become
// 7000 by dropping the last digit): the add button then refuses it with the reason. The arrows keep to the
// range.
class PortSpinBox : public QSpinBox {
    Q_OBJECT
public:
    using QSpinBox::QSpinBox;

    // The number typed: 0 for text that is not a whole number, the value itself past the maximum.
    long long typedNumber() const;

protected:
    QValidator::State validate(QString& input, int& pos) const override;
};
