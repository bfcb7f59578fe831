#include "core/settings/keychain_secure_store.h"

#include "common/errors.h"

#include <QCoroSignal>
#include <QTimer>

#include <qt6keychain/keychain.h>

// QtKeychain keeps every item as a generic password addressed by (service, key). On macOS that is
// the file-based login keychain with the default accessibility (only while the session is
// unlocked) and without iCloud synchronisation, which are the options these items need.

namespace zelvo {
namespace detail {

// Runs a prepared job to its end without blocking the event loop. The job starts from the loop,
// after the caller listens for `finished`, so a job that fails at once is not missed either.
QCoro::Task<void> runKeychainJob(QKeychain::Job& job, QString key)
{
    job.setKey(key);
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    QTimer::singleShot(0, &job, &QKeychain::Job::start);
    const auto finished = co_await qCoro(&job, &QKeychain::Job::finished);
    Q_UNUSED(finished);
}

// The job's error string names the cause; the value itself never reaches it.
[[noreturn]] void throwKeychainError(const QString& failure, const QKeychain::Job& job)
{
    throw GeneralError(failure + QStringLiteral(": ") + job.errorString());
}

} // namespace detail

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    QKeychain::ReadPasswordJob job(serviceName);
    co_await detail::runKeychainJob(job, key);
    if (job.error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job.error() != QKeychain::NoError)
        detail::throwKeychainError(QStringLiteral("Schlüsselbund nicht lesbar"), job);
    co_return job.textData();
}

QCoro::Task<void> KeychainSecureStore::write(QString key, QString value)
{
    QKeychain::WritePasswordJob job(serviceName);
    job.setTextData(value);
    co_await detail::runKeychainJob(job, key);
    if (job.error() != QKeychain::NoError)
        detail::throwKeychainError(QStringLiteral("Speichern im Schlüsselbund fehlgeschlagen"),
                                   job);
}

QCoro::Task<void> KeychainSecureStore::remove(QString key)
{
    QKeychain::DeletePasswordJob job(serviceName);
    co_await detail::runKeychainJob(job, key);
    // macOS reports a missing item as EntryNotFound; removing it is still a success.
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
        detail::throwKeychainError(QStringLiteral("Löschen aus dem Schlüsselbund fehlgeschlagen"),
                                   job);
}

} // namespace zelvo
