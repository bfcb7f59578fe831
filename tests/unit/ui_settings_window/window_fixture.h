#pragma once

#include "core/backends/backend.h"
#include "core/bridge/bridge_service.h"
#include "core/settings/bridge_settings.h"
#include "gui/ui/settings_window.h"

#include "gate.h"
#include "memory_secure_store.h"
#include "qt_printers.h"
#include "run_task.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace zelvo::test {

// The in-memory keychain, whose writer hears back only once `writeGate` lets it: the item is
// written at once, as a keychain that is slow to confirm would have it.
class HeldKeychain : public MemorySecureStore {
public:
    QCoro::Task<void> write(QString key, QString value) override
    {
        QCoro::Task<void> written = MemorySecureStore::write(std::move(key), std::move(value));
        co_await writeGate.pass();
        co_await std::move(written);
    }

    Gate writeGate;
};

// What the window asked of the outside world, and how the fakes answer.
struct Fakes {
    struct SignIn {
        QString username;
        QString password;
        std::optional<QString> totpCode;
    };
    QList<SignIn> signIns;
    // Thrown by the next sign-ins, in order; an empty list signs in.
    QList<std::exception_ptr> signInFailures;
    Gate signInGate;

    QList<OpenSession> sessionLogouts;
    // What the next retries of a session's logout answer, in order: a reason keeps it open; an empty
    // list ends it.
    QStringList sessionRefusals;
    Gate sessionLogoutGate;

    QStringList autostartCalls; // "enable" / "disable"
    std::exception_ptr autostartFailure;
    Gate autostartGate;

    QList<std::pair<QString, QString>> cliLogins; // command, working directory
    std::exception_ptr cliLoginFailure;
    Gate cliLoginGate;

    QList<BackendKind> backendsBuilt;
    QList<std::optional<QString>> keysTested;
    std::exception_ptr verifyFailure;
    Gate verifyGate;

    // The reset question and the sign-out question: how often each was asked, and the answer given.
    int confirmations = 0;
    std::optional<bool> confirmAnswer;
    int signOutQuestions = 0;
    std::optional<bool> signOutAnswer = true;
    Gate questionGate; // both questions wait here before they are answered
};

// A backend whose verify answers as the fakes say.
class FakeBackend : public Backend {
public:
    explicit FakeBackend(std::shared_ptr<Fakes> fakes) : fakes_(std::move(fakes)) {}
    QCoro::Task<void> verify() override;
    QCoro::Task<QString> run(QString prompt, QList<ChatTurn>) override { co_return prompt; }

private:
    std::shared_ptr<Fakes> fakes_;
};

// One settings window over an in-memory keychain, fakes for everything outside, and a real bridge
// service whose homeserver cannot be reached (it fails every start with an error status).
class WindowTest : public ::testing::Test {
protected:
    void TearDown() override;

    SettingsWindow::Dependencies dependencies();
    void open();
    void provisionSettings();

    template <typename T = QWidget>
    T* find(const QString& name) const
    {
        return window->findChild<T*>(name);
    }
    QLineEdit* field(const QString& name) const { return find<QLineEdit>(name); }
    QAbstractButton* button(const QString& name) const { return find<QAbstractButton>(name); }
    QString textOf(const QString& name) const;
    bool shown(const QString& name) const;
    void type(const QString& name, const QString& text);
    void click(const QString& name);
    void chooseBackend(BackendKind kind);
    // The label of the notice, when one shows.
    QString notice() const;
    // The settings JSON as stored, or "" when nothing was stored.
    QString storedJson() const { return keychain.items.value(QStringLiteral("zelvo_bridge_settings")); }

    QTemporaryDir storeDir;
    HeldKeychain keychain;
    BridgeSettings settings{keychain, QStringLiteral("http://127.0.0.1:9")};
    std::shared_ptr<Fakes> fakes = std::make_shared<Fakes>();
    BridgeService bridge{BridgeService::Environment{
        storeDir.path(), [] { return QStringLiteral("gateway-key-for-the-tests"); },
        [fakes = fakes](const BridgeSettings&) -> std::unique_ptr<Backend> {
            return std::make_unique<FakeBackend>(fakes);
        },
        [] { return true; }}};
    std::unique_ptr<SettingsWindow> window;
};

} // namespace zelvo::test
