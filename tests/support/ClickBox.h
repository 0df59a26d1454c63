#pragma once

#include <QCheckBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

// A click on the box's indicator, where a user clicks it.
inline void clickBox(QCheckBox* box) {
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    QTest::mouseClick(box, Qt::LeftButton, {}, indicator.center());
}
