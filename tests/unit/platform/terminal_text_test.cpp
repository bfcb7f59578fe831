#include "core/platform/terminal_text.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

using namespace zelvo;

TEST(TerminalText, StripsEscapeSequences)
{
    const QString esc(QChar(0x1b));
    const std::pair<QString, QString> cases[] = {
        {"einfach", "einfach"},
        {"", ""},
        // CSI: colours, with private parameters, intermediates, cursor moves
        {esc + "[31mrot" + esc + "[0m", "rot"},
        {esc + "[1;38;5;208mfett" + esc + "[m!", "fett!"},
        {esc + "[?25l" + esc + "[2K" + esc + "[1G" + "Zeile", "Zeile"},
        {"a" + esc + "[ qb", "ab"},
        // OSC ended by BEL or ST, a hyperlink around its text
        {esc + "]0;Titel" + QChar(0x07) + "Text", "Text"},
        {esc + "]8;;https://x.example/" + esc + "\\Link" + esc + "]8;;" + esc + "\\", "Link"},
        // DCS, APC, PM and SOS strings
        {esc + "P1$r0m" + esc + "\\a" + esc + "_apc" + esc + "\\b" + esc + "^pm" + esc + "\\c" + esc + "Xsos" + esc + "\\d",
         "abcd"},
        // two- and three-byte sequences
        {esc + "(B" + esc + "7x" + esc + "8" + esc + "=" + esc + "M" + esc + "%G", "x"},
        // C1 forms
        {QString(QChar(0x9b)) + "32mgrün" + QChar(0x9b) + "0m", "grün"},
        {QString(QChar(0x9d)) + "2;Titel" + QChar(0x9c) + "nach", "nach"},
        // unfinished at the end
        {"vorher" + esc, "vorher"},
        {"vorher" + esc + "[12;", "vorher"},
        {"vorher" + esc + "]0;ohne Ende", "vorher"},
        // an ESC before a character that ends no sequence goes, the character stays
        {"a" + esc + "\nb", "a\nb"},
        {"a" + esc + "ñb", "añb"},
        // what is no escape sequence stays
        {"[31m und \\e[0m und \t\r\n und 🎉", "[31m und \\e[0m und \t\r\n und 🎉"},
    };
    for (const auto& [text, plain] : cases)
        EXPECT_EQ(stripTerminalEscapes(text), plain) << text.toStdString();
}
