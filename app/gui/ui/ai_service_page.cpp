/*
 * Lets the user pick an AI backend, edit what that kind needs, test it and save it. Text edits
 * land untrimmed in typed_, while the kind and the continue switch go straight to draft_;
 * applyFieldsToDraft_ brings the two together and has to run before the draft is read for
 * comparing, saving, testing or logging in. Choosing another kind replaces the widgets between the
 * combo box and the button row. The asynchronous operations hold a witness of lifeline_ and check
 * it after suspending, because the page may be deleted meanwhile.
 */
#include "gui/ui/ai_service_page.h"

#include "common/errors.h"
#include "core/platform/platform_texts.h"
#include "gui/ui/backend_hints.h"
#include "gui/ui/chevron_combo_box.h"
#include "gui/ui/permissions_page.h"
#include "gui/ui/theme.h"
#include "gui/ui/toggle_switch.h"
#include "gui/ui/ui_icons.h"
#include "gui/ui/ui_kit.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelvo {
namespace {

bool isCliKind(BackendKind kind)
{
    return kind == BackendKind::claudeCli || kind == BackendKind::codexCli || kind == BackendKind::geminiCli;
}

// A kind that neither this nor isCliKind accepts gets the Ollama fields in makeKindFields_, so a
// new API or CLI kind has to be listed in one of them.
bool isApiKind(BackendKind kind)
{
    return kind == BackendKind::anthropicApi || kind == BackendKind::openAi || kind == BackendKind::gemini;
}

// Widgets made after the page stand last in the tab order; this moves `block` and the widgets in it
// that take the focus, in their order, right after `before`, and returns the last one moved.
QWidget* followInTabOrder(QWidget* before, QWidget* block)
{
    // Collected first, because setTabOrder rewires the very chain that the loop below walks.
    QList<QWidget*> moved;
    if (block->focusPolicy() != Qt::NoFocus)
        moved << block;
    // Relies on the block's widgets standing together in the focus chain; the walk ends at the
    // first widget outside the block.
    for (QWidget* next = block->nextInFocusChain(); block->isAncestorOf(next); next = next->nextInFocusChain())
        if (next->focusPolicy() != Qt::NoFocus)
            moved << next;
    // Each moved widget becomes the anchor for the next: with `before` A and moved x, y, the calls
    // are (A, x) and (x, y), giving A, x, y. With nothing to move, the caller gets its own
    // `before` back.
    for (QWidget* widget : moved) {
        QWidget::setTabOrder(before, widget);
        before = widget;
    }
    return before;
}

} // namespace

