/*
 * Builds the desktop's look from the brand colours: the stylesheet text, the Fusion style with a
 * fixed light palette, the icon loaded from the resource folder, and recoloured button icons.
 * resource_dir derives the folder from resource_tree, and application_icon uses it as its default.
 * tinted_button_icon turns any icon into one-colour pixmaps at the sizes in TINTED_ICON_SIZES.
 */
#include "gui/theme.h"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStyleFactory>

#include "core/resources.h"

namespace kelvora {

// Rules keyed on object names such as kelvoraRoot, primaryBurn, donateButton and projectSplitter
// reach only widgets given that objectName. Order matters: the lone QToolButton padding rule
// follows the shared QPushButton, QToolButton rule and overrides its padding for tool buttons
// only.
const char APP_STYLESHEET[] = R"(QMainWindow, QWidget#kelvoraRoot { background: #f0f0f0; color: #292f38; }
QWidget#kelvoraRoot QLabel { color: #292f38; }
QLabel#sectionTitle { color: #292f38; font-size: 13px; font-weight: 600; }
QLabel#secondaryText { color: #6d747d; }
QLabel#brandTitle { color: #292f38; font-size: 17px; font-weight: 700; }
QLabel#brandSubtitle { color: #6d747d; font-size: 11px; }
QLineEdit, QComboBox { background: #fefefe; color: #292f38; border: 1px solid #c8ccd1; border-radius: 5px; padding: 4px 7px; selection-background-color: #ffd9c2; selection-color: #292f38; }
QLineEdit:focus, QComboBox:focus { border: 1px solid #fb6a16; }
QComboBox QAbstractItemView { background: #fefefe; color: #292f38; border: 1px solid #c8ccd1; selection-background-color: #ffd9c2; selection-color: #292f38; outline: 0; }
QPushButton, QToolButton { background: #fefefe; color: #292f38; border: 1px solid #c8ccd1; border-radius: 5px; padding: 5px 10px; }
QToolButton { padding: 4px 7px; }
QToolButton#donateButton { background: transparent; border-color: transparent; }
QToolButton#donateButton:hover, QToolButton#donateButton:focus { border-color: #fb6a16; }
QPushButton:hover, QToolButton:hover { background: #fff7f2; border-color: #fb6a16; }
QPushButton:pressed, QToolButton:pressed { background: #ffe8da; }
QPushButton:disabled, QToolButton:disabled { background: #e8e8e8; color: #9a9ea3; border-color: #d7d9dc; }
QLineEdit:disabled, QComboBox:disabled { background: #e8e8e8; color: #9a9ea3; border-color: #d7d9dc; }
QPushButton#primaryBurn { background: #fb6a16; color: #fefefe; border: 1px solid #e35a0b; font-weight: 600; padding: 7px 22px; }
QPushButton#primaryBurn:hover { background: #ff7a2c; }
QPushButton#primaryBurn:pressed { background: #e95d0d; }
QPushButton#primaryBurn:disabled { background: #d9dcdf; color: #8a8f95; border-color: #c7cbd0; }
QTreeView { background: #fefefe; alternate-background-color: #f7f7f7; color: #292f38; border: 1px solid #c8ccd1; border-radius: 6px; selection-background-color: #ffe1cf; selection-color: #292f38; }
QTreeView:focus { border: 1px solid #fb6a16; }
QHeaderView::section { background: #e5e7e9; color: #292f38; padding: 5px 7px; border: 0; border-right: 1px solid #d0d3d6; border-bottom: 1px solid #c8ccd1; font-weight: 600; }
QProgressBar { background: #fefefe; color: #292f38; border: 1px solid #c8ccd1; border-radius: 5px; text-align: center; min-height: 18px; }
QProgressBar::chunk { background: #fb6a16; border-radius: 4px; }
QSplitter#projectSplitter::handle { background: transparent; }
QSplitter#projectSplitter::handle:hover { background: #d5d8db; }
QMenuBar { background: #f0f0f0; color: #292f38; }
QMenuBar::item:selected { background: #fefefe; border-radius: 4px; }
QMenu { background: #fefefe; color: #292f38; border: 1px solid #c8ccd1; }
QMenu::item:selected { background: #ffe1cf; color: #292f38; }
QStatusBar { background: #f0f0f0; color: #555d66; }
)";

// Always resource_tree() joined with "resources"; it does not check that the folder exists.
QString resource_dir() { return QString::fromStdString((resource_tree() / "resources").string()); }

QIcon application_icon(const QString& folder) {
    for (const char* name : {"kelvora-icon.svg", "kelvora-icon.png"}) {
        QFile file(folder + "/" + name);
        // Opening first skips missing or unreadable files; the SVG is tried before the PNG, and
        // the first one that renders wins.
        if (!file.open(QIODevice::ReadOnly)) continue;
        file.close();
        QIcon icon(file.fileName());
        // A file that opens but does not decode yields an icon that paints nothing.
        if (!icon.isNull() && !icon.pixmap(QSize(32, 32)).isNull()) return icon;
    }
    return QIcon();
}

QIcon tinted_button_icon(const QIcon& icon, const QColor& color) {
    // A null icon comes back unchanged, and so does one that yields no pixmap at any of the sizes.
    if (icon.isNull()) return icon;
    QIcon tinted;
    bool any = false;
    for (int size : TINTED_ICON_SIZES) {
        QPixmap pixmap = icon.pixmap(QSize(size, size));
        if (pixmap.isNull()) continue;
        QPainter painter(&pixmap);
        // SourceIn keeps each pixel's alpha and takes the colour from the fill: an opaque pixel
        // becomes fully color, a half-transparent edge pixel becomes color at half opacity, and a
        // transparent pixel stays transparent.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), color);
        painter.end();
        // Each size is added as its own pixmap, so the icon can pick a matching one instead of
        // scaling a single image.
        tinted.addPixmap(pixmap);
        any = true;
    }
    return any ? tinted : icon;
}

void apply_application_theme() {
    // Fusion draws from the palette rather than the desktop's native theme; setting the style can
    // reset the application palette, so the palette is set after it.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QPalette palette;
    const QColor text(BRAND_DARK);
    const QColor base(BRAND_WHITE);
    const QColor window(BRAND_BACKGROUND);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, QColor("#f7f7f7"));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, base);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, QColor("#6d747d"));
    palette.setColor(QPalette::Highlight, QColor("#ffd9c2"));
    palette.setColor(QPalette::HighlightedText, text);
    palette.setColor(QPalette::Link, QColor("#c24d08"));
    palette.setColor(QPalette::BrightText, QColor("#b00020"));
    // The roles above apply to every colour group; these three text roles are then overridden for
    // the disabled group only.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, QColor("#8a9098"));
    QApplication::setPalette(palette);
}

}  // namespace kelvora
