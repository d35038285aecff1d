// The dialogs of the update and usage controls: the update offer, the usage preferences and the about text.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <functional>

class QCheckBox;
class QLabel;
class QMessageBox;
class QPushButton;

namespace kelvora {

class Telemetry;

/// "Kelvora {version}\nChannel: {channel}\nDisc burning you can trust."
QString about_text(const QString& version, const QString& channel);

/// The offer of a newer version; it only reports the user's choice.
class UpdateDialog : public QDialog {
    Q_OBJECT
public:
    UpdateDialog(const QString& version, bool mandatory, QWidget* parent = nullptr);

    QString text() const;
    QPushButton* update_button() const { return update_; }
    QPushButton* release_notes_button() const { return notes_; }
    QPushButton* later_button() const { return later_; }

signals:
    void updateRequested();
    void releaseNotesRequested();

private:
    QLabel* text_;
    QPushButton* update_;
    QPushButton* notes_;
    QPushButton* later_;
};

struct UsageDialogSettings {
    /// Named in the text as the address for deletion requests.
    QString support_address;
    /// False when this build has no statistics endpoint and so never sends.
    bool sending_active = false;
    /// Opens the privacy-policy page.
    std::function<void()> open_privacy;
};

/// The usage statistics preferences. Resetting and disabling take effect at once; Save stores the check box.
class UsageDialog : public QDialog {
    Q_OBJECT
public:
    /// `telemetry` must outlive the dialog.
    UsageDialog(Telemetry& telemetry, UsageDialogSettings settings, QWidget* parent = nullptr);

    QCheckBox* share_box() const { return share_; }
    QString identifier_text() const;
    QString explanation() const;
    /// The warning of the last failed action while it is open.
    QMessageBox* error_box() const { return error_; }

    void save();
    void reset_identifier();
    void disable_and_delete();

private:
    void refresh_identifier();
    void warn();

    Telemetry& telemetry_;
    UsageDialogSettings settings_;
    QCheckBox* share_;
    QLabel* explanation_;
    QLabel* identifier_;
    QPointer<QMessageBox> error_;
};

}  // namespace kelvora
