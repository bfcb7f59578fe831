#pragma once

#include <QAbstractButton>

namespace zelvo {

// An on/off switch: a checkable button drawn as a track with a sliding knob.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {40, 22}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace zelvo
