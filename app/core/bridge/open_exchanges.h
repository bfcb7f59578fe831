#pragma once

#include <QList>
#include <QString>

namespace matrix {
class Store;
}

namespace zelvo::detail {

// A message whose answer was under way when it was recorded.
struct OpenExchange {
    QString roomId;
    QString eventId;
    qint64 startedAt = 0; // milliseconds since the epoch
};

// The bridge's table of messages being answered, in the store's file under the store's name: those
// still open at a start were cut off by a crash or a stop. Only where the message is and when its
// answer began, nothing of its text, so nothing to seal. Failures throw matrix::StoreError.
class OpenExchanges {
public:
    // Attaches the table to `store` (see attachTo).
    explicit OpenExchanges(matrix::Store& store);

    // Brings the table in `store`'s file to its newest version and has Store::clear empty it too.
    static void attachTo(matrix::Store& store);

    QList<OpenExchange> all() const; // oldest first
    void save(const OpenExchange& exchange);
    void remove(const QString& roomId, const QString& eventId);

private:
    matrix::Store& store_;
};

} // namespace zelvo::detail
