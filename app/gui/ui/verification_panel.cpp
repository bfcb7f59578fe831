/*
 * Shows the course of an owner verification and passes the owner's answers back to it. The
 * constructor builds the parts for all phases once; afterwards follow_ takes each state the
 * verification reports, sets tone and text, and shows just the parts that phase needs. A click
 * does not change the phase here: it disables the buttons concerned and calls the verification,
 * and the panel moves on when the next state arrives. Words that come from outside are stripped or
 * shortened and shown as plain text.
 */
#include "gui/ui/verification_panel.h"

#include "gui/ui/ui_kit.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace zelvo {
namespace {

using Phase = VerificationState::Phase;

constexpr int emojiPixels = 44;
// The width one emoji with its name takes: four of them stand in a row of the narrow window.
constexpr int tileWidth = 92;
// Seven tiles in rows of four give one row of four and one of three.
constexpr int rowLength = 4;
constexpr int emojiCount = 7;
// A cancel code comes from the other side: named, but never at any length.
constexpr int shownCodeLength = 64;

// Known codes get a sentence of their own; an unknown one is quoted in the closing sentence.
QString endedText(const VerificationState& state)
{
    const QString& code = state.cancelCode;
    if (code == OwnerVerification::mismatchCode)
        return QStringLiteral("⚠️ Die Emojis stimmten nicht überein — es wurde nichts verifiziert. Versuche es noch "
                              "einmal; stimmen sie wieder nicht, melde dich ab und ändere dein Passwort.");
    if (code == OwnerVerification::keyMismatchCode)
        return QStringLiteral("⚠️ Die Schlüssel stimmten nicht überein — es wurde nichts verifiziert. Versuche es "
                              "noch einmal; stimmen sie wieder nicht, melde dich ab und ändere dein Passwort.");
    if (code == OwnerVerification::timeoutCode)
        return QStringLiteral("Die Verifizierung hat zu lange gedauert und wurde abgebrochen. Starte sie bei Bedarf "
                              "neu.");
    if (code == OwnerVerification::stoppedCode)
        return QStringLiteral("Die Brücke wurde gestoppt — die Verifizierung ist abgebrochen.");
    // The same code is used whichever side cancelled, so the flag decides whether the owner's
    // device is named.
    if (code == OwnerVerification::userCode)
        return state.cancelledByOwner ? QStringLiteral("Die Verifizierung wurde auf deinem Gerät abgebrochen.")
                                      : QStringLiteral("Die Verifizierung wurde abgebrochen.");
    // A code of 70 characters shows its first 64 and an ellipsis, one of exactly 64 stays whole.
    const QString shown = code.size() > shownCodeLength ? code.left(shownCodeLength) + QChar(0x2026) : code;
    return state.cancelledByOwner ? QStringLiteral("Dein Gerät hat die Verifizierung beendet (%1).").arg(shown)
                                  : QStringLiteral("Die Verifizierung wurde beendet (%1).").arg(shown);
}

// The server's words, shown as plain text, without control characters and never at any length.
QString shownWords(const QString& words, qsizetype limit)
{
    // Filtering comes before cutting, so the limit counts only characters that are shown. isPrint
    // also turns down invisible format characters, such as those that reverse the writing
    // direction.
    QString shown;
    for (const QChar c : words)
        if (c.isPrint())
            shown += c;
    return shown.size() > limit ? shown.left(limit) + QChar(0x2026) : shown;
}

// The owner's device that asked, after „Gerät“: only its screen may the strings be compared with.
QString askingDevice(const VerificationState& state)
{
    // The result goes straight behind "Gerät" in the sentences of stateText, so it brings its own
    // leading space, or is empty when the device is unknown.
    const matrix::DeviceIdentity& device = state.device;
    if (device.deviceId.isEmpty())
        return {};
    const QString id = shownWords(device.deviceId, 32);
    const QString name = shownWords(device.displayName.trimmed(), 40);
    // Both values go into one call of arg: chained calls would replace a "%2" that happens to
    // stand in the device's name.
    return name.isEmpty() ? QStringLiteral(" ") + id : QStringLiteral(" „%1“ (%2)").arg(name, id);
}

QString stateText(const VerificationState& state)
{
    const QString device = askingDevice(state);
    switch (state.phase) {
    case Phase::waiting:
        return state.ownerAsked
            ? QStringLiteral("Dein Konto möchte die Brücke verifizieren. Warte auf dein Gerät%1…").arg(device)
                                : QStringLiteral("Die Anfrage ist in deinem Chat — nimm sie in deiner Matrix-App an.");
    case Phase::comparing:
        // As long as no code has arrived, the wording for emojis is used; only a code without
        // emojis switches to the numbers.
        return state.code && state.code->emoji.isEmpty()
            ? QStringLiteral("Vergleiche die Zahlen mit denen auf deinem Gerät%1: Stimmen sie in derselben "
                             "Reihenfolge überein?").arg(device)
            : QStringLiteral("Vergleiche die Emojis mit denen auf deinem Gerät%1: Stimmen sie in derselben "
                             "Reihenfolge überein?").arg(device);
    case Phase::confirmed:
        return QStringLiteral("Bestätigt — bestätige jetzt auch auf deinem Gerät%1…").arg(device);
    case Phase::done:
        return QStringLiteral("✅ Dein Konto ist jetzt verifiziert — deine Matrix-App zeigt die Brücke als verifiziert "
                              "an.");
    case Phase::cancelled:
        return endedText(state);
    case Phase::none:
        break;
    }
    return {};
}

// Whether the verification ended so that the owner should think about why.
bool warns(const VerificationState& state)
{
    // Only differing emojis or keys count as a warning; a timeout, a stop or a cancellation keeps
    // the panel neutral.
    return state.phase == Phase::cancelled && (state.cancelCode == OwnerVerification::mismatchCode ||
                                               state.cancelCode == OwnerVerification::keyMismatchCode);
}

QLabel* centred(const QString& objectName)
{
    auto* label = new QLabel;
    label->setObjectName(objectName);
    // Plain text keeps Qt from guessing at rich text and reading a label's content as markup.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

// The parts start without a parent and are adopted by the layouts below. Signals are connected
// only after they have been placed, and the current state is applied last.
VerificationPanel::VerificationPanel(OwnerVerification& verification, QWidget* parent)
    : QFrame(parent),
      verification_(verification),
      text_(new QLabel),
      emoji_(new QWidget),
      decimals_(centred(QStringLiteral("verificationDecimals"))),
      cancel_(ui::button(QStringLiteral("Abbrechen"), ui::ButtonKind::text, QStringLiteral("cancelVerificationButton"))),
      close_(ui::button(QStringLiteral("Schließen"), ui::ButtonKind::text, QStringLiteral("closeVerificationButton"))),
      mismatch_(ui::button(QStringLiteral("Stimmen nicht überein"), ui::ButtonKind::outlined,
                           QStringLiteral("mismatchButton"))),
      match_(ui::button(QStringLiteral("Stimmen überein"), ui::ButtonKind::primary, QStringLiteral("matchButton")))
{
    setObjectName(QStringLiteral("verificationPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(10);
    column->addWidget(ui::heading(QStringLiteral("Verifizierung mit deinem Konto")));
    text_->setObjectName(QStringLiteral("verificationText"));
    text_->setTextFormat(Qt::PlainText); // a cancel code comes from the other side
    text_->setWordWrap(true);
    column->addWidget(text_);

    emoji_->setObjectName(QStringLiteral("verificationEmoji"));
    auto* rows = new QVBoxLayout(emoji_);
    rows->setContentsMargins(0, 4, 0, 4);
    rows->setSpacing(10);
    QHBoxLayout* row = nullptr;
    for (int i = 0; i < emojiCount; ++i) {
        // A new row starts at tiles 0 and 4. The stretch added here and the one after tiles 3 and
        // 6 centre the row between them, so the shorter second row stands in the middle.
        if (i % rowLength == 0) {
            row = new QHBoxLayout;
            row->setSpacing(8);
            row->addStretch(1);
            rows->addLayout(row);
        }
        auto* tile = new QWidget;
        tile->setFixedWidth(tileWidth);
        auto* stack = new QVBoxLayout(tile);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(2);
        const Tile shown{centred(QStringLiteral("emojiSymbol")), centred(QStringLiteral("emojiName"))};
        QFont big = shown.symbol->font();
        big.setPixelSize(emojiPixels);
        shown.symbol->setFont(big);
        stack->addWidget(shown.symbol);
        stack->addWidget(shown.name);
        row->addWidget(tile);
        if (i % rowLength == rowLength - 1 || i == emojiCount - 1)
            row->addStretch(1);
        tiles_.append(shown);
    }
    column->addWidget(emoji_);

    QFont digits = decimals_->font();
    digits.setPixelSize(30);
    digits.setWeight(QFont::DemiBold);
    decimals_->setFont(digits);
    column->addWidget(decimals_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addWidget(cancel_);
    buttons->addWidget(close_);
    buttons->addStretch(1);
    buttons->addWidget(mismatch_);
    buttons->addWidget(match_);
    column->addLayout(buttons);

    connect(match_, &QPushButton::clicked, this, [this] { answer_(&OwnerVerification::confirmMatch); });
    connect(mismatch_, &QPushButton::clicked, this, [this] { answer_(&OwnerVerification::reportMismatch); });
    // Disabled at once, so that a second click cannot cancel again before the verification has
    // answered; follow_ sets the button anew with the next state.
    connect(cancel_, &QPushButton::clicked, this, [this] {
        ui::enable(cancel_, false);
        verification_.cancel();
    });
    // Closing only hides the panel. The next state with a phase other than `none` brings it back.
    connect(close_, &QPushButton::clicked, this, &QWidget::hide);

    // Picks up a verification already under way when the panel is built, as the signal only tells
    // of later changes.
    follow_(verification.state());
    connect(&verification, &OwnerVerification::changed, this, &VerificationPanel::follow_);
}

// Derives the whole panel from one state, so states may come in whatever order and no part depends
// on the phase before.
void VerificationPanel::follow_(const VerificationState& state)
{
    if (state.phase == Phase::none) {
        hide();
        return;
    }
    // The code stays visible after the owner has confirmed here, since it may still be needed for
    // comparing on the other device; the answer buttons go by the stricter `answering`.
    const bool comparing = state.phase == Phase::comparing || state.phase == Phase::confirmed;
    // An empty tone matches neither tone rule and so brings back the panel's base colours after a
    // warning or a success.
    ui::setStyleProperty(this, "tone",
                         warns(state)                     ? QStringLiteral("warning")
                             : state.phase == Phase::done ? QStringLiteral("success")
                                                          : QString());
    text_->setText(stateText(state));
    if (comparing && state.code)
        showCode_(*state.code);
    const bool answering = state.phase == Phase::comparing;
    // Pairs each part with whether this state wants it. While comparing seven emojis, emoji_,
    // match_ and mismatch_ are wanted and decimals_ and cancel_ are not. In the phases without an
    // answer, running() decides between cancel_ and close_, so one of them is there.
    const std::pair<QWidget*, bool> parts[] = {
        {emoji_, comparing && state.code && !state.code->emoji.isEmpty()},
        {decimals_, comparing && state.code && state.code->emoji.isEmpty()},
        {match_, answering},
        {mismatch_, answering},
        {cancel_, state.running() && !answering},
        {close_, !state.running()},
    };
    // Parts that go are hidden before those that come: the window keeps the widest its layout asked
    // for, even for a moment.
    for (const auto& [part, wanted] : parts)
        if (!wanted)
            part->hide();
    for (const auto& [part, wanted] : parts)
        if (wanted)
            part->show();
    // Undoes the disabling done by a click in an earlier phase or verification; otherwise the
    // buttons would come back greyed out.
    ui::enable(match_, answering);
    ui::enable(mismatch_, answering);
    ui::enable(cancel_, state.running());
    // Shown without a parent, it would become a window of its own; within one it shows with it.
    if (parentWidget())
        show();
}

void VerificationPanel::showCode_(const matrix::ShortAuthString& code)
{
    // One size for all names, the largest at which the longest fits under its emoji.
    QFont nameFont = font();
    nameFont.setPointSizeF(nameFont.pointSizeF() * 0.88);
    // Measures with the current nameFont on each call, as the loop below shrinks it. A code
    // without emojis measures 0 and leaves the size alone.
    const auto widest = [&] {
        const QFontMetricsF metrics(nameFont);
        qreal width = 0;
        for (const matrix::VerificationEmoji& emoji : code.emoji)
            width = std::max(width, metrics.horizontalAdvance(emoji.germanName));
        return width;
    };
    // Steps down by half a point until the longest name fits into 92 pixels or the size is no
    // longer above 6. From a 10 pt font it starts at 8.8 and ends at 5.8 at the latest, so a very
    // long name may still be too wide.
    while (widest() > tileWidth && nameFont.pointSizeF() > 6)
        nameFont.setPointSizeF(nameFont.pointSizeF() - 0.5);

    // Goes by the tiles, not by the code: surplus tiles are emptied, and emojis beyond the seventh
    // are not shown.
    for (qsizetype i = 0; i < tiles_.size(); ++i) {
        const bool shown = i < code.emoji.size();
        tiles_[i].symbol->setText(shown ? code.emoji[i].symbol : QString());
        tiles_[i].name->setText(shown ? code.emoji[i].germanName : QString());
        tiles_[i].name->setFont(nameFont);
        // Hides the tile around both labels, so that its fixed width does not leave a hole in the
        // row.
        tiles_[i].symbol->parentWidget()->setVisible(shown);
    }
    // Filled in for emoji codes too; follow_ shows the numbers only when the code has no emojis.
    decimals_->setText(QStringLiteral("%1   %2   %3").arg(code.decimals[0]).arg(code.decimals[1]).arg(code.decimals[2]));
}

// Takes the verification's method to call, so that both answers share the same locking.
void VerificationPanel::answer_(void (OwnerVerification::*answer)())
{
    // Both buttons are locked before the call, so only one answer can be given. Should the call
    // report a new state right away, follow_ has the last word on them; locking afterwards would
    // override it.
    ui::enable(match_, false);
    ui::enable(mismatch_, false);
    (verification_.*answer)();
}

} // namespace zelvo
