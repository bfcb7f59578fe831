#include "base/lifeline.h"

#include "run_task.h"

#include <QCoroTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace base {
namespace {

using namespace std::chrono_literals;

// What a coroutine of an object sees after an await, whichever way the object went meanwhile.
struct Worker {
    Lifeline lifeline;
    int steps = 0;

    // A member coroutine that must not touch `this` once the worker is gone.
    QCoro::Task<bool> stepAfterAwait()
    {
        const Lifeline::Witness alive = lifeline.witness();
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(10ms);
        co_await timer;
        if (!alive)
            co_return false;
        ++steps;
        co_return true;
    }
};

TEST(Lifeline, AWitnessTellsWhetherItsOwnerIsStillThereAfterAnAwait)
{
    enum class Meanwhile { nothing, ended, destroyed };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        bool expected;
    };
    const Case cases[] = {
        {"owner untouched", Meanwhile::nothing, true},
        {"lifeline ended early (a dispose)", Meanwhile::ended, false},
        {"owner destroyed while the coroutine waited", Meanwhile::destroyed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto worker = std::make_unique<Worker>();
        QCoro::Task<bool> step = worker->stepAfterAwait();
        if (c.meanwhile == Meanwhile::ended)
            worker->lifeline.end();
        if (c.meanwhile == Meanwhile::destroyed)
            worker.reset(); // a step that touched the worker now would be a use after free (ASan)
        EXPECT_EQ(zelvo::test::runTask(std::move(step), 5s), c.expected);
        if (worker) {
            EXPECT_EQ(worker->steps, c.expected ? 1 : 0);
        }
    }
}

TEST(Lifeline, AnEmptyWitnessWitnessesNothing)
{
    EXPECT_FALSE(Lifeline::Witness());
    Lifeline lifeline;
    EXPECT_FALSE(lifeline.ended());
    lifeline.end();
    EXPECT_TRUE(lifeline.ended());
    EXPECT_FALSE(lifeline.witness()) << "a witness taken after the end sees it";
}

} // namespace
} // namespace base
