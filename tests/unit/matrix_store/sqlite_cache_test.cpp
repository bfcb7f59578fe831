/*
 * Checks that a query taken from the database's statement cache acts like a newly prepared one,
 * both while the same SQL is already running and after an earlier user left it half read. The
 * tests run against the rows 1, 2 and 3, and `rest` drains a query into a vector to compare.
 */
#include "matrix/store/sqlite.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace matrix::test {
namespace {

constexpr const char* numbersFrom = "SELECT n FROM numbers WHERE n >= ?1 ORDER BY n";

std::vector<qint64> rest(sqlite::Statement& query)
{
    std::vector<qint64> numbers;
    while (query.step())
        numbers.push_back(query.integer(0));
    return numbers;
}

class SqliteCacheTest : public ::testing::Test {
protected:
    SqliteCacheTest() { db_.exec("CREATE TABLE numbers (n INTEGER); INSERT INTO numbers VALUES (1), (2), (3)"); }

    // Declared before `db_`, which builds its path from it; the database is also closed before the
    // directory goes.
    QTemporaryDir dir_;
    sqlite::Database db_{dir_.filePath("cache.db")};
};

TEST_F(SqliteCacheTest, AQueryRunsInsideALoopOverTheSameQuery)
{
    std::vector<std::pair<qint64, qint64>> pairs;
    auto outer = db_.cached(numbersFrom);
    outer.bindAll(qint64(2));
    while (outer.step()) {
        auto inner = db_.cached(numbersFrom);
        // The outer row 2 gives 2 and 3 here, the outer row 3 only 3. Rebinding one shared
        // statement would disturb the outer loop.
        inner.bindAll(outer.integer(0));
        for (const qint64 n : rest(inner))
            pairs.emplace_back(outer.integer(0), n);
    }
    EXPECT_EQ(pairs, (std::vector<std::pair<qint64, qint64>>{{2, 2}, {2, 3}, {3, 3}}));
}

TEST_F(SqliteCacheTest, AReusedQueryStartsOverWithoutTheBindingsOfItsLastUse)
{
    {
        auto first = db_.cached(numbersFrom);
        first.bindAll(qint64(2));
        ASSERT_TRUE(first.step()); // left after its first row
    }
    {
        auto again = db_.cached(numbersFrom);
        again.bindAll(qint64(1));
        EXPECT_EQ(rest(again), (std::vector<qint64>{1, 2, 3}));
    }
    auto unbound = db_.cached(numbersFrom);
    EXPECT_TRUE(rest(unbound).empty()); // NULL matches no row; a left-over 1 would match all
}

} // namespace
} // namespace matrix::test
