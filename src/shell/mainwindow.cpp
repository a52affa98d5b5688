#include "shell/mainwindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>

#include "shell/uitexts.h"

namespace orv::shell {

MainWindow::MainWindow(std::string lang) : lang_(std::move(lang)) {
    setWindowTitle(QString::fromStdString(translate(lang_, "title")));
    setCentralWidget(new QLabel(QString::fromStdString(translate(lang_, "title")), this));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    const auto answer = QMessageBox::question(
        this, QString::fromStdString(translate(lang_, "exit")),
        QString::fromStdString(translate(lang_, "exitalert")),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    event->accept();
    // Every other window (the QR popup) goes with the main one.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != this) w->close();
    // exit(), unlike quit(), does not send every window another close request.
    QCoreApplication::exit(0);
}

}  // namespace orv::shell
