#include "core/platform/terminal_text.h"

namespace zelvo {
namespace {

constexpr char16_t esc = 0x1b;
constexpr char16_t bel = 0x07;
constexpr char16_t c1Csi = 0x9b;
constexpr char16_t c1St = 0x9c;
constexpr char16_t c1Osc = 0x9d;
constexpr char16_t c1Dcs = 0x90;
constexpr char16_t c1Sos = 0x98;
constexpr char16_t c1Pm = 0x9e;
constexpr char16_t c1Apc = 0x9f;

bool inRange(char16_t c, char16_t low, char16_t high) { return c >= low && c <= high; }

// The end of a control sequence whose parameters start at `i`: parameter bytes, intermediate
// bytes, one final byte.
qsizetype skipCsi(const QString& text, qsizetype i)
{
    while (i < text.size() && inRange(text[i].unicode(), 0x30, 0x3f))
        ++i;
    while (i < text.size() && inRange(text[i].unicode(), 0x20, 0x2f))
        ++i;
    return i < text.size() && inRange(text[i].unicode(), 0x40, 0x7e) ? i + 1 : text.size();
}

// The end of a control string starting at `i`: up to BEL (which xterm takes for OSC), or ST, written
// as ESC and a backslash or as its C1 form.
qsizetype skipString(const QString& text, qsizetype i)
{
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == bel || c == c1St)
            return i + 1;
        if (c == esc && i + 1 < text.size() && text[i + 1] == QLatin1Char('\\'))
            return i + 2;
    }
    return text.size();
}

} // namespace

QString stripTerminalEscapes(const QString& text)
{
    QString plain;
    plain.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const char16_t c = text[i].unicode();
        if (c == c1Csi) {
            i = skipCsi(text, i + 1);
        } else if (c == c1Osc || c == c1Dcs || c == c1Sos || c == c1Pm || c == c1Apc) {
            i = skipString(text, i + 1);
        } else if (c != esc) {
            plain.append(text[i]);
            ++i;
        } else if (i + 1 >= text.size()) {
            i = text.size();
        } else {
            const char16_t next = text[i + 1].unicode();
            if (next == u'[') {
                i = skipCsi(text, i + 2);
            } else if (next == u']' || next == u'P' || next == u'X' || next == u'^' || next == u'_') {
                i = skipString(text, i + 2);
            } else {
                // ESC, intermediate bytes, one final byte (ESC ( B, ESC 7, ESC =, …).
                i += 1;
                while (i < text.size() && inRange(text[i].unicode(), 0x20, 0x2f))
                    ++i;
                if (i < text.size() && inRange(text[i].unicode(), 0x30, 0x7e))
                    ++i;
            }
        }
    }
    return plain;
}

} // namespace zelvo
