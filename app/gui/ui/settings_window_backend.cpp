/*
 * Builds the part of the window where the AI service is chosen, set up, tested and saved. Typed
 * text waits in the field strings and goes into draft_ through applyFieldsToDraft_, which handlers
 * call before they need current input. From the draft, saveBackend_ carries it into the stored
 * record settings_. The connection test and the CLI login both report through testOk_ and
 * testError_, from which buildTestResultBox_ makes the result box. Handlers that wait check that
 * the window still exists before they touch its members again.
 */
#include "gui/ui/settings_window.h"

#include "core/settings/bridge_settings.h"
#include "gui/ui/backend_hints.h"
#include "gui/ui/chevron_combo_box.h"
#include "gui/ui/theme.h"
#include "gui/ui/toggle_switch.h"
#include "gui/ui/ui_icons.h"
#include "gui/ui/ui_kit.h"
#include "core/platform/platform_texts.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelvo {
namespace {

// Sorts the kinds for the form together with isApiKind. A kind that neither accepts gets the
// Ollama fields in buildBackendFields_, so a new kind belongs in one of the two unless a URL and a
// model are what it needs.
bool isCliKind(BackendKind kind)
{
    return kind == BackendKind::claudeCli || kind == BackendKind::codexCli || kind == BackendKind::geminiCli;
}

bool isApiKind(BackendKind kind)
{
    return kind == BackendKind::anthropicApi || kind == BackendKind::openAi || kind == BackendKind::gemini;
}

} // namespace

void SettingsWindow::buildBackendBlock_(QVBoxLayout* column)
{
    auto* kinds = new ChevronComboBox;
    kinds->setObjectName(QStringLiteral("backendCombo"));
    for (BackendKind kind : allBackendKinds)
        kinds->addItem(BackendKindLabel::label(kind), int(kind));
    // The signal is connected after this on purpose. Adding the first item already moves the index
    // from -1 to 0, and a connected handler would run changeBackend_ and rebuild the form while it
    // is being built.
    kinds->setCurrentIndex(kinds->findData(int(draft_.backend)));
    connect(kinds, &QComboBox::currentIndexChanged, this, [this, kinds](int index) {
        // With no item selected the index is -1 and itemData gives an invalid QVariant; the
        // draft's own kind is then passed on.
        const QVariant kind = kinds->itemData(index);
        changeBackend_(kind.isValid() ? BackendKind(kind.toInt()) : draft_.backend);
    });
    column->addWidget(kinds);

    buildBackendFields_(column);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    if (isCliKind(draft_.backend)) {
        QPushButton* logIn = ui::button(cliInfoFor(draft_.backend).loginLabel, ui::ButtonKind::outlined,
                                        QStringLiteral("cliLoginButton"));
        logIn->setIcon(icons::logIn(theme::primary));
        connect(logIn, &QPushButton::clicked, this, [this] { cliLogin_(); });
        buttons->addWidget(logIn);
    }
    QPushButton* test =
        ui::button(QStringLiteral("Verbindung testen"), ui::ButtonKind::outlined, QStringLiteral("testButton"));
    // testConnection_ rebuilds the form while its check still runs, so the busy look has to be put
    // on the new button from testing_.
    if (testing_)
        ui::showBusy(test);
    connect(test, &QPushButton::clicked, this, [this] { testConnection_(); });
    buttons->addWidget(test);
    buttons->addStretch(1);
    column->addLayout(buttons);

    buildTestResultBox_(column);
}

void SettingsWindow::buildBackendFields_(QVBoxLayout* column)
{
    const BackendKind kind = draft_.backend;
    if (isCliKind(kind)) {
        const CliInfo& info = cliInfoFor(kind);
        column->addWidget(ui::hintBox(cliHint(info)));
        QLineEdit* dir = ui::field(column, QStringLiteral("Arbeitsverzeichnis"), QStringLiteral("workingDirField"));
        dir->setPlaceholderText(exampleWorkingDir());
        bindField_(dir, workingDirField_);
        if (info.supportsContinue) {
            ToggleSwitch* resume = ui::switchRow(column, QStringLiteral("Letzte Session fortsetzen (--continue)"),
                                                 QString(), QStringLiteral("continueSwitch"), true);
            resume->setChecked(draft_.continueSession);
            connect(resume, &ToggleSwitch::clicked, this, [this](bool on) {
                // The switch writes to the draft at once, unlike the text fields, which wait for
                // applyFieldsToDraft_.
                draft_.continueSession = on;
                rebuild_();
            });
        }
        if (kind == BackendKind::claudeCli)
            buildPermissionsSection_(column);
        else
            column->addWidget(ui::hintBox(cliNoActionsHint(info)));
    } else if (isApiKind(kind)) {
        column->addWidget(ui::hintBox(apiKeyHint(kind)));
        QLineEdit* key = ui::field(column, QStringLiteral("API-Key"), QStringLiteral("apiKeyField"));
        key->setEchoMode(QLineEdit::Password);
        bindField_(key, apiKeyField_);
        QLineEdit* model = ui::field(column, QStringLiteral("Modell (optional)"), QStringLiteral("modelField"));
        // A placeholder is not part of the field's content: a model left blank reaches the draft
        // as an empty string, not as the default shown here.
        model->setPlaceholderText(defaultModel(kind));
        bindField_(model, modelField_);
    } else {
        column->addWidget(ui::hintBox(ollamaHint()));
        QLineEdit* url = ui::field(column, QStringLiteral("Ollama-URL"), QStringLiteral("ollamaUrlField"));
        url->setPlaceholderText(BridgeSettings::defaultOllamaUrl);
        bindField_(url, ollamaUrlField_);
        QLineEdit* model = ui::field(column, QStringLiteral("Modell"), QStringLiteral("modelField"));
        model->setPlaceholderText(defaultModel(kind));
        bindField_(model, modelField_);
    }
}

