#include "window_fixture.h"

#include "matrix/matrix_error.h"
#include "fake_verifier.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QPointer>

using namespace zelvo;
using namespace zelvo::test;

namespace {

const QString owner = QStringLiteral("@anna:localhost");
const QString ownerChat = QStringLiteral("!chat:localhost");

// The window while the owner verifies the AI account by emoji; the owner's side is played by a fake
// verifier attached as a run of the bridge attaches its own.
class VerificationTest : public WindowTest {
protected:
    void SetUp() override { provisionSettings(); }

    void TearDown() override
    {
        bridge.ownerVerification().detach();
        WindowTest::TearDown();
    }

    void attach(std::optional<QString> chat = ownerChat)
    {
        bridge.ownerVerification().attach(verifier, owner, [chat] { return chat; });
    }

    OwnerVerification& verification() { return bridge.ownerVerification(); }

    // The owner's device asks and shows `code`: the panel is on the emoji.
    void compare(const matrix::ShortAuthString& code = FakeVerifier::emojiCode({34, 35, 14, 11, 36, 37, 44}))
    {
        verifier.ownerAsks();
        verifier.showCode(code);
    }

    // The emoji on screen with their names, in order, as "symbol name".
    QStringList emojiShown() const
    {
        const QList<QLabel*> symbols = window->findChildren<QLabel*>("emojiSymbol");
        const QList<QLabel*> names = window->findChildren<QLabel*>("emojiName");
        QStringList shown;
        for (qsizetype i = 0; i < symbols.size() && i < names.size(); ++i)
            if (symbols[i]->isVisibleTo(window.get()))
                shown << symbols[i]->text() + ' ' + names[i]->text();
        return shown;
    }

    // The buttons of the panel on screen, by name.
    QStringList panelButtons() const
    {
        QStringList shownButtons;
        for (const char* name : {"cancelVerificationButton", "closeVerificationButton", "mismatchButton", "matchButton"})
            if (shown(name))
                shownButtons << name;
        return shownButtons;
    }

    QString tone() const { return find("verificationPanel")->property("tone").toString(); }

    FakeVerifier verifier;
};

const QString waitingText =
    QStringLiteral("Dein Konto möchte die Brücke verifizieren. Warte auf dein Gerät „Telefon“ (OWNERPHONE)…");
const QString compareText = QStringLiteral("Vergleiche die Emojis mit denen auf deinem Gerät „Telefon“ (OWNERPHONE): "
                                           "Stimmen sie in derselben Reihenfolge überein?");
const QString confirmedText = QStringLiteral("Bestätigt — bestätige jetzt auch auf deinem Gerät „Telefon“ (OWNERPHONE)…");
const QString doneText =
    QStringLiteral("✅ Dein Konto ist jetzt verifiziert — deine Matrix-App zeigt die Brücke als verifiziert an.");

TEST_F(VerificationTest, TheOwnersRequestGoesFromWaitingOverTheEmojiToDone)
{
    attach();
    open();
    EXPECT_FALSE(shown("verificationPanel"));

    verifier.ownerAsks();
    ASSERT_TRUE(shown("verificationPanel"));
    EXPECT_EQ(verifier.calls, QStringList{"accept"});
    EXPECT_EQ(textOf("verificationText"), waitingText);
    EXPECT_EQ(panelButtons(), QStringList{"cancelVerificationButton"});
    EXPECT_FALSE(shown("verificationEmoji"));

    verifier.showCode(FakeVerifier::emojiCode({34, 35, 14, 11, 36, 37, 44}));
    EXPECT_EQ(textOf("verificationText"), compareText);
    EXPECT_EQ(emojiShown(), QStringList({"🔧 Schraubenschlüssel", "🎅 Weihnachtsmann", "🦋 Schmetterling",
                                         "🐢 Schildkröte", "👍 Daumen Hoch", "☂️ Regenschirm", "📎 Büroklammer"}));
    EXPECT_FALSE(shown("verificationDecimals"));
    EXPECT_EQ(panelButtons(), QStringList({"mismatchButton", "matchButton"}));
    EXPECT_EQ(textOf("matchButton"), "Stimmen überein");
    EXPECT_EQ(textOf("mismatchButton"), "Stimmen nicht überein");

    click("matchButton");
    EXPECT_EQ(verifier.calls, QStringList({"accept", "confirmMatch"}));
    EXPECT_EQ(textOf("verificationText"), confirmedText);
    EXPECT_EQ(emojiShown().size(), 7) << "the emoji stay for the other screen";
    EXPECT_EQ(panelButtons(), QStringList{"cancelVerificationButton"});

    verifier.finish();
    EXPECT_EQ(textOf("verificationText"), doneText);
    EXPECT_EQ(tone(), "success");
    EXPECT_TRUE(emojiShown().isEmpty());
    EXPECT_EQ(panelButtons(), QStringList{"closeVerificationButton"});

    click("closeVerificationButton");
    EXPECT_FALSE(shown("verificationPanel"));
}

// Only the asking device's screen may the emoji be compared with, so it is named — in the words the
// server gave, which are tamed: no control characters, no length without end.
TEST_F(VerificationTest, TheAskingDeviceIsNamedTamed)
{
    struct Case {
        const char* what;
        matrix::DeviceIdentity device;
        QString named;
    };
    const QString longName(200, QLatin1Char('x'));
    const QList<Case> cases = {
        {"no name", {owner, QStringLiteral("ABCDEF"), {}}, QStringLiteral(" ABCDEF")},
        {"controls", {owner, QStringLiteral("AB\nCD"), QStringLiteral("Mein\u202eTelefon\r\n")},
         QStringLiteral(" „MeinTelefon“ (ABCD)")},
        {"long", {owner, QStringLiteral("ID"), longName},
         QStringLiteral(" „%1…“ (ID)").arg(QString(40, QLatin1Char('x')))},
    };
    attach();
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Q_EMIT verifier.requestArrived(c.device);
        EXPECT_EQ(textOf("verificationText"),
                  QStringLiteral("Dein Konto möchte die Brücke verifizieren. Warte auf dein Gerät%1…").arg(c.named));
        verifier.end(QStringLiteral("m.user"), true);
    }
}

