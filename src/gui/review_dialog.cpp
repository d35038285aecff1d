/*
 * Builds the modal review shown before a write: an HTML summary of the burn settings, radio
 * choices for the verification mode, a checkbox for the on-disc proof folder and a keep-open
 * checkbox. The burn mode given to the constructor shapes the widgets: multisession disables every
 * choice but full, disables the proof checkbox and shows the keep-open box. The mode is also
 * stored in burn_mode_, and the getters check it again, so their results hold whatever state the
 * widgets are in. Each radio button's id is its VerificationMode value, which verification_mode
 * reads back.
 */
#include "gui/review_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace kelvora {

namespace {

// A wrapped secondary-text line shown under a radio button or checkbox.
QLabel* detail_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName("secondaryText");
    label->setWordWrap(true);
    return label;
}

// One radio option: its mode, its caption and the sentence shown beneath it.
struct Choice {
    VerificationMode mode;
    const char* text;
    const char* detail;
};

// Registered by their position in VerificationMode.
const Choice CHOICES[] = {
    {VerificationMode::FULL, "Full verification \u2014 takes a long time (recommended)",
     "Creates SHA-256 checksums, verifies the generated image, then checks every written file from the disc. "
     "Highest confidence; takes the longest."},
    {VerificationMode::SAMPLE, "Sample verification \u2014 about 5\u201310 minutes",
     "Checks a deterministic selection of files distributed across the disc using SHA-256. Faster, but it does "
     "not prove that every file is correct."},
    {VerificationMode::NONE, "Skip verification \u2014 not recommended",
     "No SHA-256 manifest is created. Kelvora will validate the disc image structure, but the written files will "
     "not be read back and checked."},
};

}  // namespace

