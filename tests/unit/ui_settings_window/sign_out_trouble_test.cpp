/*
 * Exercises the block that reports failed logouts, placed on two bare pages that share one list of
 * open sessions. The list is given a fake logout which waits at a gate and then notes the token,
 * so a test can hold a retry, change something in the meantime and let it go on. What the list
 * holds shows on both pages, while the failed sign-out of the AI account and the closing notice
 * belong to a single block.
 */
#include "window_fixture.h"

#include "gui/ui/open_sessions.h"
#include "gui/ui/sign_out_trouble.h"

#include <QSignalSpy>
#include <QVBoxLayout>

using namespace zelvo;
using namespace zelvo::test;

namespace {

OpenSession session(const QString& token, const QString& refusal)
{
    return {{QStringLiteral("http://127.0.0.1:9"), QStringLiteral("gw")}, token, refusal};
}

// One list of open sessions as both pages show it, each through a block of its own.
class SignOutTroubleTest : public ::testing::Test {
protected:
    struct Page {
        QWidget widget;
        SignOutTrouble* trouble;
        // Here and in shown the name must exist on the page; button returns null for a missing
        // one.
        QString text(const QString& name) const { return widget.findChild<QLabel*>(name)->text(); }
        QAbstractButton* button(const QString& name) const { return widget.findChild<QAbstractButton*>(name); }
        bool shown(const QString& name) const { return widget.findChild<QWidget*>(name)->isVisibleTo(&widget); }
    };

    void SetUp() override
    {
        for (Page* page : {&signIn, &dashboard}) {
            page->trouble = new SignOutTrouble(sessions);
            (new QVBoxLayout(&page->widget))->addWidget(page->trouble);
            page->widget.show();
        }
    }

    // Takes the session by value, which keeps it in the coroutine's frame across the wait. The
    // token is noted after the gate, so tried stays empty while a retry is held; nullopt reports
    // that the session ended.
    QCoro::Task<std::optional<OpenSession>> logOut(OpenSession open)
    {
        co_await gate.pass();
        tried << open.accessToken;
        co_return std::nullopt;
    }