// Devices that show no emoji compare three numbers.
TEST_F(VerificationTest, WithoutEmojiTheNumbersAreCompared)
{
    attach();
    open();
    matrix::ShortAuthString numbers;
    numbers.decimals = {1001, 4711, 9191};
    compare(numbers);
    EXPECT_EQ(textOf("verificationText"),
              "Vergleiche die Zahlen mit denen auf deinem Gerät „Telefon“ (OWNERPHONE): Stimmen sie in derselben "
              "Reihenfolge überein?");
    EXPECT_TRUE(shown("verificationDecimals"));
    EXPECT_EQ(textOf("verificationDecimals"), "1001   4711   9191");
    EXPECT_FALSE(shown("verificationEmoji"));
    EXPECT_EQ(panelButtons(), QStringList({"mismatchButton", "matchButton"}));
}

// Each button asks its one thing of the verifier, once however often it is clicked: the verifier may
// tell of the outcome only later.
TEST_F(VerificationTest, EachButtonCallsItsVerifierMethodOnce)
{
    struct Case {
        const char* name;
        std::function<void()> reach;
        const char* button;
        QString call;
    };
    const Case cases[] = {
        {"match", [&] { compare(); }, "matchButton", "confirmMatch"},
        {"mismatch", [&] { compare(); }, "mismatchButton", "reportMismatch"},
        {"cancel while waiting", [&] { verifier.ownerAsks(); }, "cancelVerificationButton", "cancel"},
        {"cancel once confirmed",
         [&] {
             compare();
             click("matchButton");
         },
         "cancelVerificationButton", "cancel"},
    };
    attach();
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.reach();
        verifier.calls.clear();
        click(c.button);
        click(c.button);
        QCoreApplication::processEvents();
        EXPECT_EQ(verifier.calls, QStringList{c.call});
        verifier.end(OwnerVerification::userCode, false); // the verifier tells of the end
    }
}

