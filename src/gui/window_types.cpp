/*
 * Registers each worker result type with Qt's meta-type system, so queued signals between threads
 * can carry them.
 */
#include "gui/window_types.h"

namespace kelvora {

void register_window_types() {
    qRegisterMetaType<MediaProbe>();
    qRegisterMetaType<DiscContent>();
    qRegisterMetaType<EjectResult>();
    qRegisterMetaType<std::shared_ptr<ScannedProject>>();
    qRegisterMetaType<ProjectRecheck>();
}

}  // namespace kelvora
