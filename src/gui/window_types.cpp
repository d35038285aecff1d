#include "gui/window_types.h"

namespace kelvora {

void register_window_types() {
    qRegisterMetaType<MediaProbe>();
    qRegisterMetaType<DiscContent>();
    qRegisterMetaType<EjectResult>();
    qRegisterMetaType<Project>();
    qRegisterMetaType<ProjectRecheck>();
}

}  // namespace kelvora
