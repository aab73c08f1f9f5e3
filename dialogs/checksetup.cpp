/*
 * Hosts one DoctorRunner and shows its check lines in a three-column table. The constructor sets
 * up the columns and starts the checks. Each progressed signal redraws every row from
 * runner_->lines(). The finished signal redraws once more, sets the status line and enables the
 * report copy. shownLines_ keeps the row count last drawn, which lets an unchanged, still-running
 * check skip the redraw.
 */
#include "dialogs/checksetup.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QStyle>
#include <QTableWidgetItem>

#include "dialogs/doctor_runner.h"
#include "settings/settings.h"
#include "ui_checksetup.h"

namespace {

using brindle::doctor::CheckLine;
using brindle::doctor::Verdict;

// Any value outside the three verdicts gives an empty icon.
QIcon iconFor(Verdict verdict) {
    QStyle *style = QApplication::style();
    switch (verdict) {
        case Verdict::Ok:
            return style->standardIcon(QStyle::SP_DialogApplyButton);
        case Verdict::Warn:
            return style->standardIcon(QStyle::SP_MessageBoxWarning);
        case Verdict::Fail:
            return style->standardIcon(QStyle::SP_MessageBoxCritical);
    }
    return {};
}

// Check texts are decoded with the local 8-bit codec, for the table and for the copied report
// alike.
QString text(const std::string &bytes) {
    return QString::fromLocal8Bit(bytes.c_str());
}

// Decimal only. Text that does not parse, or that falls outside 1..65535, gives fallback: "70000",
// "0" and "" each give it.
uint16_t portNumber(const QString &text, uint16_t fallback) {
    bool ok = false;
    const uint port = text.toUInt(&ok, 10);
    return ok && port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : fallback;
}

}  // namespace

// runner_ has the dialog as its parent, so it is deleted together with the dialog.
CheckSetup::CheckSetup(QWidget *parent, brindle::doctor::DoctorConfig config)
    : QDialog(parent), ui(new Ui::CheckSetup), runner_(new DoctorRunner(std::move(config), this)) {
    ui->setupUi(this);
    // The check's name fits; what was found and what to do share the rest
    // and wrap, so a remedy is read whole without scrolling.
    QHeaderView *header = ui->checkTable->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::Stretch);
    // Rows take the height of their wrapped text.
    ui->checkTable->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    ui->statusLabel->setText(
        tr("Checking... The devices are watched for consoles for a few seconds."));
    // Both signals are connected before start(), so no signal from the run can be missed.
    connect(runner_, &DoctorRunner::progressed, this, &CheckSetup::showLines);
    connect(runner_, &DoctorRunner::finished, this, &CheckSetup::showFinished);
    runner_->start();
}

CheckSetup::~CheckSetup() {
    delete ui;
}

brindle::doctor::DoctorConfig CheckSetup::configFromSettings(uint16_t port) {
    brindle::doctor::DoctorConfig config;
    // The host goes over as Latin-1 bytes. A port setting that does not parse becomes 0.
    config.master.host = settings::masterHost().toLatin1().toStdString();
    config.master.tcpPort = portNumber(settings::masterTcpPort(), 0);
    config.master.udpPort = portNumber(settings::masterUdpPort(), 0);
    config.port = port;
    config.portMapping = settings::portMapping();
    return config;
}

void CheckSetup::showLines() {
    const std::vector<CheckLine> lines = runner_->lines();
    // The redraw is skipped only while the run is going and no line has been added. Once the run
    // has finished, every call redraws.
    if (lines.size() == shownLines_ && !runner_->isFinished())
        return;
    // All rows are rebuilt each time, and setItem deletes the item it replaces.
    ui->checkTable->setRowCount(static_cast<int>(lines.size()));
    int row = 0;
    for (const CheckLine &line : lines) {
        auto *name = new QTableWidgetItem(iconFor(line.verdict), text(line.name));
        // The verdict is also kept as an int under Qt::UserRole, beside its icon.
        name->setData(Qt::UserRole, static_cast<int>(line.verdict));
        ui->checkTable->setItem(row, 0, name);
        ui->checkTable->setItem(row, 1, new QTableWidgetItem(text(line.found)));
        ui->checkTable->setItem(row, 2, new QTableWidgetItem(text(line.remedy)));
        ++row;
    }
    shownLines_ = lines.size();
}

void CheckSetup::showFinished() {
    showLines();
    const std::vector<CheckLine> lines = runner_->lines();
    ui->statusLabel->setText(brindle::doctor::anyFailed(lines)
                                 ? tr("Something stops a game: see the rows marked as failed.")
                                 : tr("Nothing failed."));
    // Copying the report is enabled only once every check is done.
    ui->copyReportButton->setEnabled(true);
}

void CheckSetup::on_copyReportButton_clicked() {
    QApplication::clipboard()->setText(text(brindle::doctor::formatReport(runner_->lines())));
}

void CheckSetup::on_closeButton_clicked() {
    reject();
}
