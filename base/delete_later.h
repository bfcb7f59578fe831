#pragma once

#include <QObject>

#include <memory>

namespace base {

// Coroutines often resume inside a signal of the very object they then release; deleting it there
// would pull the object out from under its own emission, so release it on the next loop turn.
struct DeleteLater {
    void operator()(QObject* object) const
    {
        if (object)
            object->deleteLater();
    }
};

template <typename T>
using LaterPtr = std::unique_ptr<T, DeleteLater>;

} // namespace base
