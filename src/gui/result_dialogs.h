// What the user sees after a verification: a painted status mark, wording that never overstates, the
// figures, and technical details on request; plus the plain text view of technical sections.
#pragma once

#include <QDialog>
#include <QString>
#include <QWidget>
#include <functional>
#include <utility>
#include <vector>

#include "core/models.h"

class QPlainTextEdit;
class QToolButton;
class QWidget;

namespace kelvora {

enum class ResultKind { SUCCESS, FAILURE, PARTIAL, INCONCLUSIVE };

/// "success", "failure", "partial" or "inconclusive".
const char* to_text(ResultKind kind);

/// The status mark: a filled circle in the kind's colour with a white mark; needs no icon theme and no font.
class ResultIcon : public QWidget {
    Q_OBJECT
public:
    explicit ResultIcon(ResultKind kind, QWidget* parent = nullptr);
    ResultKind kind() const { return kind_; }
    void set_kind(ResultKind kind);
    /// The circle's colour for a kind.
    static QColor color_of(ResultKind kind);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ResultKind kind_;
};

struct ResultWording {
    ResultKind kind;
    QString headline;
    QString support;
};

/// First matching rule wins: issues, cancellation, no verification, exhausted budget, sample, full.
ResultWording result_wording(const VerifyReport& report);

/// The sample coverage sentence; unknown source totals read "unknown".
QString sample_coverage_text(const VerifyReport& report);

class VerificationDialog : public QDialog {
    Q_OBJECT
public:
    /// With an eject callback the dialog offers "Eject disc", which calls it and then closes.
    VerificationDialog(const VerifyReport& report, QWidget* parent = nullptr,
                       std::function<void()> eject_callback = {});

    QToolButton* details_button() const { return details_button_; }
    QWidget* details_area() const { return details_area_; }

private:
    void set_details_visible(bool visible);
    int wrapped_height(int width) const;

    std::function<void()> eject_callback_;
    QToolButton* details_button_ = nullptr;
    QWidget* details_area_ = nullptr;
};

/// Technical sections as one plain text, with a button that copies it to the clipboard.
class ExpertDialog : public QDialog {
    Q_OBJECT
public:
    using Sections = std::vector<std::pair<QString, QString>>;
    ExpertDialog(const Sections& sections, QWidget* parent = nullptr);

    QString text() const { return text_; }
    /// Replaces the text, e.g. when gathered details arrive after a placeholder.
    void set_sections(const Sections& sections);
    /// "[name]" over each section's text, sections separated by an empty line.
    static QString compose(const Sections& sections);

private:
    QString text_;
};

}  // namespace kelvora
