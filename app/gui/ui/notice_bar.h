#pragma once

#include <QLabel>
#include <QTimer>

namespace zelvo {

// A short message floating at the bottom of its parent that disappears by itself.
class NoticeBar : public QLabel {
    Q_OBJECT
public:
    static constexpr int lifetimeMs = 4000;

    explicit NoticeBar(QWidget* parent);
    // Replaces whatever notice is showing and starts the notice's own lifetime.
    void showNotice(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place_();

    QTimer expiry_;
};

} // namespace zelvo
