/*
 * Floats over its parent outside any layout, so it computes its own geometry when shown and
 * whenever the parent resizes.
 */
#include "gui/ui/notice_bar.h"

#include <QEvent>

namespace zelvo {

NoticeBar::NoticeBar(QWidget* parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("notice"));
    setWordWrap(true);
    setAlignment(Qt::AlignCenter);
    hide();
    expiry_.setSingleShot(true);
    expiry_.setInterval(lifetimeMs);
    connect(&expiry_, &QTimer::timeout, this, &QWidget::hide);
    // The parent must not be null: it is dereferenced here and in place_.
    parent->installEventFilter(this);
}

void NoticeBar::showNotice(const QString& text)
{
    setText(text);
    // Resizes are ignored while hidden, so the position may be stale by now.
    place_();
    raise();
    show();
    // Starting a running timer restarts it, so a second notice gets its full 4000 ms.
    expiry_.start();
}

bool NoticeBar::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize && isVisible())
        place_();
    return QLabel::eventFilter(watched, event);
}

void NoticeBar::place_()
{
    const QRect area = parentWidget()->rect();
    const int margin = 16;
    // A parent 400 wide gives 368, one 600 wide is capped at 480.
    const int width = std::min(area.width() - 2 * margin, 480);
    const int height = heightForWidth(width);
    setGeometry(area.center().x() - width / 2, area.bottom() - margin - height, width, height);
}

} // namespace zelvo
