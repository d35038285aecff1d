// A window that shows the desktop widgets on sample data until the main window exists; it writes nothing.
#pragma once

#include <QString>
#include <QWidget>

namespace kelvora {

class PreviewWindow : public QWidget {
    Q_OBJECT
public:
    explicit PreviewWindow(QWidget* parent = nullptr);
};

/// Renders every dialog state of the preview into `folder` as PNG files; returns the process status.
int save_preview_screenshots(const QString& folder);

}  // namespace kelvora
