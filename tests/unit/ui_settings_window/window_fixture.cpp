/*
 * Stands in for what the settings window asks of the outside world, and drives the window's
 * widgets by object name. A call is noted in the shared Fakes, waits at a gate, and then returns
 * or throws what the test arranged, so a test can look at the window while the answer is still
 * pending. dependencies() hands these fakes to the window that open() builds, along with the
 * fixture's own bridge, which is why TearDown() takes the window down before the bridge.
 */
#include "window_fixture.h"

#include <QComboBox>
#include <QCoreApplication>

namespace zelvo::test {
namespace {

QCoro::Task<ProvisionResult> fakeSignIn(std::shared_ptr<Fakes> fakes, QString username, QString password,
                                        std::optional<QString> totpCode)
{
    // Noted before the gate, so a test can check the request while the sign-in is still held.
    fakes->signIns.append({username, password, totpCode});
    co_await fakes->signInGate.pass();
    // Each failure is used up by one attempt: with a single entry the first sign-in throws and the
    // second succeeds.
    if (!fakes->signInFailures.isEmpty())
        std::rethrow_exception(fakes->signInFailures.takeFirst());
    co_return ProvisionResult{QStringLiteral("@anna:localhost"), QStringLiteral("@anna-ai:localhost"),
                              QStringLiteral("syt_ai_token"), std::nullopt};
}

QCoro::Task<std::optional<OpenSession>> fakeSessionLogout(std::shared_ptr<Fakes> fakes, OpenSession session)
{
    fakes->sessionLogouts.append(session);
    co_await fakes->sessionLogoutGate.pass();
    if (fakes->sessionRefusals.isEmpty())
        co_return std::nullopt;
    // The session goes back with its new reason, which marks it as still open; nullopt above means
    // it has ended.
    session.refusal = fakes->sessionRefusals.takeFirst();
    co_return session;
}

QCoro::Task<void> fakeAutostart(std::shared_ptr<Fakes> fakes, QString call)
{
    fakes->autostartCalls << call;
    co_await fakes->autostartGate.pass();
    // Unlike the queued sign-in failures, this one stays set and fails every later call until the
    // test clears it.
    if (fakes->autostartFailure)
        std::rethrow_exception(fakes->autostartFailure);
    co_return;
}

QCoro::Task<void> fakeCliLogin(std::shared_ptr<Fakes> fakes, QString command, QString workingDir)
{
    fakes->cliLogins.append({command, workingDir});
    co_await fakes->cliLoginGate.pass();
    if (fakes->cliLoginFailure)
        std::rethrow_exception(fakes->cliLoginFailure);
    co_return;
}

// The answer is copied when the question is asked, so changing it in the fakes while the gate
// holds has no effect on that question.
QCoro::Task<std::optional<bool>> fakeConfirm(int& asked, std::optional<bool> answer, Gate& gate)
{
    ++asked;
    co_await gate.pass();
    co_return answer;
}

} // namespace

QCoro::Task<void> FakeBackend::verify()
{
    // The coroutine frame keeps its own reference, because the backend and its fakes_ may be
    // destroyed while verify waits at the gate.
    const std::shared_ptr<Fakes> fakes = fakes_;
    co_await fakes->verifyGate.pass();
    if (fakes->verifyFailure)
        std::rethrow_exception(fakes->verifyFailure);
}

void WindowTest::TearDown()
{
    // The window holds a pointer to the bridge, so it goes first. Deferred deletions are delivered
    // by hand at the end, as no event loop is left running to do it.
    window.reset();
    runTask(bridge.stop());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

SettingsWindow::Dependencies WindowTest::dependencies()
{
    SettingsWindow::Dependencies d;
    const std::shared_ptr<Fakes> f = fakes;
    d.provision = [f](QString username, QString password, std::optional<QString> totpCode) {
        return fakeSignIn(f, username, password, totpCode);
    };
    d.logOutSession = [f](OpenSession session) { return fakeSessionLogout(f, session); };
    d.enableAutostart = [f] { return fakeAutostart(f, QStringLiteral("enable")); };
    d.disableAutostart = [f] { return fakeAutostart(f, QStringLiteral("disable")); };
    d.launchCliLogin = [f](const CliInfo& info, QString workingDir) {
        return fakeCliLogin(f, info.command, workingDir);
    };
    d.makeBackend = [f](const BridgeSettings& s) -> std::unique_ptr<Backend> {
        f->backendsBuilt << s.backend;
        // The key is read when the backend is built, so the list shows which key the settings held
        // at that moment.
        f->keysTested << s.currentApiKey();
        return std::make_unique<FakeBackend>(f);
    };
    d.confirmReset = [f](QWidget*) { return fakeConfirm(f->confirmations, f->confirmAnswer, f->questionGate); };
    d.confirmSignOut = [f](QWidget*) { return fakeConfirm(f->signOutQuestions, f->signOutAnswer, f->questionGate); };
    d.bridge = &bridge;
    return d;
}

void WindowTest::open()
{
    window = std::make_unique<SettingsWindow>(settings, dependencies());
    window->resize(560, 760);
    window->show();
}

void WindowTest::provisionSettings()
{
    // The same account that fakeSignIn returns, set in memory without a save.
    settings.parentUserId = QStringLiteral("@anna:localhost");
    settings.aiUserId = QStringLiteral("@anna-ai:localhost");
    settings.aiAccessToken = QStringLiteral("syt_ai_token");
}

QString WindowTest::textOf(const QString& name) const
{
    QObject* widget = window->findChild<QObject*>(name);
    // The marker makes a comparison fail with the widget's name in the message, even where the
    // test expects an empty text.
    if (!widget)
        return QStringLiteral("<missing %1>").arg(name);
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        return edit->text();
    if (auto* b = qobject_cast<QAbstractButton*>(widget))
        return b->text();
    return widget->property("text").toString();
}

bool WindowTest::shown(const QString& name) const
{
    QWidget* widget = find(name);
    return widget && widget->isVisibleTo(window.get());
}

void WindowTest::type(const QString& name, const QString& text)
{
    QLineEdit* edit = field(name);
    ASSERT_NE(edit, nullptr) << name.toStdString();
    // Replaces the old text, then sends real key events, so validators and edit signals act as
    // they do for a user. A failed assertion leaves only this helper, not the calling test.
    edit->clear();
    QTest::keyClicks(edit, text);
}

void WindowTest::click(const QString& name)
{
    QAbstractButton* b = button(name);
    ASSERT_NE(b, nullptr) << name.toStdString();
    // Does nothing on a disabled button.
    b->click();
}

void WindowTest::chooseBackend(BackendKind kind)
{
    auto* combo = find<QComboBox>(QStringLiteral("backendCombo"));
    ASSERT_NE(combo, nullptr);
    // Entries are matched by the kind stored as int in their data; a kind not listed gives index
    // -1, which clears the selection.
    combo->setCurrentIndex(combo->findData(int(kind)));
}

QString WindowTest::notice() const
{
    // Direct children only, so a label of the same name inside a page is not taken for the
    // window's notice.
    auto* label = window->findChild<QLabel*>(QStringLiteral("notice"), Qt::FindDirectChildrenOnly);
    return label && label->isVisibleTo(window.get()) ? label->text() : QString();
}

} // namespace zelvo::test
