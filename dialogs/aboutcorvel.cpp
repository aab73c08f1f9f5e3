/*
 * Fills in the About box's version line and keeps the window title and version text in step with
 * the main window's name swap. One slot both asks the main window to swap and rewrites the
 * dialog's own texts. The constructor runs that slot when the main window already reports its
 * names as swapped.
 */
#include "dialogs/aboutcorvel.h"

#include "app/mainwindow.h"
#include "app/version.h"
#include "dialogs/form_fit.h"
#include "ui_aboutcorvel.h"

namespace {
const char kProductName[] = "Brindle";
const char kMakerName[] = "Veridan";
}  // namespace

AboutCorvel::AboutCorvel(QWidget *parent, MainWindow *mainWindow)
    : QDialog(parent), ui(new Ui::AboutCorvel), mainWindow_(mainWindow) {
    ui->setupUi(this);
    // The form's version text carries a placeholder, which is replaced here by the build's version
    // line.
    ui->corvelversion->setText(ui->corvelversion->text().replace(
        QLatin1String(kVersionPlaceholder), QLatin1String(kVersionLine), Qt::CaseSensitive));
    fitToContents(this);
    // This runs after fitToContents, so the form is sized for the text as it was before the swap.
    if (mainWindow_ && mainWindow_->namesSwapped())
        on_actionVeridan_triggered();
}

AboutCorvel::~AboutCorvel() {
    delete ui;
}

void AboutCorvel::on_actionVeridan_triggered() {
    if (mainWindow_)
        mainWindow_->swapNames();
    // Idempotent by nature: once swapped, no product name is left to replace.
    setWindowTitle(windowTitle().replace(QLatin1String(kProductName), QLatin1String(kMakerName),
                                         Qt::CaseSensitive));
    // The version text takes the same exact-case replacement as the title, so both read the same
    // name.
    ui->corvelversion->setText(ui->corvelversion->text().replace(
        QLatin1String(kProductName), QLatin1String(kMakerName), Qt::CaseSensitive));
}
