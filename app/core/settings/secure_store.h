#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace zelvo {

// Key-value store for secrets: the OS keychain in the program, memory in tests.
// Every operation is asynchronous; failures are thrown as zelvo::Error with a German message.
class SecureStore {
public:
    virtual ~SecureStore() = default;

    // Absent when no item exists under the key; throws when the store cannot be read.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Removing a missing item is no error.
    virtual QCoro::Task<void> remove(QString key) = 0;
};

} // namespace zelvo
