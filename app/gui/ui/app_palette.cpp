/*
 * Sets the application-wide style and then a fixed palette, replacing whatever style and colours
 * were in force. Only a few greys are spelled out here; the accent colours come from the theme
 * constants, so a change there reaches selections and links too.
 */
#include "gui/ui/app_palette.h"

#include "gui/ui/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

namespace zelvo {

void applyLightPalette()
{
    // Fusion draws the same everywhere and follows the palette, so a dark desktop cannot turn
    // parts of the window dark.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(style);

    const QColor window(0xF6, 0xF8, 0xFA);
    const QColor text(0x1C, 0x1F, 0x23);
    const QColor disabled(0xA0, 0xA6, 0xAD);
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, Qt::white);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, Qt::white);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, theme::secondaryText);
    palette.setColor(QPalette::Highlight, theme::primary);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, theme::primary.darker(115));
    // setColor without a group fills active, inactive and disabled alike, so the greyed text has
    // to be set after the general colours, or they would overwrite it.
    for (const auto role : {QPalette::Text, QPalette::ButtonText, QPalette::WindowText})
        palette.setColor(QPalette::Disabled, role, disabled);
    QApplication::setPalette(palette);
}

} // namespace zelvo
