// The last stop before a real write: what is written where, and the one place where the user chooses how
// strongly the disc is verified.
#pragma once

#include <QDialog>
#include <QString>

#include "core/models.h"

class QButtonGroup;
class QCheckBox;
class QPushButton;

namespace kelvora {

/// Modal; Cancel is the default button, so Enter never starts a write.
class ReviewBurnDialog : public QDialog {
    Q_OBJECT
public:
    /// An empty disc name (after trimming) reads "(default: CDROM)".
    ReviewBurnDialog(const QString& disc_name, const QString& selected_data, const QString& medium,
                     const QString& device, int speed, BurnMode burn_mode = BurnMode::SINGLE_SESSION,
                     QWidget* parent = nullptr);

    VerificationMode verification_mode() const;
    /// Only a multisession burn leaves the disc open.
    bool keep_open() const;
    /// The disc carries the proof folder; never for a multisession burn.
    bool embed_manifest() const;

    QButtonGroup* verification_choices() const { return choices_; }
    QCheckBox* keep_open_box() const { return keep_open_box_; }
    QCheckBox* embed_box() const { return embed_box_; }
    QPushButton* start_button() const { return start_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }
    QString summary_text() const;

private:
    BurnMode burn_mode_;
    QButtonGroup* choices_ = nullptr;
    QCheckBox* keep_open_box_ = nullptr;
    QCheckBox* embed_box_ = nullptr;
    QPushButton* start_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QString summary_;
};

}  // namespace kelvora
