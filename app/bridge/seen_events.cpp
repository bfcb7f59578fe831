/*
 * Recognises repeated event IDs by their hash; the seed is drawn once per instance, because hashes
 * made under different seeds would not match.
 */
#include "bridge/seen_events.h"

#include <QHash>
#include <QRandomGenerator>

namespace zelvo::detail {

static_assert(sizeof(size_t) == 8, "a 64-bit hash keeps collisions out of reach");

SeenEvents::SeenEvents() : seed_(size_t(QRandomGenerator::system()->generate64())) {}

bool SeenEvents::firstSighting(const QString& eventId)
{
    const size_t hash = qHash(eventId, seed_);
    if (seen_.contains(hash))
        return false;
    seen_.insert(hash);
    return true;
}

} // namespace zelvo::detail