void SettingsWindow::buildTestResultBox_(QVBoxLayout* column)
{
    if (!testOk_ && !testError_)
        return;
    // At least one of the two is set from here on. testOk_ decides, so testError_ is read just
    // when testOk_ is empty and the check above has shown that it holds a text.
    const bool ok = testOk_.has_value();
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("testResultBox"));
    box->setProperty("outcome", ok ? "ok" : "error");
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(10);
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("testResultIcon"));
    icon->setPixmap(ok ? icons::check(theme::stateColor(BridgeState::running))
                       : icons::error(theme::stateColor(BridgeState::error)));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* text = new QLabel(ok ? *testOk_ : *testError_);
    text->setObjectName(QStringLiteral("testResultText"));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(text, 1);
    column->addWidget(box);
}

// Moves the typed text into draft_ without surrounding spaces. " abc " is stored as the key "abc",
// while a key of nothing but spaces becomes nullopt and clears it. The key is set for the kind in
// draft_.backend, so this has to run before that kind changes.
void SettingsWindow::applyFieldsToDraft_()
{
    const QString key = apiKeyField_.trimmed();
    draft_.setCurrentApiKey(key.isEmpty() ? std::nullopt : std::optional<QString>(key));
    draft_.model = modelField_.trimmed();
    draft_.workingDir = workingDirField_.trimmed();
    draft_.ollamaUrl = ollamaUrlField_.trimmed();
}

void SettingsWindow::changeBackend_(BackendKind kind)
{
    // The key on screen belongs to the kind that is still selected.
    applyFieldsToDraft_();
    // The kind changes between storing the old key and loading the new one, since both calls go by
    // draft_.backend. Going from OpenAI with key A to Gemini with key B keeps A in the draft and
    // puts B in the field; a kind without a key gives an empty field.
    draft_.backend = kind;
    apiKeyField_ = draft_.currentApiKey().value_or(QString());
    // A result for the previous kind would say nothing about the new one.
    testOk_.reset();
    testError_.reset();
    rebuild_();
}

// Stores the backend part of the draft and confirms it with a notice. When the save fails, the
// exception leaves before the record is touched, and saveBackendQuietly_ turns it into false.
QCoro::Task<void> SettingsWindow::saveBackend_()
{
    QPointer<SettingsWindow> self(this);
    applyFieldsToDraft_();
    BridgeSettings& settings = settings_;
    // The record takes the draft only once it is stored: until then it still says what is saved.
    BridgeSettings saved = settings;
    // Taken from the draft before the wait, so text typed during the save does not slip into the
    // record.
    saved.backendSetup() = draft_.backendSetup();
    co_await saved.save();
    // Comes before the check of self: what was stored must reach the record even if the window
    // closed meanwhile. It goes through the local reference, so the record has to outlive the
    // window.
    settings.backendSetup() = saved.backendSetup();
    if (!self)
        co_return;
    showNotice_(QStringLiteral("Einstellungen gespeichert"));
    rebuild_();
}

// Takes in the typed text first, so that edits not yet saved count as a difference from the
// running bridge.
bool SettingsWindow::differsFromRun_(const BridgeSettings& running)
{
    applyFieldsToDraft_();
    return draft_.backendSetup() != running.backendSetup();
}

// Gives a plain answer, so that a start or restart can be called off. true means the configuration
// is stored, even if the window closed during the save.
QCoro::Task<bool> SettingsWindow::saveBackendQuietly_()
{
    try {
        co_await saveBackend_();
        co_return true;
    } catch (...) {
        // A failed save shows no message; the notice that would confirm it stays away.
        co_return false;
    }
}

// Checks the draft and not the saved record, so entries can be tried out before they are saved.
// testing_ keeps a second click from starting another check.
QCoro::Task<void> SettingsWindow::testConnection_()
{
    if (testing_)
        co_return;
    QPointer<SettingsWindow> self(this);
    applyFieldsToDraft_();
    testing_ = true;
    testOk_.reset();
    testError_.reset();
    rebuild_();

    std::exception_ptr failure;
    try {
        // The backend lives for this block alone and is destroyed before the result is shown, also
        // when verify throws.
        const std::unique_ptr<Backend> backend = dependencies_.makeBackend(draft_);
        co_await backend->verify();
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached after success and failure alike, because the exception was caught above; a closed
    // window has no members left to write.
    if (!self)
        co_return;
    if (failure)
        testError_ = errorText(failure);
    else
        testOk_ = QStringLiteral("Verbindung OK — der Dienst ist erreichbar.");
    testing_ = false;
    rebuild_();
}

QCoro::Task<void> SettingsWindow::cliLogin_()
{
    QPointer<SettingsWindow> self(this);
    applyFieldsToDraft_();
    const CliInfo& info = cliInfoFor(draft_.backend);
    // The directory and the launcher are copied, so the call keeps what it was given if the window
    // is edited or closed during the wait.
    const QString workingDir = draft_.workingDir;
    const auto launch = dependencies_.launchCliLogin;

    std::exception_ptr failure;
    try {
        co_await launch(info, workingDir);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Either way the opposite outcome is cleared. An old testOk_ would otherwise win in the shared
    // result box and hide this failure.
    if (failure) {
        testOk_.reset();
        testError_ = errorText(failure);
    } else {
        testError_.reset();
        testOk_ = cliLoginStartedText(info);
    }
    rebuild_();
}

} // namespace zelvo
