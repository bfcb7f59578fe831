/*
 * Drives OwnerVerification through a FakeVerifier: the tests emit the verifier's signals by hand
 * and check which calls come back and which states are told. A run goes from waiting over
 * comparing and confirmed to done, or ends in cancelled. The fixture attaches the two in SetUp and
 * records each state told by the changed signal. States are checked right after an emit without an
 * event loop, so the handlers have to run directly.
 */
#include "core/bridge/owner_verification.h"

#include "fake_verifier.h"
#include "run_task.h"

#include "common/errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

using zelvo::OwnerVerification;
using zelvo::VerificationState;
using zelvo::test::FakeVerifier;
using Phase = VerificationState::Phase;

namespace {

const QString owner = QStringLiteral("@owner:localhost");
const QString chat = QStringLiteral("!chat:localhost");

// A fixed code for the comparing phase. Its values are arbitrary; they only have to come out of
// state() as they went in.
matrix::ShortAuthString someCode()
{
    matrix::ShortAuthString code;
    code.emoji = {{QStringLiteral("🐶"), QStringLiteral("Dog"), QStringLiteral("Hund")}};
    code.decimals = {1234, 5678, 9012};
    return code;
}

// The owner's verification attached to a fake verifier, every state it tells of recorded.
class OwnerVerificationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Connected before attach(), so a state told while attaching would be recorded as well.
        QObject::connect(&verification, &OwnerVerification::changed,
                         [this](const VerificationState& state) { told.append(state); });
        attach();
    }

    // The room is given as a function and not as a value; passing std::nullopt plays the case that
    // the chat does not exist yet. The lambda holds its own copy, so it outlives this call.
    void attach(std::optional<QString> room = chat)
    {
        verification.attach(verifier, owner, [room] { return room; });
    }

    QList<Phase> phases() const
    {
        QList<Phase> result;
        for (const VerificationState& state : told)
            result.append(state.phase);
        return result;
    }

    // Plays the partner's side up to the point where both compare codes. The request comes from
    // the owner, which is why ownerAsked is true in the tests using this.
    void reachComparing()
    {
        Q_EMIT verifier.requestArrived({owner, QStringLiteral("PHONE"), {}});
        Q_EMIT verifier.shortAuthStringReady(someCode());
    }

    // Declared before verification and therefore destroyed after it.
    FakeVerifier verifier;
    OwnerVerification verification;
    QList<VerificationState> told;
};

TEST_F(OwnerVerificationTest, TheOwnersRequestIsTakenUpAndFollowedToTheEnd)
{
    EXPECT_EQ(verifier.partner, owner);
    reachComparing();
    // The owner's request is accepted without a call by the test.
    EXPECT_EQ(verifier.calls.count("accept"), 1);
    ASSERT_EQ(verification.state().code, someCode());
    EXPECT_TRUE(verification.state().ownerAsked);

    verification.confirmMatch();
    verification.confirmMatch(); // a second click is no second confirmation
    EXPECT_EQ(verifier.calls.count("confirmMatch"), 1);
    // A success for another user must not finish the owner's verification: the phase stays
    // confirmed until the signal names the owner.
    Q_EMIT verifier.verified(QStringLiteral("@someone:localhost"));
    EXPECT_EQ(verification.state().phase, Phase::confirmed);
    Q_EMIT verifier.verified(owner);

    EXPECT_EQ(phases(), (QList<Phase>{Phase::waiting, Phase::comparing, Phase::confirmed, Phase::done}));
    EXPECT_TRUE(verification.state().ownerAsked);
    EXPECT_EQ(verification.state().device.deviceId, QStringLiteral("PHONE"));
    // The code is dropped at the end, while the device stays known.
    EXPECT_EQ(verification.state().code, std::nullopt);
}

// Answers only fit the moment they are for: nothing reaches the verifier outside it.
TEST_F(OwnerVerificationTest, AnswersOutsideTheirMomentDoNothing)
{
    // Nothing is running yet, so none of the three may reach the verifier.
    verification.confirmMatch();
    verification.reportMismatch();
    verification.cancel();
    Q_EMIT verifier.requestArrived({owner, QStringLiteral("PHONE"), {}});
    verification.confirmMatch(); // nothing to compare yet
    verification.reportMismatch();
    EXPECT_EQ(verifier.calls.count("confirmMatch"), 0);
    EXPECT_EQ(verifier.calls.count("reportMismatch"), 0);
    EXPECT_EQ(verifier.calls.count("cancel"), 0);

    // Now a request is waiting, so cancelling is passed on. The state does not end by this call
    // alone: the code that arrives next is still taken up, and the end comes with the verifier's
    // cancelled signal.
    verification.cancel();
    EXPECT_EQ(verifier.calls.count("cancel"), 1);
    Q_EMIT verifier.shortAuthStringReady(someCode());
    verification.reportMismatch();
    EXPECT_EQ(verifier.calls.count("reportMismatch"), 1);
    Q_EMIT verifier.cancelled(OwnerVerification::mismatchCode, false);
    verification.confirmMatch();
    verification.cancel();
    // The counts are those from before the cancellation, so the two late answers were dropped.
    EXPECT_EQ(verifier.calls.count("confirmMatch"), 0);
    EXPECT_EQ(verifier.calls.count("cancel"), 1);
    EXPECT_EQ(verification.state().cancelCode, OwnerVerification::mismatchCode);
    EXPECT_FALSE(verification.state().cancelledByOwner);
}