// Every way a verification ends has its own words; a mismatch warns.
TEST_F(VerificationTest, EachEndSaysWhy)
{
    const QString hostileCode = "<b>" + QString(5000, 'x') + "</b>";
    struct Case {
        const char* name;
        std::function<void()> end;
        QString text;
        QString tone;
    };
    const QString mismatchText = "⚠️ Die Emojis stimmten nicht überein — es wurde nichts verifiziert. Versuche es "
                                 "noch einmal; stimmen sie wieder nicht, melde dich ab und ändere dein Passwort.";
    const Case cases[] = {
        {"time-out on the other side", [&] { verifier.end("m.timeout", true); },
         "Die Verifizierung hat zu lange gedauert und wurde abgebrochen. Starte sie bei Bedarf neu.", ""},
        {"time-out here", [&] { verifier.end("m.timeout", false); },
         "Die Verifizierung hat zu lange gedauert und wurde abgebrochen. Starte sie bei Bedarf neu.", ""},
        {"mismatch on the other side", [&] { verifier.end("m.mismatched_sas", true); }, mismatchText, "warning"},
        {"mismatch here",
         [&] {
             click("mismatchButton");
             verifier.end("m.mismatched_sas", false);
         },
         mismatchText, "warning"},
        {"keys did not match", [&] { verifier.end("m.key_mismatch", false); },
         "⚠️ Die Schlüssel stimmten nicht überein — es wurde nichts verifiziert. Versuche es noch einmal; stimmen "
         "sie wieder nicht, melde dich ab und ändere dein Passwort.",
         "warning"},
        {"cancelled on the owner's device", [&] { verifier.end("m.user", true); },
         "Die Verifizierung wurde auf deinem Gerät abgebrochen.", ""},
        {"cancelled here", [&] { verifier.end("m.user", false); }, "Die Verifizierung wurde abgebrochen.", ""},
        {"the bridge stopped",
         [&] {
             verification().detach();
             attach();
         },
         "Die Brücke wurde gestoppt — die Verifizierung ist abgebrochen.", ""},
        {"another code from the owner's device", [&] { verifier.end("m.unknown_method", true); },
         "Dein Gerät hat die Verifizierung beendet (m.unknown_method).", ""},
        {"another code here", [&] { verifier.end("m.unexpected_message", false); },
         "Die Verifizierung wurde beendet (m.unexpected_message).", ""},
        {"a code of any length and markup", [&] { verifier.end(hostileCode, true); },
         "Dein Gerät hat die Verifizierung beendet (" + hostileCode.left(64) + "…).", ""},
    };
    attach();
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        compare();
        c.end();
        ASSERT_TRUE(shown("verificationPanel"));
        EXPECT_EQ(textOf("verificationText"), c.text);
        EXPECT_EQ(find<QLabel>("verificationText")->textFormat(), Qt::PlainText);
        EXPECT_EQ(tone(), c.tone);
        EXPECT_TRUE(emojiShown().isEmpty());
        EXPECT_EQ(panelButtons(), QStringList{"closeVerificationButton"});
    }
}

// The window is 460 pixels wide: four emoji stand in a row, large, and every German name of the table
// fits whole under its emoji, even seven of the longest, without widening the window.
TEST_F(VerificationTest, EveryNameFitsUnderItsEmojiInTheNarrowWindow)
{
    attach();
    open();
    window->resize(460, 720);
    QList<QList<int>> codes{{34, 34, 34, 34, 34, 34, 34}};
    for (int first = 0; first < 64; first += 7)
        codes.append({first, (first + 1) % 64, (first + 2) % 64, (first + 3) % 64, (first + 4) % 64,
                      (first + 5) % 64, (first + 6) % 64});
    verifier.ownerAsks();
    for (const auto& numbers : codes) {
        verifier.showCode(FakeVerifier::emojiCode(numbers));
        QCoreApplication::processEvents();
        QWidget* panel = find("verificationPanel");
        EXPECT_EQ(window->width(), 460) << "the window was widened";
        EXPECT_LE(panel->geometry().right(), window->width());
        for (QLabel* symbol : window->findChildren<QLabel*>("emojiSymbol"))
            EXPECT_GE(symbol->font().pixelSize(), 40);
        for (QLabel* name : window->findChildren<QLabel*>("emojiName")) {
            SCOPED_TRACE(name->text().toStdString());
            EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->width());
            EXPECT_GE(name->font().pointSizeF(), 6.5);
            EXPECT_GE(name->mapTo(panel, QPoint(0, 0)).x(), 0);
            EXPECT_LE(name->mapTo(panel, QPoint(name->width(), 0)).x(), panel->width());
        }
    }
}

