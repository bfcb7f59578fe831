#pragma once

#include <QComboBox>

namespace zelvo {

// A drop-down with a plain chevron, drawn here because a styled combo box loses its native arrow.
class ChevronComboBox : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace zelvo
