/*
 * Gives the fuzz targets a temporary folder, muted Qt logs, the parsed crypto fixture and one way
 * to stop on a failed check. Folder and fixture are made on first use and kept for the process;
 * failing to make either ends in broken().
 */
#include "fuzz_support.h"

#include "base/bounded_json.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zelvo::fuzz {
namespace {

void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

QString scratchDir()
{
    static const std::unique_ptr<QTemporaryDir> dir = [] {
        // /dev/shm is held in memory on Linux, so store commits there do not wait for a disk.
        const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
        auto made = std::make_unique<QTemporaryDir>(base + QStringLiteral("/zelvo-fuzz-XXXXXX"));
        if (!made->isValid())
            broken("no scratch folder", made->errorString().toStdString());
        return made;
    }();
    return dir->path();
}

void quietLogs()
{
    if (qEnvironmentVariable("ZELVO_FUZZ_LOG") != QLatin1String("1"))
        qInstallMessageHandler(dropMessage);
}

const nlohmann::json& cryptoFixture()
{
    static const nlohmann::json fixture = [] {
        QFile file(QStringLiteral(ZELVO_FUZZ_FIXTURES "/crypto_fixture.json"));
        if (!file.open(QIODevice::ReadOnly))
            broken("crypto fixture missing", ZELVO_FUZZ_FIXTURES "/crypto_fixture.json");
        nlohmann::json json = base::parseJson(file.readAll().toStdString());
        if (!json.is_object())
            broken("crypto fixture is not a JSON object");
        return json;
    }();
    return fixture;
}

void broken(const char* rule, std::string_view detail)
{
    std::fprintf(stderr, "BROKEN RULE: %s\n", rule);
    // A string_view need not end in a null byte, so its length is passed as the precision.
    if (!detail.empty())
        std::fprintf(stderr, "  %.*s\n", int(detail.size()), detail.data());
    std::fflush(stderr);
    // abort raises SIGABRT, which fuzzers such as libFuzzer report as a crash, keeping the input.
    std::abort();
}

} // namespace zelvo::fuzz
