#pragma once

#include <QString>

namespace zelvo {

// `text` without terminal escape sequences: CSI (colours, cursor moves), OSC (titles, links) and the
// other string controls (DCS, SOS, PM, APC) up to their end, two- and three-byte ESC sequences, and
// the single-character C1 forms of CSI and OSC. An agent that thinks it talks to a terminal prints
// them; in a chat they are noise. An unfinished sequence at the end is dropped.
QString stripTerminalEscapes(const QString& text);

} // namespace zelvo
