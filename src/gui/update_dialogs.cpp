/*
 * Builds the about text and the two non-modal dialogs for updates and usage statistics.
 * UpdateDialog only offers choices: its Update and Release notes buttons re-emit as signals for
 * the owner to act on, and the third button rejects. A mandatory update changes both the text and
 * that button's label. UsageDialog reads and writes consent through the Telemetry it holds by
 * reference, which must outlive it. Consent and reset failures are caught and shown in a warning
 * box, and the identifier line is refreshed after each change.
 */
#include "gui/update_dialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>
#include <exception>
#include <utility>

#include "updates/telemetry.h"

namespace kelvora {

QString about_text(const QString& version, const QString& channel) {
    return QString("Kelvora %1\nChannel: %2\nDisc burning you can trust.").arg(version, channel);
}

UpdateDialog::UpdateDialog(const QString& version, bool mandatory, QWidget* parent) : QDialog(parent) {
    setWindowTitle("Update Kelvora");
    // Non-modal, so the main window stays usable while the offer is shown.
    setModal(false);
    resize(440, 180);
    QString text = QString("Kelvora %1 is available.").arg(version);
    // A mandatory update only adds this sentence and renames the dismiss button; dismissing still
    // just rejects, and nothing in this dialog blocks a burn.
    if (mandatory) text += "\nUpdate before starting a new burn. Recovery, readback and diagnostics remain available.";
    text_ = new QLabel(text, this);
    text_->setWordWrap(true);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    update_ = new QPushButton("Update Kelvora", this);
    update_->setDefault(true);
    notes_ = new QPushButton("Release notes", this);
    later_ = new QPushButton(mandatory ? "Continue with recovery / readback" : "Remind me later", this);
    connect(update_, &QPushButton::clicked, this, &UpdateDialog::updateRequested);
    connect(notes_, &QPushButton::clicked, this, &UpdateDialog::releaseNotesRequested);
    connect(later_, &QPushButton::clicked, this, &QDialog::reject);

    // The notes sit under the text, so that the longer mandatory choice still fits the fixed width.
    auto* notes_row = new QHBoxLayout;
    notes_row->addWidget(notes_);
    notes_row->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(later_);
    buttons->addWidget(update_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_, 1);
    layout->addLayout(notes_row);
    layout->addLayout(buttons);
}

QString UpdateDialog::text() const { return text_->text(); }

UsageDialog::UsageDialog(Telemetry& telemetry, UsageDialogSettings settings, QWidget* parent)
    : QDialog(parent), telemetry_(telemetry), settings_(std::move(settings)) {
    setWindowTitle("Preferences");
    setModal(false);
    share_ = new QCheckBox("Share optional usage statistics", this);
    // The box starts from the stored consent; nothing is written until Save.
    share_->setChecked(telemetry_.enabled());

    // The support address and whether sending is active come from the settings, so the same text
    // fits builds that do not send.
    QStringList lines{
        "Optional statistics help us improve Kelvora and understand adoption.",
        "A random installation ID links launch and active-day counts.",
        "These statistics are pseudonymous, not fully anonymous.",
        "No files, discs, hardware IDs or diagnostics are shared.",
        "Daily details are kept for 90 days; the installation record for up to",
        "13 months after activity, and aggregate totals for 24 months.",
        "Disabling or resetting does not delete data already received.",
        "Copy your ID before resetting if you intend to request deletion.",
        QString("To request deletion, write to %1 and quote your installation ID.").arg(settings_.support_address),
        settings_.sending_active ? "You can turn sharing off at any time." : "Sending is inactive in this build."};
    explanation_ = new QLabel(lines.join('\n'), this);
    // Plain text keeps the inserted address and ID from being read as rich text markup.
    explanation_->setTextFormat(Qt::PlainText);
    auto* fields = new QLabel(QStringList{"Fields: schema version, random installation ID, app version, channel,",
                                          "Linux distribution and coarse version, launch / active day,",
                                          "local date and random event IDs for deduplication."}
                                  .join('\n'),
                              this);
    fields->setTextFormat(Qt::PlainText);
    identifier_ = new QLabel(this);
    identifier_->setTextFormat(Qt::PlainText);
    // The ID is selectable so the user can copy it before resetting, as the explanation advises.
    identifier_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    refresh_identifier();

    auto* privacy = new QPushButton("Privacy information", this);
    auto* reset = new QPushButton("Reset installation ID", this);
    auto* disable = new QPushButton("Disable sharing and delete local ID", this);
    connect(privacy, &QPushButton::clicked, this, [this] {
        // When open_privacy is empty, the button does nothing.
        if (settings_.open_privacy) settings_.open_privacy();
    });
    connect(reset, &QPushButton::clicked, this, &UsageDialog::reset_identifier);
    connect(disable, &QPushButton::clicked, this, &UsageDialog::disable_and_delete);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    connect(box, &QDialogButtonBox::accepted, this, &UsageDialog::save);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* actions = new QHBoxLayout;
    actions->addWidget(privacy);
    actions->addWidget(reset);
    actions->addWidget(disable);
    actions->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(share_);
    layout->addWidget(explanation_);
    layout->addWidget(fields);
    layout->addWidget(identifier_);
    layout->addLayout(actions);
    layout->addWidget(box);
}

QString UsageDialog::identifier_text() const { return identifier_->text(); }

QString UsageDialog::explanation() const { return explanation_->text(); }

void UsageDialog::refresh_identifier() {
    const std::string id = telemetry_.installation_id();
    identifier_->setText(
        QString("Installation ID: %1").arg(id.empty() ? QString("Not generated") : QString::fromStdString(id)));
}

void UsageDialog::warn() {
    // Any previous warning is closed first, so repeated failures leave a single box;
    // WA_DeleteOnClose then frees each box when it closes.
    if (error_) error_->close();
    auto* box = new QMessageBox(QMessageBox::Warning, "Preferences unavailable",
                                "The usage preference could not be saved.", QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    error_ = box;
    // open() shows the box window-modal without blocking, unlike exec().
    box->open();
}

void UsageDialog::save() {
    try {
        // On failure the dialog stays open with the checkbox as the user set it, so they can retry
        // or cancel; started() runs only after consent was written.
        telemetry_.consent(share_->isChecked());
    } catch (const std::exception&) {
        warn();
        return;
    }
    telemetry_.started();
    accept();
}

void UsageDialog::reset_identifier() {
    try {
        telemetry_.reset_identifier();
    } catch (const std::exception&) {
        warn();
    }
    // Refreshed even after a failure, so the label shows whatever ID the store now holds.
    refresh_identifier();
}

void UsageDialog::disable_and_delete() {
    try {
        // This is the call behind the disable-and-delete button; the extra true argument is what
        // sets it apart from unchecking the box and saving, which passes only the flag.
        telemetry_.consent(false, true);
    } catch (const std::exception&) {
        warn();
    }
    // A failed write leaves sharing off as well.
    share_->setChecked(false);
    refresh_identifier();
}

}  // namespace kelvora
