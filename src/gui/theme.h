// The desktop window's one look: brand colours, the shared stylesheet, the application icon and recoloured
// button icons.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace kelvora {

inline constexpr char BRAND_DARK[] = "#292f38";
inline constexpr char BRAND_ORANGE[] = "#fb6a16";
inline constexpr char BRAND_WHITE[] = "#fefefe";
inline constexpr char BRAND_BACKGROUND[] = "#f0f0f0";
inline constexpr char BUTTON_ICON_COLOR[] = "#5f84a3";

/// The folder of the program's icons and logos in its resource tree, found at run time.
QString resource_dir();

/// Applied to the main window and the verification result dialog; later rules win over earlier ones.
extern const char APP_STYLESHEET[];

/// The Fusion style with a light palette of the brand colours, whatever the desktop's theme: the stylesheet
/// paints light backgrounds, so a dark desktop palette would leave dark text on them unreadable.
void apply_application_theme();

/// The vector icon, else its raster fallback, from `resource_dir`; an empty icon when neither loads.
QIcon application_icon(const QString& folder = resource_dir());

/// Every visible pixel of the icon takes `color` (shape and transparency stay), at the sizes buttons use.
QIcon tinted_button_icon(const QIcon& icon, const QColor& color = QColor(BUTTON_ICON_COLOR));

/// The sizes tinted_button_icon renders.
inline constexpr int TINTED_ICON_SIZES[] = {16, 18, 20, 24, 32};

}  // namespace kelvora