ReviewBurnDialog::ReviewBurnDialog(const QString& disc_name, const QString& selected_data, const QString& medium,
                                   const QString& device, int speed, BurnMode burn_mode, QWidget* parent)
    : QDialog(parent), burn_mode_(burn_mode) {
    const bool multisession = burn_mode == BurnMode::MULTISESSION;
    setWindowTitle("Review and start burn");
    setModal(true);
    setMinimumWidth(620);
    auto* layout = new QVBoxLayout(this);

    // Trims before testing, so a name made only of spaces also shows the default; any other name
    // is shown trimmed.
    const QString name = disc_name.trimmed().isEmpty() ? QString("(default: CDROM)") : disc_name.trimmed();
    const std::pair<const char*, QString> lines[] = {
        {"Disc name:", name},
        {"Selected data:", selected_data},
        {"Medium:", medium},
        {"Drive:", device},
        {"Session mode:", multisession ? "Multisession" : "Single session"},
        {"Write speed:", QString("%1x").arg(speed)},
    };
    QStringList rows;
    // Captions are fixed bold HTML, while every value is HTML-escaped, so a disc name such as
    // "A<B" shows literally in the rich-text label.
    for (const auto& [caption, value] : lines) rows << QString("<b>%1</b> %2").arg(caption, value.toHtmlEscaped());
    // Kept so summary_text() returns exactly the HTML shown in the label.
    summary_ = rows.join("<br>");
    auto* summary = new QLabel(summary_);
    summary->setObjectName("reviewSummary");
    summary->setTextFormat(Qt::RichText);
    summary->setWordWrap(true);
    layout->addWidget(summary);

    auto* group = new QGroupBox("Verification");
    auto* group_layout = new QVBoxLayout(group);
    // Parented to the dialog, which owns it; exclusive, so checking one mode unchecks the others.
    choices_ = new QButtonGroup(this);
    choices_->setExclusive(true);
    for (const Choice& choice : CHOICES) {
        auto* button = new QRadioButton(QString::fromUtf8(choice.text));
        // The id is the mode's integer value, so checkedId() maps straight back to a mode in
        // verification_mode().
        choices_->addButton(button, static_cast<int>(choice.mode));
        group_layout->addWidget(button);
        group_layout->addWidget(detail_label(QString::fromUtf8(choice.detail)));
        // FULL starts checked in both burn modes.
        if (choice.mode == VerificationMode::FULL) button->setChecked(true);
        // In multisession mode sample and none are disabled while FULL stays checked, so the user
        // cannot choose anything else.
        if (multisession && choice.mode != VerificationMode::FULL) {
            button->setEnabled(false);
            button->setToolTip("Multisession requires full SHA-256 verification.");
        }
    }
    layout->addWidget(group);

    // The same proof folder as the command's --embed-manifest; a skipped verification still hashes every
    // source for it, so the choice stays open then.
    embed_box_ = new QCheckBox("Write a self-proving copy of the manifest on the disc (KELVORA-PROOF)");
    // Off by default, so the proof folder is written only when asked for.
    embed_box_->setChecked(false);
    layout->addWidget(embed_box_);
    auto* embed_detail = detail_label(
        "The disc proves itself: its folder KELVORA-PROOF holds the SHA-256 manifest of every file, SHA256SUMS "
        "for 'sha256sum -c' and a note on how to check it, so it can be verified later without this computer.");
    layout->addWidget(embed_detail);
    if (multisession) {
        embed_box_->setEnabled(false);
        embed_box_->setToolTip("A multisession disc cannot carry its manifest yet.");
    }

    keep_open_box_ = new QCheckBox("Keep disc open for another session after this burn");
    // Checked by default but visible only for multisession; keep_open() ignores it in any other
    // mode.
    keep_open_box_->setChecked(true);
    keep_open_box_->setVisible(multisession);
    layout->addWidget(keep_open_box_);

    // The warning text depends on the burn mode; both versions say that writing cannot be undone
    // once it starts.
    auto* warning =
        new QLabel(multisession ? "Multisession is an experimental test mode. Kelvora will re-check the session "
                                  "write position immediately before writing. Once writing starts, this session "
                                  "cannot be undone."
                                : "Single session writes one final session and closes the disc. Once writing "
                                  "starts, it cannot be undone.");
    warning->setObjectName("reviewWarning");
    warning->setWordWrap(true);
    layout->addWidget(warning);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // Both buttons are looked up once and kept, so callers can reach them through start_button()
    // and cancel_button().
    start_button_ = buttons->button(QDialogButtonBox::Ok);
    start_button_->setText("Start burn");
    // Neither default nor default on focus: Enter anywhere in the dialog cancels.
    start_button_->setAutoDefault(false);
    start_button_->setDefault(false);
    cancel_button_ = buttons->button(QDialogButtonBox::Cancel);
    cancel_button_->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

VerificationMode ReviewBurnDialog::verification_mode() const {
    // Multisession always yields FULL, whatever the radio buttons say.
    if (burn_mode_ == BurnMode::MULTISESSION) return VerificationMode::FULL;
    switch (choices_->checkedId()) {
        case static_cast<int>(VerificationMode::SAMPLE):
            return VerificationMode::SAMPLE;
        case static_cast<int>(VerificationMode::NONE):
            return VerificationMode::NONE;
        // FULL's own id, or -1 when nothing is checked, lands here and yields FULL.
        default:
            return VerificationMode::FULL;
    }
}

// For single session this is false even though the hidden box starts checked.
bool ReviewBurnDialog::keep_open() const { return burn_mode_ == BurnMode::MULTISESSION && keep_open_box_->isChecked(); }

bool ReviewBurnDialog::embed_manifest() const {
    // Checks the burn mode as well as the box, so a box checked in multisession mode still gives
    // false.
    return burn_mode_ != BurnMode::MULTISESSION && embed_box_->isChecked();
}

// The HTML built in the constructor; it does not change afterwards.
QString ReviewBurnDialog::summary_text() const { return summary_; }

}  // namespace kelvora
