#pragma once

#include "core/bridge/bridge_status.h"

#include <QColor>
#include <QString>

class QFont;
class QWidget;

namespace zelvo::theme {

// The application's seed colour; buttons, switches and focus rings derive from it.
inline const QColor primary{0x33, 0x80, 0xB2};
inline const QColor secondaryText{0x6B, 0x75, 0x80};

// The colour that stands for a bridge state in the status card.
QColor stateColor(BridgeState state);

// Scales the widget's font relative to the system size, optionally bold or semi-bold.
void scaleFont(QWidget* widget, qreal factor, int weight = -1);

// The window's style sheet: fields, buttons by their "kind" property, tinted boxes by object name.
QString styleSheet();

} // namespace zelvo::theme