TEST_F(OwnerVerificationTest, ACancellationTellsItsCodeAndWhichSide)
{
    reachComparing();
    Q_EMIT verifier.cancelled(OwnerVerification::timeoutCode, true);
    // Compares the whole state: besides the code and the side, the short code has to be gone and
    // the device kept.
    EXPECT_EQ(verification.state(),
              (VerificationState{Phase::cancelled, true, std::nullopt, OwnerVerification::timeoutCode, true,
                                 {owner, QStringLiteral("PHONE"), {}}}));
}

// The run ends: what ran is over, and the old run's verifier is heard no more.
TEST_F(OwnerVerificationTest, DetachingEndsARunningVerificationAndStopsListening)
{
    reachComparing();
    // The verifier emits no cancellation here, so the cancelled phase and its code come from
    // detach() itself.
    verification.detach();
    EXPECT_EQ(verification.state().phase, Phase::cancelled);
    EXPECT_EQ(verification.state().cancelCode, OwnerVerification::stoppedCode);
    EXPECT_EQ(verification.ownerTrust(), matrix::IdentityTrust::none);

    // The count of accept stays at the 1 from reachComparing(), which shows that the signal is no
    // longer heard.
    Q_EMIT verifier.requestArrived({owner, QStringLiteral("PHONE"), {}});
    verification.confirmMatch();
    EXPECT_EQ(verifier.calls.count("accept"), 1);
    EXPECT_EQ(verification.state().phase, Phase::cancelled);

    // One that had ended stays as it ended.
    attach();
    // Set after attaching and still seen, so the trust is asked of the verifier at the time of the
    // call.
    verifier.trust = matrix::IdentityTrust::verified;
    EXPECT_EQ(verification.ownerTrust(), matrix::IdentityTrust::verified);
    reachComparing();
    Q_EMIT verifier.verified(owner);
    // Comparing the number of states told also catches a repeated done, which the phase alone
    // would not show.
    const qsizetype before = told.size();
    verification.detach();
    EXPECT_EQ(told.size(), before);
    EXPECT_EQ(verification.state().phase, Phase::done);
}

TEST_F(OwnerVerificationTest, ARequestGoesIntoTheOwnersChat)
{
    zelvo::test::runTask(verification.request());
    // The whole list is compared, so the request is the only call made.
    EXPECT_EQ(verifier.calls, (QStringList{"requestInRoom " + chat}));
    EXPECT_FALSE(verifier.lastFallbackBody.isEmpty());
    // The second field is ownerAsked, false here because this side began.
    EXPECT_EQ(verification.state(), (VerificationState{Phase::waiting, false, std::nullopt, {}, false, {}}));
}

// Each reason a request cannot go says so in German and changes nothing.
TEST_F(OwnerVerificationTest, ARequestThatCannotGoSaysWhy)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString message;
        qsizetype attempts; // requests the verifier was asked to send
    };
    // The cases share one fixture and build on each other's order. The failure set in the last one
    // stays set, so a case added behind it would have to clear it.
    const QList<Case> cases = {
        {"no run", [this] { verification.detach(); },
         QStringLiteral("Die Brücke läuft nicht mit Verschlüsselung — starte sie zuerst."), 0},
        {"no chat yet", [this] { attach(std::nullopt); },
         QStringLiteral("Der Chat mit deinem Konto ist noch nicht eingerichtet — versuche es gleich noch einmal."), 0},
        {"send failed",
         [this] {
             // Needed because the case before left the chat unset.
             attach();
             verifier.requestFailure = std::make_exception_ptr(zelvo::Error(QStringLiteral("Server weg")));
         },
         QStringLiteral("Server weg"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that attempts counts only this case's requests.
        verifier.calls.clear();
        c.arrange();
        try {
            zelvo::test::runTask(verification.request());
            // Unlike FAIL(), this does not leave the test, so the checks below and the remaining
            // cases still run.
            ADD_FAILURE() << "no error";
        } catch (const zelvo::Error& error) {
            EXPECT_EQ(error.message(), c.message);
        }
        // Matches by substring, since the recorded call also carries the room.
        EXPECT_EQ(verifier.calls.filter("requestInRoom").size(), c.attempts);
        // Holds for the failed send too: although the verifier was asked once, no waiting phase is
        // left behind.
        EXPECT_EQ(verification.state().phase, Phase::none);
    }
}

} // namespace