    // Members are destroyed in reverse order: the pages with their blocks first, then the list
    // they were given, then the gate its logout waits at.
    Gate gate;
    QStringList tried;
    OpenSessions sessions{[this](OpenSession open) { return logOut(open); }};
    Page signIn;
    Page dashboard;
};

TEST_F(SignOutTroubleTest, BothPagesShowTheOneListAndTheRetryOfEither)
{
    EXPECT_FALSE(signIn.trouble->isVisibleTo(&signIn.widget)) << "nothing to tell: no room taken";
    sessions.add(session("syt_user_1", "der Server antwortete mit Status 503"));
    for (const Page* page : {&signIn, &dashboard}) {
        EXPECT_TRUE(page->shown("openSessionText"));
        EXPECT_TRUE(page->text("openSessionText").contains("Status 503")) << page->text("openSessionText").toStdString();
        EXPECT_EQ(page->button("openSessionButton")->text(), "Sitzung abmelden");
    }

    // Retried on the dashboard, the sign-in page's button is busy as well; a sign-in meanwhile adds its session.
    gate.closed = true;
    dashboard.button("openSessionButton")->click();
    // Added after the retry began, so it must show at once and yet be left out of that retry.
    sessions.add(session("syt_user_2", "Zeitüberschreitung"));
    for (const Page* page : {&signIn, &dashboard}) {
        EXPECT_FALSE(page->button("openSessionButton")->isEnabled());
        EXPECT_NE(page->widget.findChild<QWidget*>("openSessionButtonSpinner"), nullptr);
        EXPECT_TRUE(page->text("openSessionText").contains("letzten 2 Anmeldungen"));
    }
    // The button is disabled here, and a disabled Qt button ignores click(); a second logout would
    // appear in tried.
    signIn.button("openSessionButton")->click();
    gate.closed = false;
    ASSERT_TRUE(waitUntil([&] { return !sessions.ending(); }));
    EXPECT_EQ(tried, QStringList{"syt_user_1"}) << "one retry at a time, of the sessions open when it began";
    for (const Page* page : {&signIn, &dashboard}) {
        EXPECT_TRUE(page->text("openSessionText").contains("(Zeitüberschreitung)"));
        EXPECT_EQ(page->button("openSessionButton")->text(), "Sitzung abmelden");
        EXPECT_TRUE(page->button("openSessionButton")->isEnabled());
    }

    // The page whose retry ended the last session tells so, once.
    QSignalSpy signInNotices(signIn.trouble, &SignOutTrouble::notice);
    QSignalSpy dashboardNotices(dashboard.trouble, &SignOutTrouble::notice);
    signIn.button("openSessionButton")->click();
    ASSERT_TRUE(waitUntil([&] { return sessions.isEmpty(); }));
    // The list may be empty before the notice has been given, so pending events run before the
    // counts.
    QCoreApplication::processEvents();
    ASSERT_EQ(signInNotices.size(), 1);
    EXPECT_EQ(signInNotices[0][0].toString(), "Sitzung abgemeldet.");
    EXPECT_EQ(dashboardNotices.size(), 0);
    EXPECT_FALSE(signIn.trouble->isVisibleTo(&signIn.widget));
    EXPECT_FALSE(dashboard.trouble->isVisibleTo(&dashboard.widget));
}

// The block whose retry is under way goes (its page with it); the retry still ends the session, and
// the block left behind hides without telling anything: the notice was the removed block's to give.
TEST_F(SignOutTroubleTest, ARetryWhoseBlockWentMeanwhileEndsTheSessionAndTellsNothing)
{
    sessions.add(session("syt_user_1", "Zeitüberschreitung"));
    gate.closed = true;
    dashboard.button("openSessionButton")->click();
    // Waits until the logout stands at the gate, so the block is deleted in the middle of its
    // retry.
    ASSERT_TRUE(waitUntil([&] { return gate.held == 1; }));
    QSignalSpy signInNotices(signIn.trouble, &SignOutTrouble::notice);
    // Exchanging for null keeps the page from pointing at the deleted block.
    delete std::exchange(dashboard.trouble, nullptr);

    gate.closed = false;
    ASSERT_TRUE(waitUntil([&] { return !sessions.ending(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(tried, QStringList{"syt_user_1"});
    EXPECT_TRUE(sessions.isEmpty());
    EXPECT_FALSE(signIn.trouble->isVisibleTo(&signIn.widget));
    EXPECT_EQ(signInNotices.size(), 0);
}

TEST_F(SignOutTroubleTest, TheAiAccountsFailedSignOutIsThePagesOwn)
{
    QSignalSpy retries(dashboard.trouble, &SignOutTrouble::signOutRetryRequested);
    dashboard.trouble->showSignOutFailure(QStringLiteral("Abmelden fehlgeschlagen: Status 503"), false);
    EXPECT_TRUE(dashboard.shown("signOutErrorText"));
    EXPECT_EQ(dashboard.text("signOutErrorText"), "Abmelden fehlgeschlagen: Status 503");
    EXPECT_FALSE(signIn.trouble->isVisibleTo(&signIn.widget));

    // The second argument tells whether a sign-out is under way: with true a click on the retry
    // button must emit nothing, with false the same click emits once.
    dashboard.trouble->showSignOutFailure(QStringLiteral("Abmelden fehlgeschlagen: Status 503"), true);
    dashboard.button("signOutErrorButton")->click();
    EXPECT_EQ(retries.size(), 0) << "no second sign-out while one is under way";
    dashboard.trouble->showSignOutFailure(QStringLiteral("Abmelden fehlgeschlagen: Status 502"), false);
    dashboard.button("signOutErrorButton")->click();
    EXPECT_EQ(retries.size(), 1);

    // No failure and no open session leave the block nothing to show, so it hides.
    dashboard.trouble->showSignOutFailure(std::nullopt, false);
    EXPECT_FALSE(dashboard.trouble->isVisibleTo(&dashboard.widget));
}

} // namespace
