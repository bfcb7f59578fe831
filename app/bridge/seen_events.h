#pragma once

#include <QSet>
#include <QString>

namespace zelvo::detail {

// The owner messages a run has accepted, so that one delivered twice is answered once. It grows by one
// entry per message for the whole run, so it keeps a 64-bit hash of each event ID (under a seed of its
// own) instead of the ID: a few bytes where the text of the ID would take a hundred.
class SeenEvents {
public:
    SeenEvents();

    // True the first time an event ID is offered, false every time after.
    bool firstSighting(const QString& eventId);

private:
    size_t seed_;
    QSet<size_t> seen_;
};

} // namespace zelvo::detail
