/*
 * Defines how a run is created and destroyed, where its owned types are complete.
 */
#include "core/bridge/bridge_run.h"

#include "core/bridge/owner_chat.h"
#include "core/bridge/reply_pipeline.h"

#include "matrix/client.h"
#include "matrix/store/store.h"

#include <QCoreApplication>

namespace zelvo::detail {

Run::Run() = default;
Run::~Run() = default;

std::shared_ptr<Run> Run::make()
{
    return std::shared_ptr<Run>(new Run, [](Run* run) {
        QObject* loop = QCoreApplication::instance();
        // Without an application object, or if queueing fails, the run is deleted at once.
        if (!loop || !QMetaObject::invokeMethod(loop, [run] { delete run; }, Qt::QueuedConnection))
            delete run;
    });
}

} // namespace zelvo::detail