// A verification that runs while the window is closed is there, in the state it reached, when the
// window is opened again.
TEST_F(VerificationTest, AVerificationThatEndedWhileTheWindowWasClosedShowsItsEnd)
{
    attach();
    open();
    window->hide();
    compare();
    verifier.end("m.timeout", true);
    window->show();
    ASSERT_TRUE(shown("verificationPanel"));
    EXPECT_EQ(textOf("verificationText"),
              "Die Verifizierung hat zu lange gedauert und wurde abgebrochen. Starte sie bei Bedarf neu.");
}

// A new verification after one that ended, the panel closed or not, starts afresh: its answers can be
// given again.
TEST_F(VerificationTest, ASecondRequestStartsAfresh)
{
    attach();
    open();
    compare();
    click("mismatchButton");
    verifier.end("m.mismatched_sas", false);
    click("closeVerificationButton");
    ASSERT_FALSE(shown("verificationPanel"));

    verifier.ownerAsks();
    ASSERT_TRUE(shown("verificationPanel"));
    EXPECT_EQ(textOf("verificationText"), waitingText);
    EXPECT_EQ(tone(), "");
    verifier.showCode(FakeVerifier::emojiCode({1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(button("matchButton")->isEnabled());
    EXPECT_TRUE(button("mismatchButton")->isEnabled());
    verifier.calls.clear();
    click("matchButton");
    EXPECT_EQ(verifier.calls, QStringList{"confirmMatch"});
}

// The bridge stops while the emoji are on screen: they go, and so do the answers.
TEST_F(VerificationTest, TheBridgeStoppedWhileTheEmojiShow)
{
    attach();
    open();
    compare();
    verification().detach();
    EXPECT_EQ(textOf("verificationText"), "Die Brücke wurde gestoppt — die Verifizierung ist abgebrochen.");
    EXPECT_TRUE(emojiShown().isEmpty());
    EXPECT_EQ(panelButtons(), QStringList{"closeVerificationButton"});
    verifier.calls.clear();
    button("matchButton")->click();
    EXPECT_TRUE(verifier.calls.isEmpty());
}

// The window goes for good while a verification runs; what follows reaches no part of it (ASan
// reports one that was).
TEST_F(VerificationTest, AVerificationGoesOnAfterTheWindowIsGone)
{
    attach();
    open();
    verifier.ownerAsks();
    window.reset();
    verifier.showCode(FakeVerifier::emojiCode({1, 2, 3, 4, 5, 6, 7}));
    verification().confirmMatch();
    verifier.finish();
    QCoreApplication::processEvents();
    EXPECT_EQ(verification().state().phase, VerificationState::Phase::done);
    EXPECT_EQ(verifier.calls, QStringList({"accept", "confirmMatch"}));
}

// The dashboard says whether the owner is verified, and offers the verification while not.
TEST_F(VerificationTest, TheDashboardShowsTheOwnersTrust)
{
    struct Case {
        const char* name;
        std::optional<matrix::IdentityTrust> trust; // none: no run with encryption attached
        QString text;
        bool offered;
    };
    const QString unverified = "Dein Konto ist nicht verifiziert. Vergleiche einmal die Emojis mit deiner Matrix-App "
                               "— dann kann sich niemand als du ausgeben.";
    const Case cases[] = {
        {"no run with encryption", std::nullopt, "", false},
        {"first use", matrix::IdentityTrust::firstUse, unverified, true},
        {"no identity yet", matrix::IdentityTrust::none, unverified, true},
        {"verified", matrix::IdentityTrust::verified, "Dein Konto ist verifiziert.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        verification().detach();
        if (c.trust) {
            verifier.trust = *c.trust;
            attach();
        }
        open();
        EXPECT_EQ(shown("ownerTrust"), c.trust.has_value());
        if (c.trust) {
            EXPECT_EQ(textOf("ownerTrustText"), c.text);
        }
        EXPECT_EQ(shown("verifyOwnerButton"), c.offered);
        if (c.offered) {
            EXPECT_EQ(textOf("verifyOwnerButton"), "Mit deinem Konto verifizieren");
            EXPECT_TRUE(button("verifyOwnerButton")->isEnabled());
        }
    }
}

// The row follows the verification and the bridge: a verification that ends well, a run that ends.
TEST_F(VerificationTest, TheDashboardFollowsTheVerificationAndTheBridge)
{
    attach();
    open();
    compare();
    EXPECT_FALSE(button("verifyOwnerButton")->isEnabled()) << "a verification runs";
    click("matchButton");
    verifier.trust = matrix::IdentityTrust::verified;
    verifier.finish();
    EXPECT_EQ(textOf("ownerTrustText"), "Dein Konto ist verifiziert.");
    EXPECT_FALSE(shown("verifyOwnerButton"));

    verification().detach();
    runTask(bridge.stop()); // the run's end, as the bridge tells it
    EXPECT_TRUE(waitUntil([&] { return !shown("ownerTrust"); }));
}

// The button asks the owner in their chat, and is off while its request goes out and while the
// verification it started runs.
TEST_F(VerificationTest, TheDashboardButtonAsksTheOwnerAndStaysOffMeanwhile)
{
    attach();
    open();
    verifier.requestGate.closed = true;
    click("verifyOwnerButton");
    click("verifyOwnerButton");
    ASSERT_TRUE(waitUntil([&] { return verifier.requestGate.held == 1; }));
    EXPECT_EQ(verifier.calls, QStringList{"requestInRoom " + ownerChat});
    EXPECT_FALSE(button("verifyOwnerButton")->isEnabled());

    verifier.requestGate.closed = false;
    ASSERT_TRUE(waitUntil([&] { return verification().state().running(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(verifier.calls, QStringList{"requestInRoom " + ownerChat});
    ASSERT_TRUE(shown("verificationPanel"));
    EXPECT_EQ(textOf("verificationText"), "Die Anfrage ist in deinem Chat — nimm sie in deiner Matrix-App an.");
    EXPECT_FALSE(button("verifyOwnerButton")->isEnabled());
    EXPECT_EQ(textOf("verifyOwnerButton"), "Mit deinem Konto verifizieren");

    verifier.end("m.timeout", true);
    EXPECT_TRUE(button("verifyOwnerButton")->isEnabled());
}

// A request that did not go out says why in the window's notice, and the button can be used again.
TEST_F(VerificationTest, TheDashboardButtonTellsWhyNoRequestWentOut)
{
    struct Case {
        const char* name;
        std::optional<QString> chat;
        std::exception_ptr failure;
        QString notice;
    };
    const Case cases[] = {
        {"the chat is not there yet", std::nullopt, nullptr,
         "Verifizierung fehlgeschlagen: Der Chat mit deinem Konto ist noch nicht eingerichtet — versuche es gleich "
         "noch einmal."},
        {"the homeserver refused the request", ownerChat,
         std::make_exception_ptr(matrix::MatrixError(403, "M_FORBIDDEN", "You are not allowed to send here")),
         "Verifizierung fehlgeschlagen: Homeserver antwortete mit HTTP 403 (M_FORBIDDEN): You are not allowed to send "
         "here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attach(c.chat);
        verifier.requestFailure = c.failure;
        open();
        click("verifyOwnerButton");
        ASSERT_TRUE(waitUntil([&] { return !notice().isEmpty(); }));
        EXPECT_EQ(notice(), c.notice);
        EXPECT_TRUE(button("verifyOwnerButton")->isEnabled());
        EXPECT_FALSE(shown("verificationPanel"));
    }
}

// The bridge stops while the request goes out: the button stays off, as no run can verify.
TEST_F(VerificationTest, TheBridgeStoppedWhileTheRequestWentOut)
{
    attach();
    open();
    verifier.requestGate.closed = true;
    click("verifyOwnerButton");
    ASSERT_TRUE(waitUntil([&] { return verifier.requestGate.held == 1; }));
    verification().detach();
    verifier.requestGate.closed = false;
    ASSERT_TRUE(waitUntil([&] { return verifier.requestGate.held == 0; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(verification().state().running());
    EXPECT_FALSE(button("verifyOwnerButton")->isEnabled());
    EXPECT_EQ(textOf("verifyOwnerButton"), "Mit deinem Konto verifizieren");
}

} // namespace