// draft_ starts as a copy, so edits stay out of the settings record until save() has stored them.
// typed_ holds the raw text, which outlives the line edits that show it.
AiServicePage::AiServicePage(BridgeSettings& settings, const SettingsWindow::Dependencies& dependencies,
                             QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      draft_(settings),
      dependencies_(dependencies),
      typed_{settings.currentApiKey().value_or(QString()), settings.model, settings.workingDir, settings.ollamaUrl},
      column_(ui::sectionColumn(this))
{
    auto* kinds = new ChevronComboBox;
    kinds->setObjectName(QStringLiteral("backendCombo"));
    for (BackendKind kind : allBackendKinds)
        kinds->addItem(BackendKindLabel::label(kind), int(kind));
    // Selected before the signal is connected: changeKind_ uses the outcome box and the button
    // row, which do not exist yet.
    kinds->setCurrentIndex(kinds->findData(int(draft_.backend)));
    connect(kinds, &QComboBox::currentIndexChanged, this, [this, kinds](int index) {
        const QVariant kind = kinds->itemData(index);
        // An index without an item, such as -1, yields an invalid QVariant; the current kind is
        // then kept.
        changeKind_(kind.isValid() ? BackendKind(kind.toInt()) : draft_.backend);
    });
    column_->addWidget(kinds);
    kinds_ = kinds;

    buttons_ = new QHBoxLayout;
    buttons_->setSpacing(10);
    test_ = ui::button(QStringLiteral("Verbindung testen"), ui::ButtonKind::outlined, QStringLiteral("testButton"));
    connect(test_, &QPushButton::clicked, this, [this] { testConnection_(); });
    buttons_->addWidget(test_);
    buttons_->addStretch(1);
    column_->addLayout(buttons_);
    buildTestResult_(column_);

    // Comes last, because it inserts below kinds_ and into buttons_.
    showKindFields_();
}

void AiServicePage::buildTestResult_(QVBoxLayout* column)
{
    outcomeBox_ = new QFrame;
    outcomeBox_->setObjectName(QStringLiteral("testResultBox"));
    auto* row = new QHBoxLayout(outcomeBox_);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(10);
    outcomeIcon_ = new QLabel;
    outcomeIcon_->setObjectName(QStringLiteral("testResultIcon"));
    row->addWidget(outcomeIcon_, 0, Qt::AlignTop);
    outcomeText_ = new QLabel;
    outcomeText_->setObjectName(QStringLiteral("testResultText"));
    outcomeText_->setWordWrap(true);
    outcomeText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(outcomeText_, 1);
    // Hidden explicitly, so that showing the page does not show the empty box; showOutcome_ brings
    // it up.
    outcomeBox_->hide();
    column->addWidget(outcomeBox_);
}

void AiServicePage::showKindFields_()
{
    // An input of the kind that goes keeps the focus, with its cursor, when the next kind has one of
    // its name.
    QString focusName;
    // -1 means that no line edit had the focus; 0 is a real cursor position.
    int cursor = -1;
    if (kindFields_) {
        // Asks the window for its focus widget, which it remembers even while it is not the active
        // window.
        if (QWidget* focused = window()->focusWidget(); focused && kindFields_->isAncestorOf(focused)) {
            focusName = focused->objectName();
            if (auto* edit = qobject_cast<QLineEdit*>(focused))
                cursor = edit->cursorPosition();
        }
        kindFields_->hide();
        // Deleted at once rather than later: the calls come from the constructor and the combo
        // box, not from a widget inside these fields.
        delete kindFields_;
    }
    // Only CLI kinds create this button, so the pointer is null for the others and deleting it
    // does nothing. Resetting it keeps the next call from deleting the same button twice.
    delete agentLogIn_;
    agentLogIn_ = nullptr;

    // Shown now, not once the event loop runs, as a layout would show what it is given.
    kindFields_ = makeKindFields_();
    // Looks the combo box up instead of assuming a fixed index: if it is item 0, the fields go in
    // at 1 and the button row moves down.
    column_->insertWidget(column_->indexOf(kinds_) + 1, kindFields_);
    kindFields_->show();
    // The resulting tab order is the combo box, the kind's fields, the login button if there is
    // one, then the test button. `last` is the combo box itself when no field takes the focus.
    QWidget* last = followInTabOrder(kinds_, kindFields_);
    if (isCliKind(draft_.backend)) {
        agentLogIn_ = ui::button(cliInfoFor(draft_.backend).loginLabel, ui::ButtonKind::outlined,
                                 QStringLiteral("cliLoginButton"));
        agentLogIn_->setIcon(icons::logIn(theme::primary));
        connect(agentLogIn_, &QPushButton::clicked, this, [this] { logInToAgent_(); });
        buttons_->insertWidget(0, agentLogIn_);
        agentLogIn_->show();
        followInTabOrder(last, agentLogIn_);
    }

    // Matching goes by object name: going from an API kind to Ollama keeps the focus in
    // modelField, which both have, while apiKeyField finds no partner and the focus is not set
    // here.
    auto* target = focusName.isEmpty() ? nullptr : kindFields_->findChild<QWidget*>(focusName);
    if (target && target->isEnabled()) {
        target->setFocus(Qt::OtherFocusReason);
        if (auto* edit = qobject_cast<QLineEdit*>(target); edit && cursor >= 0)
            edit->setCursorPosition(cursor);
    }
}

// Builds the fields for draft_.backend without a parent; showKindFields_ inserts the result into
// the layout, which gives it one, and deletes it at the next change. The model text is shared, so
// it carries over from one kind to another.
QWidget* AiServicePage::makeKindFields_()
{
    auto* fields = new QWidget;
    QVBoxLayout* column = ui::sectionColumn(fields);
    const BackendKind kind = draft_.backend;
    if (isCliKind(kind)) {
        const CliInfo& info = cliInfoFor(kind);
        column->addWidget(ui::hintBox(cliHint(info)));
        QLineEdit* dir = ui::field(column, QStringLiteral("Arbeitsverzeichnis"), QStringLiteral("workingDirField"));
        dir->setPlaceholderText(exampleWorkingDir());
        bindField_(dir, typed_.workingDir);
        if (info.supportsContinue) {
            ToggleSwitch* resume = ui::switchRow(column, QStringLiteral("Letzte Session fortsetzen (--continue)"),
                                                 QString(), QStringLiteral("continueSwitch"), true);
            // Set before connecting, so showing the stored value does not count as a change.
            resume->setChecked(draft_.continueSession);
            connect(resume, &ToggleSwitch::clicked, this, [this](bool on) {
                draft_.continueSession = on;
                Q_EMIT changed();
            });
        }
        if (kind == BackendKind::claudeCli) {
            auto* permissions = new PermissionsPage(draft_);
            connect(permissions, &PermissionsPage::changed, this, &AiServicePage::changed);
            column->addWidget(permissions);
        } else {
            column->addWidget(ui::hintBox(cliNoActionsHint(info)));
        }
    } else if (isApiKind(kind)) {
        column->addWidget(ui::hintBox(apiKeyHint(kind)));
        QLineEdit* key = ui::field(column, QStringLiteral("API-Key"), QStringLiteral("apiKeyField"));
        key->setEchoMode(QLineEdit::Password);
        bindField_(key, typed_.apiKey);
        QLineEdit* model = ui::field(column, QStringLiteral("Modell (optional)"), QStringLiteral("modelField"));
        model->setPlaceholderText(defaultModel(kind));
        bindField_(model, typed_.model);
    } else {
        column->addWidget(ui::hintBox(ollamaHint()));
        QLineEdit* url = ui::field(column, QStringLiteral("Ollama-URL"), QStringLiteral("ollamaUrlField"));
        url->setPlaceholderText(BridgeSettings::defaultOllamaUrl);
        bindField_(url, typed_.ollamaUrl);
        QLineEdit* model = ui::field(column, QStringLiteral("Modell"), QStringLiteral("modelField"));
        model->setPlaceholderText(defaultModel(kind));
        bindField_(model, typed_.model);
    }
    return fields;
}

// The lambda keeps a reference to `value`, so it must live as long as the page, as the members of
// typed_ do; a local variable would dangle. The text is set before connecting, so that filling the
// field emits no changed().
void AiServicePage::bindField_(QLineEdit* edit, QString& value)
{
    edit->setText(value);
    connect(edit, &QLineEdit::textChanged, this, [this, &value](const QString& text) {
        value = text;
        Q_EMIT changed();
    });
}

// Trims into the draft only, leaving the text on screen as typed: "  abc " is stored as "abc". A
// key of nothing but spaces becomes nullopt, meaning no key. The key is filed under the kind that
// draft_.backend names at that moment.
void AiServicePage::applyFieldsToDraft_()
{
    const QString key = typed_.apiKey.trimmed();
    draft_.setCurrentApiKey(key.isEmpty() ? std::nullopt : std::optional<QString>(key));
    draft_.model = typed_.model.trimmed();
    draft_.workingDir = typed_.workingDir.trimmed();
    draft_.ollamaUrl = typed_.ollamaUrl.trimmed();
}

const BridgeSettings& AiServicePage::draft()
{
    applyFieldsToDraft_();
    return draft_;
}

// Compares after trimming, so spaces added around a value do not count as a difference.
bool AiServicePage::differsFrom(const BridgeSettings& running)
{
    return draft().backendSetup() != running.backendSetup();
}

void AiServicePage::changeKind_(BackendKind kind)
{
    // The key on screen belongs to the kind that is still selected.
    applyFieldsToDraft_();
    draft_.backend = kind;
    // Read after the switch, since currentApiKey goes by the selected backend, and before the
    // fields are rebuilt, since they copy their text from typed_. Otherwise the new kind would
    // show the previous kind's key.
    typed_.apiKey = draft_.currentApiKey().value_or(QString());
    // An earlier test result says nothing about the new kind.
    showOutcome_(std::nullopt);
    showKindFields_();
    Q_EMIT changed();
}

// Stores a copy of the record that carries the draft's backend setup, and resolves to whether
// storing succeeded.
QCoro::Task<bool> AiServicePage::save()
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    applyFieldsToDraft_();
    // Taken before suspending, so the assignment after the save does not go through a page that
    // may be gone.
    BridgeSettings& settings = settings_;
    // The record takes the draft only once it is stored: until then it still says what is saved.
    BridgeSettings saved = settings;
    // Fixes what is being saved: edits made while storing runs stay in the draft and are not taken
    // into the record.
    saved.backendSetup() = draft_.backendSetup();
    try {
        co_await saved.save();
    } catch (...) {
        co_return false; // no message; the notice that would confirm the save stays away
    }
    // Copies back only the backend setup, so changes made to the record's other parts during the
    // save survive. This happens even if the page is gone; only the notice depends on it.
    settings.backendSetup() = saved.backendSetup();
    if (alive)
        Q_EMIT notice(QStringLiteral("Einstellungen gespeichert"));
    co_return true;
}

