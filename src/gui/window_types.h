// The results the window's workers hand back, as values Qt can queue between threads.
#pragma once

#include <QMetaType>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/models.h"
#include "core/project.h"
#include "gui/project_tree.h"
#include "optical/media_inspection.h"
#include "workflows/project_check.h"

namespace kelvora {

/// A medium inspection of one device; the device tells a late result from the current one.
struct MediaProbe {
    std::string device;
    MediaInspection inspection;
};

/// The files already on the disc of one device.
struct DiscContent {
    std::string device;
    std::vector<ProjectItem> items;
};

/// A scan's new project with its tree, built on the worker so that a large tree never stalls the window.
struct ScannedProject {
    Project project;
    std::shared_ptr<const ProjectTree> tree;
    /// Which existing disc content the tree was built with.
    std::uint64_t existing_generation = 0;
};

struct EjectResult {
    bool ok = false;
    std::string detail;
};

/// Registers the types above with Qt's meta-type system; safe to call more than once.
void register_window_types();

}  // namespace kelvora

Q_DECLARE_METATYPE(kelvora::MediaProbe)
Q_DECLARE_METATYPE(kelvora::DiscContent)
Q_DECLARE_METATYPE(kelvora::EjectResult)
Q_DECLARE_METATYPE(std::shared_ptr<kelvora::ScannedProject>)
Q_DECLARE_METATYPE(kelvora::ProjectRecheck)
