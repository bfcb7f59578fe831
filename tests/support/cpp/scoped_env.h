#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace zelvo::test {

// Changes environment variables for one test and puts every touched one back as it was.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv()
    {
        // Newest first, so a variable changed twice ends with its original value.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                qputenv(it->first.constData(), *it->second);
            else
                qunsetenv(it->first.constData());
        }
    }

    void set(const char* name, const QByteArray& value)
    {
        remember_(name);
        qputenv(name, value);
    }
    void set(const char* name, const QString& value) { set(name, value.toUtf8()); }
    void unset(const char* name)
    {
        remember_(name);
        qunsetenv(name);
    }

private:
    void remember_(const char* name)
    {
        std::optional<QByteArray> old;
        if (qEnvironmentVariableIsSet(name))
            old = qgetenv(name);
        saved_.append({QByteArray(name), old});
    }

    QList<std::pair<QByteArray, std::optional<QByteArray>>> saved_;
};

} // namespace zelvo::test