void AiServicePage::showOutcome_(const std::optional<Outcome>& outcome)
{
    if (!outcome) {
        outcomeBox_->hide();
        return;
    }
    ui::setStyleProperty(outcomeBox_, "outcome", outcome->ok ? QStringLiteral("ok") : QStringLiteral("error"));
    outcomeIcon_->setPixmap(outcome->ok ? icons::check(theme::stateColor(BridgeState::running))
                                        : icons::error(theme::stateColor(BridgeState::error)));
    outcomeText_->setText(outcome->text);
    outcomeBox_->show();
}

QCoro::Task<void> AiServicePage::testConnection_()
{
    // A second call during a running test returns here, so two results cannot compete for the box.
    if (testing_)
        co_return;
    const base::Lifeline::Witness alive = lifeline_.witness();
    applyFieldsToDraft_();
    testing_ = true;
    ui::setBusy(test_, true);
    showOutcome_(std::nullopt);

    // The failure is kept rather than shown in the handler, because members may be touched only
    // after the check of `alive` below.
    std::exception_ptr failure;
    try {
        // The backend lives in the coroutine until verify() has ended. An exception from creating
        // it is reported just like a failed check.
        const std::unique_ptr<Backend> backend = dependencies_.makeBackend(draft_);
        co_await backend->verify();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    // Reset on success and on failure alike; otherwise the button would stay busy and later clicks
    // would be ignored.
    testing_ = false;
    ui::setBusy(test_, false);
    if (failure)
        showOutcome_(Outcome{false, errorText(failure)});
    else
        showOutcome_(Outcome{true, QStringLiteral("Verbindung OK — der Dienst ist erreichbar.")});
}

QCoro::Task<void> AiServicePage::logInToAgent_()
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    applyFieldsToDraft_();
    // Looked up before suspending, so the message names the CLI that was launched even if another
    // kind is selected by then.
    const CliInfo& info = cliInfoFor(draft_.backend);
    const QString workingDir = draft_.workingDir;
    // The directory and the launcher are copied into the coroutine, so the running launch does not
    // depend on the page's members.
    const auto launch = dependencies_.launchCliLogin;

    std::exception_ptr failure;
    try {
        co_await launch(info, workingDir);
    } catch (...) {
        failure = std::current_exception();
    }
    // If the page is gone, the outcome is dropped, since the box that would show it went with the
    // page.
    if (!alive)
        co_return;
    if (failure)
        showOutcome_(Outcome{false, errorText(failure)});
    else
        showOutcome_(Outcome{true, cliLoginStartedText(info)});
}

} // namespace zelvo
